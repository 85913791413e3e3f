// The order journal: every order list the broker reports, written to orders.db on a thread of
// its own so that trading never waits for the disk.
#pragma once

#include "journal/latency_row.hpp"
#include "trading/records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace brisklot {

struct JournalBatch {
    std::string account_id;
    std::vector<Order> orders;
};
// Ends the journal once what came before it is written (or found unwritable); `finished`, when
// set, is fulfilled then.
struct JournalStop {
    std::shared_ptr<std::promise<void>> finished;
};
// The latest times of one order command: replaces its earlier row in `order_latency`.
struct JournalLatency {
    LatencyRow row;
};
using JournalMessage = std::variant<JournalBatch, JournalStop, JournalLatency>;

// The trader hears of a journal that cannot save orders: called with a text beginning
// "Order journal: " when the database cannot be opened, and when writes start failing (once
// until they work again).
using JournalWarning = std::function<void(const std::string&)>;

// Body of the order-logger thread; returns when told to stop or when every sender is gone.
// Errors of the opening steps are returned (the caller logs them as a thread error).
Status<> run_order_journal(const std::filesystem::path& db_path, Receiver<JournalMessage> queue,
                           JournalWarning warn = {});

// Starts a thread named "order-logger" running the journal, detached, and returns its queue.
// An opening error is logged and also given to `warn`.
Sender<JournalMessage> start_order_journal(const std::filesystem::path& db_path,
                                           JournalWarning warn = {});

} // namespace brisklot
