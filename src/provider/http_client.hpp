// The one way this program talks HTTP(S): a fresh libcurl handle per operation
// with a 15-second connect and 60-second total timeout, bounded redirects,
// compressed bodies decoded up to a cap on their size, certificates checked against the system's roots
// (and one extra CA file when asked). A request with a body or an
// Authorization header follows redirects only within its origin: a redirect
// elsewhere comes back as the reply. Errors never carry request or reply
// bodies, tokens or keys.
#pragma once

#include "util/error.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The most of a decoded reply body a client keeps of a successful reply
// (unless told otherwise; token and usage replies are a few KB), and how much
// of any other reply an error shows: of those a few bytes more are kept, which
// tell that the body went on.
inline constexpr size_t kReplyBytes = 1024 * 1024;
inline constexpr size_t kErrorBodyBytes = 1024;
inline constexpr size_t kErrorBodyKept = kErrorBodyBytes + 4;

struct Response {
    long status = 0;
    std::string body;
    bool ok() const { return status >= 200 && status < 300; }
};

// The reply arrived but its body could not be read to the end (reset, timeout
// mid-body). Every other failure to send or receive is a plain Error.
class BodyReadError : public Error {
public:
    using Error::Error;
};

class Client {
public:
    // Throws "创建 HTTP client 失败" when libcurl cannot be set up.
    Client();
    // Other limits, for tests of the cut-off; milliseconds.
    Client(long connect_timeout_ms, long total_timeout_ms);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Trusts the CA certificates (PEM) in `path` besides the system's roots
    // for every later request; a file that cannot be read fails those requests.
    void trust_ca_file(const std::string& path) { ca_file_ = path; }
    // The cap on a successful reply's decoded body for every later request
    // (kReplyBytes until set). Past it reading stops and the request throws
    // BodyReadError "响应过大: 超过 {} 字节 ({url})"; a reply outside 2xx is
    // kept up to kErrorBodyKept and returned cut there.
    void limit_reply(size_t bytes) { reply_limit_ = bytes; }

    Response get(const std::string& url, const Headers& headers = {});
    // application/x-www-form-urlencoded body built from the pairs, in order.
    Response post_form(const std::string& url, const Headers& form, const Headers& headers = {});
    // application/json body.
    Response send_json(const std::string& method, const std::string& url, const std::string& body,
                       const Headers& headers = {});

private:
    Response perform(const std::string& method, const std::string& url, const std::string* body,
                     const Headers& headers);
    // One exchange; with `follow` curl follows redirects itself, else `location`
    // gets the target of a redirect reply.
    Response perform_once(const std::string& method, const std::string& url, const std::string* body,
                          const Headers& headers, bool follow, std::string* location);
    void* handle_;
    std::string ca_file_;
    long connect_timeout_ms_;
    long total_timeout_ms_;
    size_t reply_limit_;
};

// `http_client::client`: a new client for one operation.
inline Client client()
{
    return Client();
}
// What a command is handed to make the client of each operation (`client`, or
// a test's own with other limits).
using ClientMaker = Client (*)();

// Runs one request; a failure to send it gains `request_context`, a failure
// while reading the reply body `read_context`.
template <typename F>
Response send_with_context(const std::string& request_context, const std::string& read_context, F&& send)
{
    try {
        return send();
    } catch (BodyReadError& e) {
        e.context(read_context);
        throw;
    } catch (Error& e) {
        e.context(request_context);
        throw;
    }
}

// "400 Bad Request": the number and its standard reason phrase (the number
// alone for codes without one), as failed provider replies are reported.
std::string status_text(long status);
// The standard reason phrase alone ("Conflict" for 409); empty when unknown.
std::string_view reason_phrase(long status);

// Percent-encodes for a form body or URL query (unreserved characters kept, space as "%20").
std::string url_encode(const std::string& text);
// Form body: key=value pairs joined by "&", both sides percent-encoded.
std::string form_encode(const Headers& pairs);

}  // namespace ovik::http
