#include "provider/http_client.hpp"

#include "util/error.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

namespace ovik::http {

namespace {

// Seconds; a slow or silent provider is cut off rather than hanging a command.
constexpr long kConnectTimeout = 15;
constexpr long kTotalTimeout = 60;
constexpr long kMaxRedirects = 10;

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t collect(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

CURL* curl(void* h)
{
    return static_cast<CURL*>(h);
}

}  // namespace

Client::Client()
{
    global_init();
    handle_ = curl_easy_init();
    if (!handle_) throw Error("curl_easy_init failed").context("创建 HTTP client 失败");
}

Client::~Client()
{
    curl_easy_cleanup(curl(handle_));
}

std::string url_encode(const std::string& text)
{
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

std::string form_encode(const Headers& pairs)
{
    std::string out;
    for (const auto& [k, v] : pairs) {
        if (!out.empty()) out += '&';
        out += url_encode(k) + "=" + url_encode(v);
    }
    return out;
}

Response Client::perform(const std::string& method, const std::string& url, const std::string* body,
                         const Headers& headers)
{
    CURL* h = curl(handle_);
    curl_easy_reset(h);
    Response response;
    char error[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeout);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, kTotalTimeout);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Empty string: accept every encoding this libcurl can decode (gzip, deflate, br, zstd).
    curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "ovik/" OVIK_VERSION);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);

    curl_slist* list = nullptr;
    for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);

    if (method == "GET") {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body ? body->c_str() : "");
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) {
        // Only curl's own description: it names the host or the timeout, never bodies or headers.
        std::string detail = error[0] ? error : curl_easy_strerror(rc);
        throw Error(fmt::format("error sending request for url ({}): {}", url, detail));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

Response Client::get(const std::string& url, const Headers& headers)
{
    return perform("GET", url, nullptr, headers);
}

Response Client::post_form(const std::string& url, const Headers& form, const Headers& headers)
{
    Headers all = headers;
    all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    std::string body = form_encode(form);
    return perform("POST", url, &body, all);
}

Response Client::send_json(const std::string& method, const std::string& url, const std::string& body,
                           const Headers& headers)
{
    Headers all = headers;
    all.emplace_back("Content-Type", "application/json");
    return perform(method, url, &body, all);
}

}  // namespace ovik::http
