// The journal read back through its own read-only connection.
#include "journal_reader.hpp"

#include "util/c_handle.hpp"

#include <chrono>
#include <date/date.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <system_error>

namespace brisklot {

namespace {

using DbPtr = CHandle<sqlite3, sqlite3_close_v2>;
using StmtPtr = CHandle<sqlite3_stmt, sqlite3_finalize>;

// How long SQLite keeps retrying on a locked database before a call fails as busy.
constexpr int kBusyMillis = 5000;

// raw_json is selected after the journal columns, so its index equals their count; the reader
// relies on that. The range is half-open: a row stamped exactly at the end is left out.
std::string select_text() {
    std::string columns;
    for (auto c : kJournalColumns)
        columns += fmt::format("{}, ", c);
    return fmt::format("SELECT {}raw_json FROM orders WHERE logged_at >= ?1 AND logged_at < ?2 "
                       "ORDER BY id",
                       columns);
}

// NULL, unparsable JSON and JSON that is no order all give none; the caller still keeps the row
// and its column texts.
std::optional<Order> order_of(const unsigned char* raw) {
    if (raw == nullptr)
        return std::nullopt;
    auto json = parse_json(reinterpret_cast<const char*>(raw));
    if (!json)
        return std::nullopt;
    auto order = read_order(*json);
    if (!order)
        return std::nullopt;
    return std::move(order).value();
}

} // namespace

std::string journal_time_text(std::int64_t millis) {
    using namespace std::chrono;
    // Whole seconds keep a fraction out of %T: 1500 gives "1970-01-01 00:00:01". The query
    // compares these bounds with logged_at, so the format must stay in step with the stored
    // stamps.
    sys_seconds at = floor<seconds>(sys_time<milliseconds>(milliseconds(millis)));
    return date::format("%F %T", at);
}

Result<std::vector<JournalRow>> read_journal_rows(const std::filesystem::path& db_path,
                                                  std::int64_t from_millis,
                                                  std::int64_t to_millis) {
    std::vector<JournalRow> rows;
    std::error_code ec;
    // A journal not created yet reads as no rows; a read-only open would fail on it instead.
    if (!std::filesystem::exists(db_path, ec))
        return rows;

    sqlite3* raw_db = nullptr;
    int rc = sqlite3_open_v2(db_path.c_str(), &raw_db, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the result is checked, because SQLite can hand back a handle even when opening
    // fails, and it must be closed too. Without a handle, the message comes from the code alone.
    DbPtr db(raw_db);
    if (rc != SQLITE_OK)
        return Err(fmt::format("Failed to open orders DB: {}",
                               db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    sqlite3_busy_timeout(db.get(), kBusyMillis);

    auto prepare = [&](const std::string& sql) -> Result<StmtPtr> {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
            return Err(fmt::format("Failed to read orders DB: {}", sqlite3_errmsg(db.get())));
        return StmtPtr(stmt);
    };

    {
        TRY_VALUE(has_table,
                  prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'orders'"));
        rc = sqlite3_step(has_table.get());
        // A database without the orders table also counts as empty; preparing the select on it
        // would be an error.
        if (rc == SQLITE_DONE)
            return rows;
        if (rc != SQLITE_ROW)
            return Err(fmt::format("Failed to read orders DB: {}", sqlite3_errmsg(db.get())));
    }

    TRY_VALUE(select, prepare(select_text()));
    std::string from = journal_time_text(from_millis);
    std::string to = journal_time_text(to_millis);
    sqlite3_bind_text(select.get(), 1, from.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(select.get(), 2, to.c_str(), -1, SQLITE_TRANSIENT);
    constexpr int kRaw = static_cast<int>(kJournalColumns.size());
    while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
        JournalRow row;
        row.values.reserve(kJournalColumns.size());
        for (int i = 0; i < kRaw; ++i) {
            const unsigned char* text = sqlite3_column_text(select.get(), i);
            // A NULL column stays none, distinct from an empty text.
            if (text == nullptr)
                row.values.emplace_back();
            else
                row.values.emplace_back(reinterpret_cast<const char*>(text));
        }
        // Taken by position: reordering kJournalColumns would put another column here.
        row.account_id = row.values[2].value_or("");
        row.order = order_of(sqlite3_column_text(select.get(), kRaw));
        rows.push_back(std::move(row));
    }
    // The loop also ends on an error; the rows read so far are then dropped, so a partial result
    // never passes for the whole range.
    if (rc != SQLITE_DONE)
        return Err(fmt::format("Failed to read orders DB: {}", sqlite3_errmsg(db.get())));
    return rows;
}

} // namespace brisklot
