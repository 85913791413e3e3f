// The order journal thread: one SQLite connection in WAL mode (so other programs can read while
// it writes) and one prepared upsert, every value bound, one transaction per batch. A batch or a
// latency row the database cannot take now (busy, disk full, I/O error) waits, with those after
// it, and is tried again with back-off until written; an order the database refuses for itself
// is logged and skipped. The journal never stops trading.
//
// One row per version of an order: a broker's version is kept; an order without one (IBKR) is
// numbered here, a new version whenever what makes it another version changes, counting on from
// the highest version the file already holds. A row keeps the time its version was first seen.
#include "order_journal.hpp"

#include "journal_reader.hpp"
#include "util/c_handle.hpp"
#include "util/debug_log.hpp"
#include "util/private_files.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <pthread.h>
#include <set>
#include <sqlite3.h>
#include <system_error>
#include <thread>
#include <unordered_map>

namespace brisklot {

namespace {

// Waits between attempts while the database refuses: doubling from the first to the last.
constexpr std::chrono::milliseconds kFirstRetry{250};
constexpr std::chrono::milliseconds kLastRetry{8000};
// Short, so that a drain is answered while the file is busy; the back-off does the waiting.
constexpr int kBusyMillis = 200;

using DbPtr = CHandle<sqlite3, sqlite3_close_v2>;
using StmtPtr = CHandle<sqlite3_stmt, sqlite3_finalize>;

constexpr const char* kCreateTable = "CREATE TABLE IF NOT EXISTS orders ("
                                     "id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                     "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
                                     "account_id TEXT, "
                                     "order_id TEXT, "
                                     "order_chain_id TEXT, "
                                     "version INTEGER, "
                                     "instrument TEXT, "
                                     "side TEXT, "
                                     "order_type TEXT, "
                                     "status TEXT, "
                                     "final_status INTEGER, "
                                     "quantity REAL, "
                                     "limit_price REAL, "
                                     "average_price REAL, "
                                     "filled_quantity REAL, "
                                     "tif TEXT, "
                                     "issue_time TEXT, "
                                     "transaction_time TEXT, "
                                     "raw_json TEXT, "
                                     "UNIQUE(order_id, version))";

// A version seen again keeps its row, its id and the time it was first seen.
constexpr const char* kInsert =
    "INSERT INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json, logged_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT(order_id, version) DO UPDATE SET account_id = excluded.account_id, "
    "order_chain_id = excluded.order_chain_id, instrument = excluded.instrument, "
    "side = excluded.side, order_type = excluded.order_type, status = excluded.status, "
    "final_status = excluded.final_status, quantity = excluded.quantity, "
    "limit_price = excluded.limit_price, average_price = excluded.average_price, "
    "filled_quantity = excluded.filled_quantity, tif = excluded.tif, "
    "issue_time = excluded.issue_time, transaction_time = excluded.transaction_time, "
    "raw_json = excluded.raw_json";

// The latest version this journal numbered for an order, as the file holds it.
constexpr const char* kLastVersion =
    "SELECT version, status, filled_quantity, limit_price, quantity FROM orders "
    "WHERE order_id = ?1 AND version IS NOT NULL ORDER BY version DESC LIMIT 1";

// Beside `orders`, which stays as it is: one row per order command, replaced as its times come.
constexpr const char* kCreateLatencyTable = "CREATE TABLE IF NOT EXISTS order_latency ("
                                            "command_id TEXT PRIMARY KEY, "
                                            "day TEXT, "
                                            "account_id TEXT, "
                                            "order_id TEXT, "
                                            "symbol TEXT, "
                                            "side TEXT, "
                                            "quantity REAL, "
                                            "key_ms INTEGER, "
                                            "received_ms INTEGER, "
                                            "sent_ms INTEGER, "
                                            "ack_ms INTEGER, "
                                            "ack_status TEXT, "
                                            "filled_ms INTEGER, "
                                            "error TEXT)";

constexpr const char* kInsertLatency =
    "INSERT OR REPLACE INTO order_latency (command_id, day, account_id, order_id, symbol, side, "
    "quantity, key_ms, received_ms, sent_ms, ack_ms, ack_status, filled_ms, error) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

std::string db_error(sqlite3* db) {
    return sqlite3_errmsg(db);
}

Status<> exec(sqlite3* db, const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK)
        return ok_unit();
    std::string text = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return Err(std::move(text));
}

int bind_text(sqlite3_stmt* stmt, int index, const std::optional<std::string>& value) {
    if (!value)
        return sqlite3_bind_null(stmt, index);
    return sqlite3_bind_text(stmt, index, value->data(), static_cast<int>(value->size()),
                             SQLITE_TRANSIENT);
}

int bind_real(sqlite3_stmt* stmt, int index, const std::optional<double>& value) {
    return value ? sqlite3_bind_double(stmt, index, *value) : sqlite3_bind_null(stmt, index);
}

int bind_int(sqlite3_stmt* stmt, int index, const std::optional<std::int64_t>& value) {
    return value ? sqlite3_bind_int64(stmt, index, *value) : sqlite3_bind_null(stmt, index);
}

std::string order_json(const Order& order) {
    try {
        return to_json_text(order);
    } catch (...) {
        return {};
    }
}

// Why a write failed: the database as a whole (try the batch again later) or this one order.
struct WriteError {
    std::string text;
    bool retry = false;
};

bool worth_retrying(int rc) {
    switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_NOMEM:
    case SQLITE_PROTOCOL:
        return true;
    default:
        return false;
    }
}

