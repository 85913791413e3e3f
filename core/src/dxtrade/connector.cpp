// connect: form login over HTTPS, the push channel, the switch to the configured account and the
// live-account guard. Any failure ends it with that error; nothing opened before survives.
#include "connector.hpp"

#include "rest_wire.hpp"
#include "session.hpp"
#include "util/wipe.hpp"

#include <fmt/format.h>
#include <mutex>
#include <thread>

namespace brisklot::dxtrade {

namespace {

std::mutex g_loader_mutex;
CredentialLoader g_loader;

CredentialLoader registered_loader() {
    std::lock_guard lock(g_loader_mutex);
    return g_loader;
}

} // namespace

void set_credential_loader(CredentialLoader loader) {
    std::lock_guard lock(g_loader_mutex);
    g_loader = std::move(loader);
}

ConnectResult connect(const Config& config) {
    return connect(config, ConnectOptions{});
}

ConnectResult connect(const Config& config, const ConnectOptions& options) {
    // 1. Base URL without trailing slashes; refused before anything is sent when the password
    //    would go out unencrypted.
    auto checked = platform_base_url(config.broker.base_url);
    if (!checked.ok())
        return Err(BrokerError::config(checked.error()));
    const std::string base = std::move(*checked);

    // 2. Credentials.
    CredentialLoader loader = options.credentials ? options.credentials : registered_loader();
    if (!loader)
        return Err(BrokerError::config(
            "Failed to load username from keyring: no credential store available"));
    auto credentials = loader();
    if (!credentials.ok())
        return Err(BrokerError::config(credentials.error()));
    // Wiped on every way out, and at once after the login that needs them.
    struct WipeOnExit {
        LoginCredentials& held;
        ~WipeOnExit() {
            wipe(held.password);
            wipe(held.username);
        }
    } wipe_on_exit{*credentials};

    // 3. Client and an empty cookie map.
    auto http = std::make_shared<const net::HttpClient>(options.http);
    CookieMap cookies;

    // 4. Login page.
    auto page = http->get(base, page_load_headers());
    if (!page.ok())
        return Err(http_failure(page.error(), RestCall::Login));
    for (const auto& c : page->set_cookies)
        absorb_set_cookie(cookies, c);

    // 5. CSRF token; absent is not an error.
    const std::string csrf = scrape_csrf(page->body);

    // 6. Login.
    // The password is needed for this one request only: its body is wiped by the client.
    auto login = http->post_secret(login_url(base), login_headers(base, cookies),
                                   login_body(credentials->username, credentials->password));
    wipe(credentials->password);
    wipe(credentials->username);
    if (!login.ok())
        return Err(http_failure(login.error(), RestCall::Login));
    for (const auto& c : login->set_cookies)
        absorb_set_cookie(cookies, c);
    auto answer = parse_json(login->body);
    if (!answer.ok())
        return Err(BrokerError::io("Failed to read JSON: " + answer.error()));

    // 7. Success test.
    if (!login_successful(*answer))
        return Err(BrokerError::login_failed("Login failed: " + pretty_json(*answer)));

    // 8. Push channel.
    auto opened = open_push_channel(base, cookie_header(cookies), options.push, options.ws);
    if (!opened.ok())
        return Err(std::move(opened).error());
    OpenedPushChannel channel = std::move(opened).value();

    // 9. Account to use.
    std::optional<std::string> account = config.account.id;
    if (!account && channel.state.current_account)
        account = channel.state.current_account->id;

    // 10. Switch to it (also when already current); reopen the channel when it differs.
    if (account) {
        bool reconnect =
            !channel.state.current_account || channel.state.current_account->id != *account;
        auto switched = send_account_switch(*http, base, csrf, *account, cookies);
        // Unswitched, the session would send orders for an account the guard never looked at.
        if (!switched.ok())
            return Err(BrokerError::config(fmt::format("Cannot switch to account {}: {}", *account,
                                                       switched.error().display())));
        std::this_thread::sleep_for(options.switch_wait);
        if (reconnect) {
            (void)close_push_channel(*channel.stream);
            auto reopened =
                open_push_channel(base, cookie_header(cookies), options.push, options.ws);
            if (!reopened.ok())
                return Err(std::move(reopened).error());
            channel = std::move(reopened).value();
        }
    }

    // 11. Live-account guard.
    if (!config.account.allow_live) {
        const auto& current = channel.state.current_account;
        if (!current)
            return Err(BrokerError::live_account_guard("unknown", std::nullopt));
        if (current->paper_money != true)
            return Err(BrokerError::live_account_guard(current->id, current->paper_money));
    }

    // 12. The session trades the account the platform streams, which the guard just checked: a
    // platform that answered the switch but stayed on another account fails the connect.
    std::optional<std::string> session_account;
    if (channel.state.current_account)
        session_account = channel.state.current_account->id;
    if (account && session_account != account)
        return Err(BrokerError::config(
            fmt::format("Cannot switch to account {}: the platform stayed on {}", *account,
                        session_account.value_or("no account"))));
    auto session =
        std::make_shared<DxTradeSession>(base, csrf, channel.tracking_id, std::move(http),
                                         std::move(cookies), std::move(session_account));

    // 13. State, client and stream.
    Connection connection;
    connection.state = std::move(channel.state);
    connection.client = std::move(session);
    connection.stream = std::move(channel.stream);
    return connection;
}

} // namespace brisklot::dxtrade
