// Reading the order journal back: the day's order versions, for the day's P&L at connect and for
// the export. Read-only, beside the journal thread's own connection (WAL lets both at once).
#pragma once

#include "trading/records.hpp"
#include "util/result.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot {

// The journal's columns as read back, raw_json aside, in the table's order.
inline constexpr std::array<std::string_view, 18> kJournalColumns = {
    "id",          "logged_at",      "account_id",
    "order_id",    "order_chain_id", "version",
    "instrument",  "side",           "order_type",
    "status",      "final_status",   "quantity",
    "limit_price", "average_price",  "filled_quantity",
    "tif",         "issue_time",     "transaction_time"};

struct JournalRow {
    // One text per kJournalColumns entry, as SQLite writes the value; none for NULL.
    std::vector<std::optional<std::string>> values;
    std::string account_id;
    // The order as it was written; none when its JSON no longer reads as an order.
    std::optional<Order> order;
};

// SQLite's UTC date-and-time text ("2026-12-15 14:30:00") of a time in epoch milliseconds.
std::string journal_time_text(std::int64_t millis);

// The rows logged in [from, to) (epoch milliseconds), oldest row first. A missing file or a
// file without the orders table has no rows; a file that cannot be read is an error.
Result<std::vector<JournalRow>> read_journal_rows(const std::filesystem::path& db_path,
                                                  std::int64_t from_millis, std::int64_t to_millis);

} // namespace brisklot