// What makes another version of an order that carries none. The order record has one price
// field, which holds the limit (or stop) price.
struct VersionKey {
    OptText status;
    OptNumber filled_quantity;
    OptNumber price;
    OptNumber quantity;

    bool operator==(const VersionKey&) const = default;
};

VersionKey version_key(const Order& order) {
    return {order.status, order.filled_quantity, order.limit_price, order.quantity};
}

// A field a report leaves out is not known to have changed (IBKR's open-order messages carry no
// filled quantity; its status messages do).
template <class T>
bool changed(const std::optional<T>& last, const std::optional<T>& now) {
    return now && now != last;
}

bool another_version(const VersionKey& last, const VersionKey& now) {
    // An order not known to have filled anything has filled nothing.
    const OptNumber last_filled = last.filled_quantity.value_or(0);
    return changed(last.status, now.status) || changed(last_filled, now.filled_quantity) ||
           changed(last.price, now.price) || changed(last.quantity, now.quantity);
}

// What is known of the order once `now` is seen: its fields, and the last version's where it
// leaves one out.
VersionKey known_key(const VersionKey& last, VersionKey now) {
    if (!now.status)
        now.status = last.status;
    if (!now.filled_quantity)
        now.filled_quantity = last.filled_quantity;
    if (!now.price)
        now.price = last.price;
    if (!now.quantity)
        now.quantity = last.quantity;
    return now;
}

struct NumberedVersion {
    std::int64_t version = 0;
    VersionKey key;
};

std::int64_t system_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A batch as it waits: with the time it was seen, which its new versions keep.
struct PendingBatch {
    std::string account_id;
    std::vector<Order> orders;
    std::string seen_at;
};

class Journal {
public:
    Journal(DbPtr db, JournalWarning warn, JournalClock clock)
        : m_db(std::move(db)), m_warn(std::move(warn)), m_clock(std::move(clock)) {}

    void add(JournalBatch batch) {
        m_pending.push_back(PendingBatch{std::move(batch.account_id), std::move(batch.orders),
                                         journal_time_text(m_clock ? m_clock() : system_millis())});
        if (!m_failing)
            flush();
    }

    // A later row of the same command replaces a waiting one, as it would replace it in the file.
    void add_latency(LatencyRow row) {
        std::string id = row.command_id;
        m_latency.insert_or_assign(std::move(id), std::move(row));
        if (!m_failing)
            flush();
    }

