// The sync server's HTTP side, on libmicrohttpd: its event loop runs on a few
// threads, so idle or slow connections cost a socket, not a thread, and are
// closed after kConnectionTimeout of silence, or when a request head is not
// complete kHeadDeadline after the connection opened or its previous request
// ended, however slowly it trickles in. Malformed requests are refused
// before they reach a handler; bodies larger than kMaxBodyBytes are refused
// without being read. Header values are read byte for byte, and each complete
// request goes to the Service, whose Reply is sent back.
#pragma once

#include "sync/service.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace ovik::sync {

inline constexpr std::chrono::seconds kConnectionTimeout{30};
inline constexpr std::chrono::seconds kHeadDeadline{10};
// Connections open at once, all addresses together, at most: bounded by the
// descriptor limit (raised to the system's maximum), less kReservedDescriptors
// for files; one address may hold all but an eighth of them. With the head
// deadline, that is far more than an address can keep busy (every client of a
// loopback bind or behind a proxy shares one address).
inline constexpr size_t kMaxConnections = 16384;
inline constexpr size_t kReservedDescriptors = 256;

// A PEM certificate (chain) and its private key: the server then speaks HTTPS.
struct TlsFiles {
    std::filesystem::path cert;
    std::filesystem::path key;
};

// The files and what they hold; the engine reads them from memory.
struct TlsPem {
    TlsFiles files;
    std::string cert;
    std::string key;
};

class HttpEngine {
public:
    // Serves the listening socket on the engine's threads until destroyed. When
    // the engine does not start, the socket is closed and the error says why
    // ("启动 HTTP server 失败", or "加载 TLS 证书或私钥失败: cert={}, key={}").
    HttpEngine(int listener, Service& service, std::optional<TlsPem> tls);
    // Joins the engine's threads and closes the listener and every connection.
    ~HttpEngine();
    HttpEngine(const HttpEngine&) = delete;
    HttpEngine& operator=(const HttpEngine&) = delete;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ovik::sync
