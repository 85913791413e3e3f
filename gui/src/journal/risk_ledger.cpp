// The risk ledger's tables in orders.db. Every value is bound; each call opens its own
// connection, since the ledger is written only when a day begins, a limit changes or the loss
// limit is reached.
#include "risk_ledger.hpp"

#include "util/c_handle.hpp"
#include "util/private_files.hpp"

#include <sqlite3.h>

namespace brisklot {

namespace {

using DbPtr = CHandle<sqlite3, sqlite3_close_v2>;
using StmtPtr = CHandle<sqlite3_stmt, sqlite3_finalize>;

// Run on every opening for writing, so each statement has to be harmless when its table exists.
// For the same reason a column added here does not reach a table already in a file. CHECK (id = 1)
// holds risk_asked to a single row, and the key of loss_latches allows one row per day and
// account.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS risk_days (day TEXT PRIMARY KEY, max_daily_loss REAL, "
    "max_order_shares REAL, max_order_notional REAL, max_position_shares REAL);"
    "CREATE TABLE IF NOT EXISTS risk_asked (id INTEGER PRIMARY KEY CHECK (id = 1), day TEXT, "
    "max_daily_loss REAL, max_order_shares REAL, max_order_notional REAL, "
    "max_position_shares REAL);"
    "CREATE TABLE IF NOT EXISTS loss_latches (day TEXT, account_id TEXT, reached_ms INTEGER, "
    "PRIMARY KEY (day, account_id));";

// bind_limits and read_limits both walk this order, which must match the limit columns in kSchema
// and in the SELECT lists below. The INSERT statements name no columns, so swapping two entries
// here would store one limit under another's name without any error.
constexpr std::optional<double> RiskLimits::*kColumns[] = {
    &RiskLimits::max_daily_loss, &RiskLimits::max_order_shares, &RiskLimits::max_order_notional,
    &RiskLimits::max_position_shares};

// Readers pass create = false and get an empty handle, not an error, when the file is missing;
// they must test for it before use.
Result<DbPtr> open(const std::filesystem::path& path, bool create) {
    if (create) {
        // Comes before the open, since SQLITE_OPEN_CREATE would otherwise let SQLite make the file
        // itself.
        if (auto made = make_private_file(path); !made)
            return Err(std::move(made).error());
    } else if (std::error_code ec; !std::filesystem::exists(path, ec)) {
        return DbPtr();
    }
    sqlite3* raw = nullptr;
    int flags = create ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // Takes ownership before rc is looked at: a failed open usually still yields a handle, which
    // must be closed and which holds the error message.
    DbPtr db(raw);
    if (rc != SQLITE_OK)
        return Err(std::string(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc)));
    // While another connection holds the lock on the file, a call retries for up to 2000 ms before
    // it fails as busy.
    sqlite3_busy_timeout(db.get(), 2000);
    if (create) {
        char* message = nullptr;
        if (sqlite3_exec(db.get(), kSchema, nullptr, nullptr, &message) != SQLITE_OK) {
            std::string text = message ? message : sqlite3_errmsg(db.get());
            sqlite3_free(message);
            return Err(std::move(text));
        }
    }
    return db;
}

Result<StmtPtr> prepare(sqlite3* db, const char* sql) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
        return Err(std::string(sqlite3_errmsg(db)));
    return StmtPtr(raw);
}

void bind_text(sqlite3_stmt* stmt, int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string need not outlive the
    // call.
    sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

// An unset limit is stored as NULL, which keeps it apart from a limit of 0. Parameters count from
// 1: with first = 2 the limits go to ?2 through ?5.
void bind_limits(sqlite3_stmt* stmt, int first, const RiskLimits& limits) {
    for (auto column : kColumns) {
        const auto& value = limits.*column;
        if (value)
            sqlite3_bind_double(stmt, first, *value);
        else
            sqlite3_bind_null(stmt, first);
        ++first;
    }
}

RiskLimits read_limits(sqlite3_stmt* stmt, int first) {
    RiskLimits limits;
    for (auto column : kColumns) {
        // sqlite3_column_double gives 0.0 for NULL, which would turn "no limit" into a limit of
        // zero. Columns count from 0, so first = 1 skips the day.
        if (sqlite3_column_type(stmt, first) != SQLITE_NULL)
            limits.*column = sqlite3_column_double(stmt, first);
        ++first;
    }
    return limits;
}

// Runs a statement that answers no rows.
Status<> run(sqlite3* db, sqlite3_stmt* stmt) {
    if (sqlite3_step(stmt) != SQLITE_DONE)
        return Err(std::string(sqlite3_errmsg(db)));
    return ok_unit();
}

// A read of a table the file does not have yet (an older journal) finds nothing.
bool missing_table(sqlite3* db) {
    // Looks at the connection's latest error, so it has to be asked right after the failed
    // prepare, before another call on db.
    return std::string_view(sqlite3_errmsg(db)).starts_with("no such table");
}

} // namespace