    void add_drain(std::shared_ptr<JournalDrainTicket> ticket) {
        m_drains.push_back(std::move(ticket));
        flush(); // at once, back-off or not
    }

    // Writes what waits, oldest first, until the database refuses; then tells the drains.
    void flush() {
        bool refused = false;
        while (!m_pending.empty() && !refused) {
            if (auto written = write(m_pending.front()); !written)
                refused = failed(written.error());
            else
                m_pending.pop_front();
        }
        while (!m_latency.empty() && !refused) {
            if (auto written = write_latency(m_latency.begin()->second); !written)
                refused = failed(written.error().text);
            else
                m_latency.erase(m_latency.begin());
        }
        if (!refused && m_failing) {
            m_failing = false;
            m_retry = kFirstRetry;
            log("[order-logger] writing again");
        }
        m_next_try = std::chrono::steady_clock::now() + m_retry;
        if (refused)
            m_retry = std::min(m_retry * 2, kLastRetry);
        tell_drains();
    }

    bool waiting() const { return !m_pending.empty() || !m_latency.empty(); }
    std::chrono::steady_clock::time_point next_try() const { return m_next_try; }

    JournalBacklog backlog() const {
        JournalBacklog left;
        std::set<std::string> seen;
        for (const PendingBatch& batch : m_pending)
            for (const Order& order : batch.orders) {
                std::string id = order.order_id.value_or("?");
                if (seen.insert(id).second)
                    left.order_ids.push_back(std::move(id));
            }
        for (const auto& [command_id, row] : m_latency)
            left.command_ids.push_back(command_id);
        return left;
    }

private:
    // The database refused: warn once until it works again; true (stop for now).
    bool failed(const std::string& error) {
        if (!m_failing) {
            m_failing = true;
            log("[order-logger] write error, kept for retry: {}", error);
            if (m_warn)
                m_warn("Order journal: " + error +
                       " \u2014 orders are kept and written when it works again");
        }
        return true;
    }

    void tell_drains() {
        if (m_drains.empty())
            return;
        JournalBacklog left = backlog();
        for (auto& ticket : m_drains)
            ticket->report(left);
        if (!waiting())
            m_drains.clear();
    }

    Result<StmtPtr*, WriteError> prepared(StmtPtr& slot, const char* sql) {
        if (!slot) {
            sqlite3_stmt* raw = nullptr;
            if (int rc = sqlite3_prepare_v2(m_db.get(), sql, -1, &raw, nullptr); rc != SQLITE_OK)
                return Err(WriteError{db_error(m_db.get()), worth_retrying(rc)});
            slot.reset(raw);
        }
        return &slot;
    }

    // One transaction: all of the batch or, when the database refuses, none of it. The versions
    // it numbers count only once it is committed.
    Status<> write(const PendingBatch& batch) {
        if (auto begun = exec(m_db.get(), "BEGIN IMMEDIATE;"); !begun)
            return begun;
        std::unordered_map<std::string, NumberedVersion> numbered;
        for (const Order& order : batch.orders) {
            std::optional<std::int64_t> version = order.version;
            std::optional<std::string> numbered_id;
            if (!version && order.order_id) {
                auto last = last_version(*order.order_id, numbered);
                if (!last) {
                    if (last.error().retry) {
                        (void)exec(m_db.get(), "ROLLBACK;");
                        return Err(std::move(last.error().text));
                    }
                    log("[order-logger] insert error: {}", last.error().text);
                    continue;
                }
                VersionKey key = version_key(order);
                if (last.value()) {
                    if (!another_version(last.value()->key, key))
                        continue; // this version is written already
                    key = known_key(last.value()->key, std::move(key));
                }
                version = (last.value() ? last.value()->version : 0) + 1;
                numbered[*order.order_id] = NumberedVersion{*version, std::move(key)};
                numbered_id = order.order_id;
            }
            if (auto written = insert(batch, order, version); !written) {
                if (written.error().retry) {
                    (void)exec(m_db.get(), "ROLLBACK;");
                    return Err(std::move(written.error().text));
                }
                log("[order-logger] insert error: {}", written.error().text);
                if (numbered_id)
                    numbered.erase(*numbered_id);
            }
        }
        if (auto committed = exec(m_db.get(), "COMMIT;"); !committed) {
            (void)exec(m_db.get(), "ROLLBACK;");
            return committed;
        }
        for (auto& [id, latest] : numbered)
            m_numbered.insert_or_assign(id, std::move(latest));
        return ok_unit();
    }

