// Entry point of the ibkr connector: log in / connect, build the initial account state, and hand
// the host a shared BrokerClient and the one-shot update stream.
#pragma once

#include "config/config.hpp"
#include "trading/broker.hpp"

namespace brisklot::ibkr {

// Blocks until connected or failed; runs on a worker thread of the host.
ConnectResult connect(const Config& config);

} // namespace brisklot::ibkr
