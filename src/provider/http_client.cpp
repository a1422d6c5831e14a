/*
 * Sends HTTP(S) requests through one libcurl easy handle, which each exchange resets and
 * configures afresh. perform picks the path: a request without a body or credentials lets curl
 * follow redirects, while any other follows them itself one hop at a time, only within its origin.
 * During a transfer, collect caps the body in a Sink, and on_header with on_prerequest record in
 * Progress whether the header block is complete. After the transfer, that flag decides whether a
 * failure is a BodyReadError or a plain Error.
 */
#include "provider/http_client.hpp"

#include "platform/files.hpp"
#include "platform/libraries.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

namespace ovik::http {

namespace {

// A slow or silent provider is cut off rather than hanging a command.
constexpr long kConnectTimeoutMs = 15'000;
constexpr long kTotalTimeoutMs = 60'000;
// Bounds both curl's own redirect following and the hops perform follows itself.
constexpr long kMaxRedirects = 10;

void global_init()
{
    static std::once_flag once;
    // call_once runs the process-wide libcurl setup once, even when clients are built on several
    // threads at the same time.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

CURL* curl(void* h)
{
    return static_cast<CURL*>(h);
}

// The decoded body as it arrives, kept up to a cap: `limit` for a successful
// reply, kErrorBodyKept for any other (errors show no more). Past
// the cap the transfer stops, so a compression bomb or an endless body costs
// no more memory than the cap.
struct Sink {
    CURL* handle;
    std::string* body;
    size_t limit;
    bool over = false;  // a successful reply passed `limit`
    bool error_cut = false;  // another reply was cut at kErrorBodyKept
};

size_t collect(char* data, size_t size, size_t n, void* user)
{
    auto* sink = static_cast<Sink*>(user);
    size_t bytes = size * n;
    long status = 0;
    curl_easy_getinfo(sink->handle, CURLINFO_RESPONSE_CODE, &status);
    bool success = status >= 200 && status < 300;
    size_t cap = success ? sink->limit : kErrorBodyKept;
    if (sink->body->size() + bytes <= cap) {
        sink->body->append(data, bytes);
        return bytes;
    }
    // The body never exceeds the cap, so cap minus its size is never negative. Example: with a
    // 1,048,576-byte cap, 1,048,000 bytes kept and a 1,000-byte chunk, 576 bytes are appended and
    // the chunk is refused, which makes curl abort the transfer with a write error.
    sink->body->append(data, cap - sink->body->size());
    (success ? sink->over : sink->error_cut) = true;
    return CURL_WRITEFUNC_ERROR;
}

// Whether a reply's header block has been received completely, so that a
// failure from then on happened while reading its body. Reset before every
// request, redirects included; an interim 1xx block is followed by a new
// status line, which resets it too.
struct Progress {
    bool headers_done = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user)
{
    auto* progress = static_cast<Progress*>(user);
    std::string_view line(data, size * n);
    // curl passes each header line, the status line and the closing blank line included; after a
    // 100 Continue the blank line sets the flag and the final status line clears it again.
    if (line.starts_with("HTTP/")) progress->headers_done = false;
    else if (line == "\r\n" || line == "\n") progress->headers_done = true;
    // Returning any other count than the one given would make curl abort the transfer.
    return size * n;
}

int on_prerequest(void* user, char*, char*, int, int)
{
    // Runs before each request curl sends, redirect hops included, so a failure on a later hop is
    // not taken for a body read of the first one.
    static_cast<Progress*>(user)->headers_done = false;
    return CURL_PREREQFUNC_OK;
}

}  // namespace

Client::Client() : Client(kConnectTimeoutMs, kTotalTimeoutMs) {}

Client::Client(long connect_timeout_ms, long total_timeout_ms)
    : connect_timeout_ms_(connect_timeout_ms), total_timeout_ms_(total_timeout_ms), reply_limit_(kReplyBytes)
{
    global_init();
    handle_ = curl_easy_init();
    if (!handle_) {
        Error e("curl_easy_init failed");
        // When platform::curl_load_error has a reason, that reason becomes the error and the
        // curl_easy_init message its context.
        if (auto why = platform::curl_load_error()) e = Error(*why).context("curl_easy_init failed");
        throw e.context("创建 HTTP client 失败");
    }
}

Client::~Client()
{
    curl_easy_cleanup(curl(handle_));
}

std::string url_encode(const std::string& text)
{
    std::string out;
    // Iterating as unsigned char makes every byte at or above 0x80 two hex digits: "a é" becomes
    // "a%20%C3%A9".
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~')
            out += static_cast<char>(c);
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string form_encode(const Headers& pairs)
{
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        // Pairs keep their order and duplicates: {grant_type, "a b"} then {k, v} give
        // "grant_type=a%20b&k=v".
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

std::string_view reason_phrase(long status)
{
    const char* reason = "";
    switch (status) {
    case 100:
        reason = "Continue";
        break;
    case 101:
        reason = "Switching Protocols";
        break;
    case 200:
        reason = "OK";
        break;
    case 201:
        reason = "Created";
        break;
    case 202:
        reason = "Accepted";
        break;
    case 203:
        reason = "Non Authoritative Information";
        break;
    case 204:
        reason = "No Content";
        break;
    case 205:
        reason = "Reset Content";
        break;
    case 206:
        reason = "Partial Content";
        break;
    case 300:
        reason = "Multiple Choices";
        break;
    case 301:
        reason = "Moved Permanently";
        break;
    case 302:
        reason = "Found";
        break;
    case 303:
        reason = "See Other";
        break;
    case 304:
        reason = "Not Modified";
        break;
    case 307:
        reason = "Temporary Redirect";
        break;
    case 308:
        reason = "Permanent Redirect";
        break;
    case 400:
        reason = "Bad Request";
        break;
    case 401:
        reason = "Unauthorized";
        break;
    case 402:
        reason = "Payment Required";
        break;
    case 403:
        reason = "Forbidden";
        break;
    case 404:
        reason = "Not Found";
        break;
    case 405:
        reason = "Method Not Allowed";
        break;
    case 406:
        reason = "Not Acceptable";
        break;
    case 407:
        reason = "Proxy Authentication Required";
        break;
    case 408:
        reason = "Request Timeout";
        break;
    case 409:
        reason = "Conflict";
        break;
    case 410:
        reason = "Gone";
        break;
    case 411:
        reason = "Length Required";
        break;
    case 412:
        reason = "Precondition Failed";
        break;
    case 413:
        reason = "Payload Too Large";
        break;
    case 414:
        reason = "URI Too Long";
        break;
    case 415:
        reason = "Unsupported Media Type";
        break;
    case 416:
        reason = "Range Not Satisfiable";
        break;
    case 417:
        reason = "Expectation Failed";
        break;
    case 418:
        reason = "I'm a teapot";
        break;
    case 421:
        reason = "Misdirected Request";
        break;
    case 422:
        reason = "Unprocessable Entity";
        break;
    case 423:
        reason = "Locked";
        break;
    case 424:
        reason = "Failed Dependency";
        break;
    case 426:
        reason = "Upgrade Required";
        break;
    case 428:
        reason = "Precondition Required";
        break;
    case 429:
        reason = "Too Many Requests";
        break;
    case 431:
        reason = "Request Header Fields Too Large";
        break;
    case 451:
        reason = "Unavailable For Legal Reasons";
        break;
    case 500:
        reason = "Internal Server Error";
        break;
    case 501:
        reason = "Not Implemented";
        break;
    case 502:
        reason = "Bad Gateway";
        break;
    case 503:
        reason = "Service Unavailable";
        break;
    case 504:
        reason = "Gateway Timeout";
        break;
    case 505:
        reason = "HTTP Version Not Supported";
        break;
    case 506:
        reason = "Variant Also Negotiates";
        break;
    case 507:
        reason = "Insufficient Storage";
        break;
    case 508:
        reason = "Loop Detected";
        break;
    case 510:
        reason = "Not Extended";
        break;
    case 511:
        reason = "Network Authentication Required";
        break;
    default:
        break;
    }
    // The phrases are string literals, so the returned view stays valid for the whole program.
    return reason;
}

std::string status_text(long status)
{
    std::string_view reason = reason_phrase(status);
    // 409 gives "409 Conflict"; 599 gives "599".
    return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

namespace {

// "scheme://host:port" with the scheme's default port filled in; empty when the URL does not parse.
std::string origin_of(const std::string& url)
{
    CURLU* u = curl_url();
    if (!u) return "";
    std::string origin;
    if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        char *scheme = nullptr, *host = nullptr, *port = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK)
            origin = fmt::format("{}://{}:{}", scheme, host, port);
        curl_free(scheme);
        curl_free(host);
        curl_free(port);
    }
    curl_url_cleanup(u);
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
}

bool carries_credentials(const Headers& headers)
{
    return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
        std::string name = h.first;
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // Header names are compared case-insensitively, so "AUTHORIZATION" counts too.
        return name == "authorization" || name == "cookie";
    });
}

// The system's CA bundle (where this libcurl looks by default) followed by `extra`.
std::string ca_bundle_with(CURL* h, const std::string& extra)
{
    std::string bundle;
    char* system = nullptr;
    // CURLINFO_CAINFO gives the path this libcurl uses when none is set; the blob set later
    // replaces it, so the system bundle is read in here to stay trusted.
    if (curl_easy_getinfo(h, CURLINFO_CAINFO, &system) == CURLE_OK && system) {
        try {
            bundle = platform::read_whole_file(system);
        } catch (const Error&) {
            // No system bundle: the extra file alone is trusted.
        }
    }
    std::string own;
    try {
        own = platform::read_whole_file(extra);
    } catch (Error& e) {
        // An unreadable extra file fails the request before anything is sent.
        throw e.context(fmt::format("读取 CA 文件失败: {}", extra));
    }
    // The extra file starts on a line of its own, so its first PEM header is not glued to the
    // system bundle's last line.
    if (!bundle.empty() && bundle.back() != '\n') bundle += '\n';
    return bundle + own;
}

}  // namespace

Response Client::perform(const std::string& method, const std::string& url, const std::string* body,
                         const Headers& headers)
{
    // No body and no credentials: curl follows every redirect itself, across origins too, up to
    // kMaxRedirects.
    if (!body && !carries_credentials(headers)) return perform_once(method, url, body, headers, true, nullptr);
    // A body or credentials never go to another origin than the one the caller named.
    std::string target = url;
    std::string verb = method;
    for (long hops = 0;; ++hops) {
        std::string location;
        Response response = perform_once(verb, target, body, headers, false, &location);
        bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                        response.status == 307 || response.status == 308;
        // The 3xx reply itself is returned when it has no target, after kMaxRedirects hops, or
        // when the target's origin differs from the current one or does not parse; so the caller's
        // headers, credentials included, reach only the first origin.
        if (!redirect || location.empty() || hops >= kMaxRedirects || origin_of(location) != origin_of(target) ||
            origin_of(location).empty())
            return response;
        // As browsers and curl do: 303, and 301/302 after a POST, continue as a GET without the body.
        if (response.status == 303 || ((response.status == 301 || response.status == 302) && verb == "POST")) {
            verb = "GET";
            body = nullptr;
        }
        // 307 and 308 keep the method and body here, and so do 301 and 302 for any verb other than
        // POST, such as PUT.
        target = location;
    }
}

Response Client::perform_once(const std::string& method, const std::string& url, const std::string* body,
                              const Headers& headers, bool follow, std::string* location)
{
    CURL* h = curl(handle_);
    // The handle is reused, so options and callbacks left from the last exchange are cleared
    // before any is set.
    curl_easy_reset(h);
    Response response;
    Progress progress;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    // NOSIGNAL keeps libcurl from using signals for its timeouts.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms_);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_timeout_ms_);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A secure request is never redirected to plain HTTP, where its body or
    // bearer token would travel in the clear.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, url.starts_with("https:") ? "https" : "http,https");
    // Empty string: accept every encoding this libcurl can decode (gzip, deflate, br, zstd).
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string ca_bundle;
    curl_blob ca_blob{};
    if (!ca_file_.empty()) {
        ca_bundle = ca_bundle_with(h, ca_file_);
        // CURL_BLOB_NOCOPY makes curl read ca_bundle in place, so the string must live until
        // curl_easy_perform returns; both are locals of this call, and the files are read again on
        // every exchange.
        ca_blob = curl_blob{ca_bundle.data(), ca_bundle.size(), CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, "ovik/" OVIK_VERSION);
    // sink, progress and the error buffer are locals handed to curl by pointer; curl uses them
    // during curl_easy_perform below, while they are still alive.
    Sink sink{h, &response.body, reply_limit_};
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &progress);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prerequest);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &progress);

    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    // curl's "Expect: 100-continue" before a body over 1 MiB stays on: a server that
    // refuses the body then answers before it is sent, instead of cutting the upload short.
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        // Another verb such as PUT or DELETE goes out with POST's body handling; CUSTOMREQUEST
        // only replaces the verb's text.
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // POSTFIELDS does not copy, so the body must outlive the transfer, and the callers'
        // strings do. A missing body is sent as an empty one.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    // Checked before rc, because a refused chunk also makes rc a write error; an over-long reply
    // is reported as too large, not as a failed read.
    if (sink.over) {
        response.body.clear();
        throw BodyReadError(fmt::format("响应过大: 超过 {} 字节 ({})", reply_limit_, url));
    }
    // A cut error reply is not a failure: it is returned with its status and a body of at most
    // kErrorBodyKept bytes.
    if (rc != CURLE_OK && !sink.error_cut) {
        // Only curl's own description: it names the host or the timeout, never bodies or headers.
        std::string detail = error[0] ? error : curl_easy_strerror(rc);
        // Complete headers mean the reply arrived and its body broke off; before that, the request
        // itself failed, as on a connect or TLS error.
        if (progress.headers_done)
            throw BodyReadError(fmt::format("error reading response body for url ({}): {}", url, detail));
        throw Error(fmt::format("error sending request for url ({}): {}", url, detail));
    }
    // When curl followed redirects, this is the final reply's status.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (location) {
        char* target = nullptr;
        // REDIRECT_URL is filled only when curl did not follow a redirect reply, with the URL it
        // would have followed.
        if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) *location = target;
    }
    return response;
}

Response Client::get(const std::string& url, const Headers& headers)
{
    return perform("GET", url, nullptr, headers);
}

Response Client::post_form(const std::string& url, const Headers& form, const Headers& headers)
{
    Headers all = headers;
    // The Content-Type goes after the caller's headers; body is a local that lives through
    // perform, and since it exists, perform follows redirects itself.
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string body = form_encode(form);
    return perform("POST", url, &body, all);
}

Response Client::send_json(const std::string& method, const std::string& url, const std::string& body,
                           const Headers& headers)
{
    Headers all = headers;
    // A body is always present, so perform follows any redirect itself, within the origin.
    all.emplace_back("Content-Type", "application/json");
    return perform(method, url, &body, all);
}

}  // namespace ovik::http
