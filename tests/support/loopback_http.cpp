#include "support/loopback_http.hpp"

#include "support/wait.hpp"

#include <httplib.h>

#include <stdexcept>

namespace ovik::test {

LoopbackHttp::LoopbackHttp(httplib::Server& server) : server_(server)
{
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("loopback http: bind failed");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the accept loop runs would be missed and the join would hang.
    if (!wait_until([this] { return server_.is_running(); })) {
        thread_.detach();
        throw std::runtime_error("loopback http: the server did not start");
    }
}

LoopbackHttp::~LoopbackHttp()
{
    server_.stop();
    thread_.join();
}

std::string LoopbackHttp::base_url() const
{
    return "http://127.0.0.1:" + std::to_string(port_);
}

}  // namespace ovik::test
