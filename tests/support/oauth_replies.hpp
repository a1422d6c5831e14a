// What the login's loopback responder must send back, byte for byte.
#pragma once

#include <string>

namespace ovik::test {

inline const std::string kOAuthSuccessReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 51\r\nConnection: close\r\n\r\n"
    "Codex OAuth 登录完成，可以关闭此页面。";
inline const std::string kOAuthRejectReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 57\r\n"
    "Connection: close\r\n\r\nCodex OAuth 回调无效，请回到终端查看错误。";

}  // namespace ovik::test
