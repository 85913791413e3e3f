// Entry point of the dxtrade connector: log in / connect, build the initial account state, and hand
// the host a shared BrokerClient and the one-shot update stream.
#pragma once

#include "config/config.hpp"
#include "net/http_client.hpp"
#include "net/websocket.hpp"
#include "push_channel.hpp"
#include "trading/broker.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace brisklot::dxtrade {

struct LoginCredentials {
    std::string username;
    std::string password;
};

// Reads the user name and password; its error text ("Failed to load username from keyring: …")
// becomes the Config error of connect.
using CredentialLoader = std::function<Result<LoginCredentials>()>;

// The loader connect(config) uses. The host registers its credential store here at start-up
// (the store lives in the host, which this library does not link).
void set_credential_loader(CredentialLoader loader);

struct ConnectOptions {
    CredentialLoader credentials; // empty: the registered loader
    PushTimings push;
    std::chrono::milliseconds switch_wait{2'000};
    net::HttpOptions http;
    net::WsOptions ws;
};

// Blocks until connected or failed; runs on a worker thread of the host.
ConnectResult connect(const Config& config);
ConnectResult connect(const Config& config, const ConnectOptions& options);

} // namespace brisklot::dxtrade