    // The order's latest numbered version: this batch's, this run's, or the file's (a restart
    // counts on); none before its first.
    Result<std::optional<NumberedVersion>, WriteError>
    last_version(const std::string& order_id,
                 const std::unordered_map<std::string, NumberedVersion>& numbered) {
        if (auto found = numbered.find(order_id); found != numbered.end())
            return std::optional(found->second);
        if (auto found = m_numbered.find(order_id); found != m_numbered.end())
            return std::optional(found->second);
        auto slot = prepared(m_last_version, kLastVersion);
        if (!slot)
            return Err(std::move(slot.error()));
        sqlite3_stmt* stmt = slot.value()->get();
        sqlite3_reset(stmt);
        sqlite3_bind_text(stmt, 1, order_id.data(), static_cast<int>(order_id.size()),
                          SQLITE_TRANSIENT);
        int rc = sqlite3_step(stmt);
        std::optional<NumberedVersion> last;
        if (rc == SQLITE_ROW) {
            auto real = [stmt](int column) -> OptNumber {
                if (sqlite3_column_type(stmt, column) == SQLITE_NULL)
                    return std::nullopt;
                return sqlite3_column_double(stmt, column);
            };
            NumberedVersion version;
            version.version = sqlite3_column_int64(stmt, 0);
            if (const unsigned char* status = sqlite3_column_text(stmt, 1))
                version.key.status = reinterpret_cast<const char*>(status);
            version.key.filled_quantity = real(2);
            version.key.price = real(3);
            version.key.quantity = real(4);
            last = std::move(version);
            rc = SQLITE_DONE;
        }
        std::string error = rc == SQLITE_DONE ? std::string() : db_error(m_db.get());
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc != SQLITE_DONE)
            return Err(WriteError{std::move(error), worth_retrying(rc)});
        if (last)
            m_numbered.insert_or_assign(order_id, *last);
        return last;
    }

    Status<WriteError> insert(const PendingBatch& batch, const Order& order,
                              const std::optional<std::int64_t>& version) {
        auto slot = prepared(m_insert, kInsert);
        if (!slot)
            return Err(std::move(slot.error()));
        sqlite3_stmt* stmt = slot.value()->get();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);

        const std::string json = order_json(order);
        std::optional<std::int64_t> final_status;
        if (order.final_status)
            final_status = *order.final_status ? 1 : 0;
        const std::string& account_id = batch.account_id;
        const int results[] = {
            sqlite3_bind_text(stmt, 1, account_id.data(), static_cast<int>(account_id.size()),
                              SQLITE_TRANSIENT),
            bind_text(stmt, 2, order.order_id),
            bind_text(stmt, 3, order.order_chain_id),
            bind_int(stmt, 4, version),
            bind_text(stmt, 5, order.instrument),
            bind_text(stmt, 6, order.side),
            bind_text(stmt, 7, order.order_type),
            bind_text(stmt, 8, order.status),
            bind_int(stmt, 9, final_status),
            bind_real(stmt, 10, order.quantity),
            bind_real(stmt, 11, order.limit_price),
            bind_real(stmt, 12, order.average_price),
            bind_real(stmt, 13, order.filled_quantity),
            bind_text(stmt, 14, order.tif),
            bind_text(stmt, 15, order.issue_time),
            bind_text(stmt, 16, order.transaction_time),
            sqlite3_bind_text(stmt, 17, json.data(), static_cast<int>(json.size()),
                              SQLITE_TRANSIENT),
            bind_text(stmt, 18, batch.seen_at),
        };
        return step_once(stmt, results);
    }

    Status<WriteError> write_latency(const LatencyRow& row) {
        auto slot = prepared(m_insert_latency, kInsertLatency);
        if (!slot)
            return Err(std::move(slot.error()));
        sqlite3_stmt* stmt = slot.value()->get();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const int results[] = {
            bind_text(stmt, 1, row.command_id), bind_text(stmt, 2, row.day),
            bind_text(stmt, 3, row.account_id), bind_text(stmt, 4, row.order_id),
            bind_text(stmt, 5, row.symbol),     bind_text(stmt, 6, row.side),
            bind_real(stmt, 7, row.quantity),   bind_int(stmt, 8, row.key_ms),
            bind_int(stmt, 9, row.received_ms), bind_int(stmt, 10, row.sent_ms),
            bind_int(stmt, 11, row.ack_ms),     bind_text(stmt, 12, row.ack_status),
            bind_int(stmt, 13, row.filled_ms),  bind_text(stmt, 14, row.error),
        };
        auto written = step_once(stmt, results);
        if (!written && !written.error().retry) {
            // Refused for itself: trying again would not help.
            log("[order-logger] latency row not written: {}", written.error().text);
            return ok_unit();
        }
        return written;
    }

    template <std::size_t N>
    Status<WriteError> step_once(sqlite3_stmt* stmt, const int (&bound)[N]) {
        for (int rc : bound)
            if (rc != SQLITE_OK) {
                sqlite3_reset(stmt);
                sqlite3_clear_bindings(stmt);
                return Err(WriteError{sqlite3_errstr(rc), worth_retrying(rc)});
            }
        int rc = sqlite3_step(stmt);
        // Reset at once so the statement holds no read transaction between batches.
        std::string error = rc == SQLITE_DONE ? std::string() : db_error(m_db.get());
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        if (rc != SQLITE_DONE)
            return Err(WriteError{std::move(error), worth_retrying(rc)});
        return ok_unit();
    }

    DbPtr m_db;
    StmtPtr m_insert;
    StmtPtr m_insert_latency;
    StmtPtr m_last_version;
    JournalWarning m_warn;
    JournalClock m_clock;
    std::deque<PendingBatch> m_pending;
    std::map<std::string, LatencyRow> m_latency; // by command id
    std::unordered_map<std::string, NumberedVersion> m_numbered;
    std::vector<std::shared_ptr<JournalDrainTicket>> m_drains;
    bool m_failing = false;
    std::chrono::milliseconds m_retry = kFirstRetry;
    std::chrono::steady_clock::time_point m_next_try{};
};

} // namespace

