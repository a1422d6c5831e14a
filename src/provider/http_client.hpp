// The one way this program talks HTTP(S): a fresh libcurl handle per operation
// with a 15-second connect and 60-second total timeout, bounded redirects,
// compressed bodies decoded, certificates checked against the system's roots.
// Errors never carry request or reply bodies, tokens or keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace ovik::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Response {
    long status = 0;
    std::string body;
    bool ok() const { return status >= 200 && status < 300; }
};

class Client {
public:
    // Throws "创建 HTTP client 失败" when libcurl cannot be set up.
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Response get(const std::string& url, const Headers& headers = {});
    // application/x-www-form-urlencoded body built from the pairs, in order.
    Response post_form(const std::string& url, const Headers& form, const Headers& headers = {});
    // application/json body.
    Response send_json(const std::string& method, const std::string& url, const std::string& body,
                       const Headers& headers = {});

private:
    Response perform(const std::string& method, const std::string& url, const std::string* body,
                     const Headers& headers);
    void* handle_;
};

// `http_client::client`: a new client for one operation.
inline Client client() { return Client(); }

// Percent-encodes for a form body or URL query (unreserved characters kept, space as "%20").
std::string url_encode(const std::string& text);
// Form body: key=value pairs joined by "&", both sides percent-encoded.
std::string form_encode(const Headers& pairs);

}  // namespace ovik::http
