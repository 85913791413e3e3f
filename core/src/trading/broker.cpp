// The error kinds every connector reports, and the texts the window shows for them.
#include "broker.hpp"

#include "debug_form.hpp"

#include <fmt/format.h>

namespace brisklot {

BrokerError BrokerError::live_account_guard(std::string account, std::optional<bool> paper_money) {
    BrokerError error(Kind::LiveAccountGuard, std::move(account));
    error.m_paper_money = paper_money;
    return error;
}

std::optional<BrokerError> order_unsendable(bool session_lost, OrderClock::time_point deadline) {
    if (session_lost)
        return BrokerError::not_sent("the session was lost");
    if (OrderClock::now() >= deadline)
        return BrokerError::not_sent(
            fmt::format("its {} s deadline passed",
                        std::chrono::duration_cast<std::chrono::seconds>(kOrderDeadline).count()));
    return std::nullopt;
}

std::string BrokerError::display() const {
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
    case Kind::LiveAccountGuard:
        return "live account guard: account " + m_detail +
               " is not a paper account (paperMoney=" + debug_form(m_paper_money) +
               "). Set allow_live = true to trade on live accounts.";
    }
    return m_detail;
}

} // namespace brisklot
