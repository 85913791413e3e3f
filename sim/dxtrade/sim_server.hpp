// The simulated DXtrade platform's network side: one HTTP/WebSocket listener on 127.0.0.1
// (plain, or TLS when a certificate is given) serving the login page, the REST API, the
// Atmosphere push channel and the control API under /__sim/. Everything runs on one io_context
// thread, so the platform and the channel list need no locks.
#pragma once

#include "sim_options.hpp"
#include "sim_platform.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>

namespace brisklot::sim {

class SimServer {
public:
    SimServer(boost::asio::io_context& io, SimOptions options);
    ~SimServer();
    SimServer(const SimServer&) = delete;
    SimServer& operator=(const SimServer&) = delete;

    // Binds 127.0.0.1:port (0 = any) and starts accepting; returns the bound port.
    Result<std::uint16_t> start();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace brisklot::sim
