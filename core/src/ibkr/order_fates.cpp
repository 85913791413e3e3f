// The one list of the gateway's error codes that reject an order, and the texts of orders whose
// fate is not known.
#include "order_fates.hpp"

#include <ctime>
#include <fmt/format.h>

namespace brisklot::ibkr {

bool rejects_order(int code) {
    switch (code) {
    case 103: // duplicate order id
    case 104: // cannot modify a filled order
    case 105: // the modification does not match the original order
    case 106: // cannot transmit the order id
    case 107: // cannot transmit an incomplete order
    case 109: // price outside the percentage range of the order defaults
    case 110: // price does not conform to the minimum price variation
    case 111: // time in force and order type are incompatible
    case 113: // MOC and LOC orders need time in force DAY
    case 200: // no security definition for the contract
    case 201: // "Order rejected - reason: ..."
    case 203: // the security is not available or allowed for this account
    case 321: // the request failed validation
    case 355: // order size does not conform to the market rule
    case 387: // unsupported order type for this exchange and security type
    case 388: // order size below the minimum
    case 434: // order size cannot be zero
        return true;
    default:
        return false;
    }
}

std::string unknown_since_text(std::int64_t millis) {
    std::time_t seconds = static_cast<std::time_t>(millis / 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    return fmt::format("Status unknown since {:02}:{:02}:{:02}", local.tm_hour, local.tm_min,
                       local.tm_sec);
}

} // namespace brisklot::ibkr
