// One order command's measured times, as the journal keeps them in its `order_latency` table
// beside the orders (host/order_latency.hpp fills them).
#pragma once

#include "trading/records.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace brisklot {

using Millis = std::optional<std::int64_t>; // milliseconds since the epoch

struct LatencyRow {
    std::string command_id; // unique across runs of the program
    std::string day;        // New York day of the command ("YYYY-MM-DD")
    OptText account_id;
    OptText order_id; // from the broker's answer; none until it answers
    std::string symbol;
    std::string side;
    double quantity = 0;
    Millis key_ms;      // the key press, by the page's clock
    Millis received_ms; // the command reached the host
    Millis sent_ms;     // the request left for the broker
    Millis ack_ms;      // the order first seen working or rejected
    OptText ack_status; // the status that acknowledged it ("WORKING", "REJECTED", ...)
    Millis filled_ms;
    OptText error; // the command's rejection, when the broker refused the request itself
};

} // namespace brisklot
