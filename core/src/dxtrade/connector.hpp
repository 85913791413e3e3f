// Entry point of the dxtrade connector: log in / connect, build the initial account state, and hand
// the host a shared BrokerClient and the one-shot update stream.
#pragma once

#include "broker.hpp"
#include "config.hpp"

namespace brisklot::dxtrade {

// Blocks until connected or failed; runs on a worker thread of the host.
ConnectResult connect(const Config& config);

} // namespace brisklot::dxtrade
