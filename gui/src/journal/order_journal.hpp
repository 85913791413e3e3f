// The order journal: every order list the broker reports, written to orders.db on a thread of
// its own so that trading never waits for the disk.
#pragma once

#include "trading/records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace brisklot {

struct JournalBatch {
    std::string account_id;
    std::vector<Order> orders;
};
struct JournalStop {};
using JournalMessage = std::variant<JournalBatch, JournalStop>;

// Body of the order-logger thread; returns when told to stop or when every sender is gone.
// Errors of the opening steps are returned (the caller logs them as a thread error).
Status<> run_order_journal(const std::filesystem::path& db_path, Receiver<JournalMessage> queue);

// Starts a thread named "order-logger" running the journal, detached, and returns its queue.
Sender<JournalMessage> start_order_journal(const std::filesystem::path& db_path);

} // namespace brisklot
