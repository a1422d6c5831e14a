// An httplib server with its routes set, serving on 127.0.0.1 at a port the
// system picks, from its own thread, for the object's lifetime.
#pragma once

#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace ovik::test {

class LoopbackHttp {
public:
    // Serving has begun when the constructor returns.
    explicit LoopbackHttp(httplib::Server& server);
    // Stops the server and waits for its thread.
    ~LoopbackHttp();
    LoopbackHttp(const LoopbackHttp&) = delete;
    LoopbackHttp& operator=(const LoopbackHttp&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT"
    std::string base_url() const;

private:
    httplib::Server& server_;
    int port_ = 0;
    std::thread thread_;
};

}  // namespace ovik::test
