// The order journal: every order list the broker reports, written to orders.db on a thread of
// its own so that trading never waits for the disk; one row per version of an order.
#pragma once

#include "journal/latency_row.hpp"
#include "trading/records.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace brisklot {

struct JournalBatch {
    std::string account_id;
    std::vector<Order> orders;
};
// Ends the journal after one last try at what came before it (tests and tools: the host's journal
// lives as long as the process); `finished`, when set, is fulfilled then.
struct JournalStop {
    std::shared_ptr<std::promise<void>> finished;
};
// The latest times of one order command: replaces its earlier row in `order_latency`.
struct JournalLatency {
    LatencyRow row;
};

// What is not yet written when a drain gives up waiting.
struct JournalBacklog {
    std::vector<std::string> order_ids;   // each once, oldest first
    std::vector<std::string> command_ids; // latency rows
};

// A drain's answer from the journal thread, which reports after every attempt to write until
// nothing waits.
class JournalDrainTicket {
public:
    void report(JournalBacklog left);
    // Waits until nothing waits or `timeout` passes; none when all was written, else what was left
    // at the journal's last attempt (nothing known when it never got to the drain).
    std::optional<JournalBacklog> wait_for(std::chrono::milliseconds timeout);

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_done = false;
    std::optional<JournalBacklog> m_left;
};

// Asks the journal to try writing at once and to tell `ticket` when all before it is written.
struct JournalDrain {
    std::shared_ptr<JournalDrainTicket> ticket;
};
using JournalMessage = std::variant<JournalBatch, JournalStop, JournalLatency, JournalDrain>;

// Logs what a drain left, by order id (and latency rows by command id).
void log_journal_backlog(const JournalBacklog& left);

// How long disconnect, end of input and the closing window wait for the journal's queue.
inline constexpr std::chrono::milliseconds kJournalDrainTimeout{3000};

// The trader hears of a journal that cannot save orders: called with a text beginning
// "Order journal: " when the database cannot be opened, and when writes start failing (once
// until they work again).
using JournalWarning = std::function<void(const std::string&)>;

// Milliseconds since the epoch: when a batch is seen (tests set their own).
using JournalClock = std::function<std::int64_t()>;

// Body of the order-logger thread; returns when told to stop or when every sender is gone.
// Errors of the opening steps are returned (the caller logs them as a thread error).
Status<> run_order_journal(const std::filesystem::path& db_path, Receiver<JournalMessage> queue,
                           JournalWarning warn = {}, JournalClock clock = {});

// Starts a thread named "order-logger" running the journal, detached, and returns its queue.
// An opening error is logged and also given to `warn`.
Sender<JournalMessage> start_order_journal(const std::filesystem::path& db_path,
                                           JournalWarning warn = {});

} // namespace brisklot