void log_journal_backlog(const JournalBacklog& left) {
    if (left.order_ids.empty() && left.command_ids.empty()) {
        // A drain never answered: the journal was still on what came before it.
        log("[order-logger] not written yet: the journal has not reached the drain");
        return;
    }
    auto list = [](const std::vector<std::string>& ids) {
        std::string text;
        for (const auto& id : ids)
            text += (text.empty() ? "" : ", ") + id;
        return text.empty() ? std::string("none") : text;
    };
    log("[order-logger] not written yet: orders {}; latency rows of commands {}",
        list(left.order_ids), list(left.command_ids));
}

void JournalDrainTicket::report(JournalBacklog left) {
    {
        std::lock_guard lock(m_mutex);
        m_done = left.order_ids.empty() && left.command_ids.empty();
        m_left = std::move(left);
    }
    m_changed.notify_all();
}

std::optional<JournalBacklog> JournalDrainTicket::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    if (m_changed.wait_for(lock, timeout, [&] { return m_done; }))
        return std::nullopt;
    return m_left.value_or(JournalBacklog{});
}

Status<> run_order_journal(const std::filesystem::path& db_path, Receiver<JournalMessage> queue,
                           JournalWarning warn, JournalClock clock) {
    if (auto created = create_private_folder(db_path.parent_path()); !created)
        return Err(fmt::format("Failed to create DB directory: {}", created.error()));
    // SQLite gives the WAL and shared-memory files the database file's mode.
    if (auto made = make_private_file(db_path); !made)
        return Err(fmt::format("Failed to open orders DB: {}", made.error()));

    sqlite3* raw = nullptr;
    int rc =
        sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    DbPtr db(raw);
    if (rc != SQLITE_OK) {
        std::string message = db ? db_error(db.get()) : sqlite3_errstr(rc);
        return Err(fmt::format("Failed to open orders DB: {}", message));
    }
    sqlite3_busy_timeout(db.get(), kBusyMillis);

    // The opening steps wait longer than a write: a reader may be checkpointing.
    auto opening = [&db](const char* sql) {
        Status<> done = exec(db.get(), sql);
        for (int attempt = 0; !done && attempt < 25 && sqlite3_errcode(db.get()) == SQLITE_BUSY;
             ++attempt)
            done = exec(db.get(), sql);
        return done;
    };
    if (auto wal = opening("PRAGMA journal_mode=WAL;"); !wal)
        return Err(fmt::format("Failed to set WAL mode: {}", wal.error()));
    if (auto table = opening(kCreateTable); !table)
        return Err(fmt::format("Failed to create orders table: {}", table.error()));
    if (auto table = opening(kCreateLatencyTable); !table)
        return Err(fmt::format("Failed to create order_latency table: {}", table.error()));

    log("[order-logger] started, db={}", db_path.string());
    Journal journal(std::move(db), std::move(warn), std::move(clock));
    std::shared_ptr<std::promise<void>> finished;
    for (;;) {
        if (journal.waiting() && std::chrono::steady_clock::now() >= journal.next_try())
            journal.flush();
        // While something waits for the database, wake up when its next try is due.
        RecvStatus status = RecvStatus::Value;
        std::optional<JournalMessage> message;
        if (journal.waiting()) {
            auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                journal.next_try() - std::chrono::steady_clock::now());
            message = queue.recv_for(std::max(wait, std::chrono::milliseconds(0)), status);
        } else {
            message = queue.recv();
        }
        if (!message) {
            if (status == RecvStatus::Timeout)
                continue;
            break;
        }
        if (auto* stop = std::get_if<JournalStop>(&*message)) {
            finished = stop->finished;
            break;
        }
        if (auto* latency = std::get_if<JournalLatency>(&*message))
            journal.add_latency(std::move(latency->row));
        else if (auto* drain = std::get_if<JournalDrain>(&*message))
            journal.add_drain(std::move(drain->ticket));
        else
            journal.add(std::move(std::get<JournalBatch>(*message)));
    }
    journal.flush();
    if (journal.waiting()) {
        log("[order-logger] shutting down with orders not written");
        log_journal_backlog(journal.backlog());
    } else {
        log("[order-logger] shutting down");
    }
    if (finished)
        finished->set_value();
    return ok_unit();
}

Sender<JournalMessage> start_order_journal(const std::filesystem::path& db_path,
                                           JournalWarning warn) {
    auto [sender, receiver] = make_channel<JournalMessage>();
    try {
        std::thread([db_path, receiver = std::move(receiver), warn = std::move(warn)]() mutable {
            pthread_setname_np(pthread_self(), "order-logger");
            auto result = run_order_journal(db_path, std::move(receiver), warn);
            if (!result) {
                log("[order-logger] thread error: {}", result.error());
                if (warn)
                    warn("Order journal: " + result.error() + " \u2014 orders are not being saved");
            }
        }).detach();
    } catch (const std::system_error& e) {
        // No thread: the receiver is gone, so later sends are dropped, as after a failed open.
        log("[order-logger] thread error: {}", e.what());
    }
    return sender;
}

} // namespace brisklot
