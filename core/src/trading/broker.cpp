// The error kinds every connector reports, and the texts the window shows for them.
#include "broker.hpp"

#include "debug_form.hpp"

#include <fmt/format.h>

namespace brisklot {

// The detail here is the account id alone; display() sets it in the middle of its sentence. The
// flag stays optional, so an account that did not say prints as None and not as false.
BrokerError BrokerError::live_account_guard(std::string account, std::optional<bool> paper_money) {
    BrokerError error(Kind::LiveAccountGuard, std::move(account));
    error.m_paper_money = paper_money;
    return error;
}

// Sets the flag display() tests before it looks at the kind, so a worded Json error reads without
// "JSON error: " while kind() still returns Json.
BrokerError BrokerError::worded(Kind kind, std::string text) {
    BrokerError error(kind, std::move(text));
    error.m_worded = true;
    return error;
}

std::string link_failure_text(LinkFailure failure) {
    switch (failure) {
    case LinkFailure::Refused:
        return "Cannot reach the platform (connection refused)";
    case LinkFailure::NotFound:
        return "Cannot reach the platform (address not found)";
    case LinkFailure::Secure:
        return "Cannot reach the platform (secure connection failed)";
    case LinkFailure::Reset:
        return "Connection to the platform lost (reset)";
    case LinkFailure::TimedOut:
        return "Connection to the platform lost (timed out)";
    case LinkFailure::Closed:
        return "Connection to the platform lost (closed by the platform)";
    case LinkFailure::Unreadable:
        return "The platform's answer could not be read";
    case LinkFailure::NotSent:
        return "The request could not be sent to the platform";
    // Leaves the switch for the return below, which also gives a text to a value outside the
    // enumerators. With no default label, a compiler can warn when a new enumerator has no case.
    case LinkFailure::Broken:
        break;
    }
    return "Connection to the platform lost (network error)";
}

// The lost session is tested first, so a command that is both cut off and late gives the session
// as its reason.
std::optional<BrokerError> order_unsendable(bool session_lost, OrderClock::time_point deadline) {
    if (session_lost)
        return BrokerError::not_sent("the session was lost");
    // The deadline instant itself counts as passed: a command that arrived at 0 ms may still start
    // a request at 9,999 ms, not at 10,000. The text takes its number from kOrderDeadline, so the
    // two cannot drift apart.
    if (OrderClock::now() >= deadline)
        return BrokerError::not_sent(
            fmt::format("its {} s deadline passed",
                        std::chrono::duration_cast<std::chrono::seconds>(kOrderDeadline).count()));
    return std::nullopt;
}

std::string BrokerError::display() const {
    if (m_worded)
        return m_detail;
    switch (m_kind) {
    case Kind::Config:
        return "config error: " + m_detail;
    case Kind::LoginFailed:
        return "login failed: " + m_detail;
    case Kind::Http:
        return "HTTP error: " + m_detail;
    case Kind::WebSocket:
        return "WebSocket error: " + m_detail;
    case Kind::Json:
        return "JSON error: " + m_detail;
    case Kind::Io:
        return "IO error: " + m_detail;
    case Kind::OutcomeUnknown:
        return "Order outcome unknown: " + m_detail + " \u2014 check the orders before retrying";
    case Kind::NotSent:
        return "Order not sent: " + m_detail;
    case Kind::NotFound:
        return m_detail;
    // The flag goes through debug_form, so a known live account reads paperMoney=Some(false) and
    // an unknown one paperMoney=None.
    case Kind::LiveAccountGuard:
        return "live account guard: account " + m_detail +
               " is not a paper account (paperMoney=" + debug_form(m_paper_money) +
               "). Set allow_live = true to trade on live accounts.";
    }
    return m_detail;
}

} // namespace brisklot