Result<RiskRecord> read_risk_record(const std::filesystem::path& db_path, const std::string& day) {
    TRY_VALUE(db, open(db_path, false));
    RiskRecord record;
    if (!db)
        return record;
    // Days as YYYY-MM-DD text sort by date, so the two newest rows up to `day` are enough. Asked
    // for day 5 with rows 5, 4 and 1, the query gives 5 (today) and 4 (before). With rows 4 and 1
    // only, 4 becomes before and 1 is passed over because before is already set.
    auto days = prepare(db.get(), "SELECT day, max_daily_loss, max_order_shares, "
                                  "max_order_notional, max_position_shares FROM risk_days "
                                  "WHERE day <= ?1 ORDER BY day DESC LIMIT 2");
    if (!days && missing_table(db.get()))
        return record;
    if (!days)
        return Err(std::move(days).error());
    bind_text(days->get(), 1, day);
    int rc;
    while ((rc = sqlite3_step(days->get())) == SQLITE_ROW) {
        auto text = reinterpret_cast<const char*>(sqlite3_column_text(days->get(), 0));
        if (text && day == text)
            record.today = read_limits(days->get(), 1);
        else if (!record.before)
            record.before = read_limits(days->get(), 1);
    }
    if (rc != SQLITE_DONE)
        return Err(std::string(sqlite3_errmsg(db.get())));
    TRY_VALUE(asked, prepare(db.get(), "SELECT day, max_daily_loss, max_order_shares, "
                                       "max_order_notional, max_position_shares FROM risk_asked"));
    if (sqlite3_step(asked.get()) == SQLITE_ROW) {
        // A NULL day comes back as a null pointer, which a std::string cannot be assigned from;
        // asked_day then stays unset.
        if (auto text = reinterpret_cast<const char*>(sqlite3_column_text(asked.get(), 0)))
            record.asked_day = text;
        record.asked = read_limits(asked.get(), 1);
    }
    return record;
}

Status<> write_risk_day(const std::filesystem::path& db_path, const std::string& day,
                        const RiskLimits& in_force, const RiskLimits& asked) {
    TRY_VALUE(db, open(db_path, true));
    TRY_VALUE(days, prepare(db.get(), "INSERT OR REPLACE INTO risk_days VALUES (?1, ?2, ?3, ?4, "
                                      "?5)"));
    bind_text(days.get(), 1, day);
    bind_limits(days.get(), 2, in_force);
    TRY_VALUE(seen, prepare(db.get(), "INSERT OR REPLACE INTO risk_asked VALUES (1, ?1, ?2, ?3, "
                                      "?4, ?5)"));
    bind_text(seen.get(), 1, day);
    bind_limits(seen.get(), 2, asked);
    // IMMEDIATE takes the write lock now, so a wait for another writer falls here, before either
    // row changes. The two rows then commit together or not at all.
    if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return Err(std::string(sqlite3_errmsg(db.get())));
    auto written = run(db.get(), days.get());
    if (written)
        written = run(db.get(), seen.get());
    if (written && sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        written = Err(std::string(sqlite3_errmsg(db.get())));
    // `written` already holds a copy of the error text, so the rollback cannot overwrite the
    // message that is returned.
    if (!written)
        sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return written;
}

Result<bool> loss_latched(const std::filesystem::path& db_path, const std::string& day,
                          const std::string& account) {
    TRY_VALUE(db, open(db_path, false));
    if (!db)
        return false;
    auto found = prepare(db.get(), "SELECT 1 FROM loss_latches WHERE day = ?1 AND account_id = ?2");
    if (!found && missing_table(db.get()))
        return false;
    if (!found)
        return Err(std::move(found).error());
    bind_text(found->get(), 1, day);
    bind_text(found->get(), 2, account);
    int rc = sqlite3_step(found->get());
    if (rc != SQLITE_ROW && rc != SQLITE_DONE)
        return Err(std::string(sqlite3_errmsg(db.get())));
    return rc == SQLITE_ROW;
}

Status<> latch_loss(const std::filesystem::path& db_path, const std::string& day,
                    const std::string& account, std::int64_t at_ms) {
    TRY_VALUE(db, open(db_path, true));
    // OR IGNORE keeps the row already there: a second call for the same day and account succeeds
    // and leaves the first reached_ms in place.
    TRY_VALUE(insert, prepare(db.get(), "INSERT OR IGNORE INTO loss_latches VALUES (?1, ?2, ?3)"));
    bind_text(insert.get(), 1, day);
    bind_text(insert.get(), 2, account);
    sqlite3_bind_int64(insert.get(), 3, at_ms);
    return run(db.get(), insert.get());
}

} // namespace brisklot
