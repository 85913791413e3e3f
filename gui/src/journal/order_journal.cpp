// The order journal thread: one SQLite connection in WAL mode (so other programs can read while
// it writes) and one prepared INSERT OR REPLACE, every value bound, one transaction per batch.
// A batch the database cannot take now (busy, disk full, I/O error) waits, with those after it,
// and is tried again; an order the database refuses for itself is logged and skipped. The
// journal never stops trading.
#include "order_journal.hpp"

#include "util/c_handle.hpp"
#include "util/debug_log.hpp"
#include "util/private_files.hpp"

#include <chrono>
#include <deque>
#include <memory>
#include <pthread.h>
#include <sqlite3.h>
#include <system_error>
#include <thread>

namespace brisklot {

namespace {

constexpr std::chrono::milliseconds kRetryEvery{1000};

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

constexpr const char* kInsert =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, "
    "side, order_type, status, final_status, quantity, limit_price, average_price, "
    "filled_quantity, tif, issue_time, transaction_time, raw_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17)";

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

class Journal {
public:
    Journal(DbPtr db, JournalWarning warn) : m_db(std::move(db)), m_warn(std::move(warn)) {}

    void add(JournalBatch batch) {
        m_pending_orders += batch.orders.size();
        m_pending.push_back(std::move(batch));
        // Bounded memory while the disk refuses: the oldest orders go first.
        while (m_pending_orders > kMaxPendingOrders && m_pending.size() > 1) {
            log("[order-logger] retry queue full: {} orders of account {} dropped",
                m_pending.front().orders.size(), m_pending.front().account_id);
            m_pending_orders -= m_pending.front().orders.size();
            m_pending.pop_front();
        }
        flush();
    }

    // Writes what waits, oldest first, until the database refuses.
    void flush() {
        while (!m_pending.empty()) {
            if (auto written = write(m_pending.front()); !written) {
                if (!m_failing) {
                    m_failing = true;
                    log("[order-logger] write error, kept for retry: {}", written.error());
                    if (m_warn)
                        m_warn("Order journal: " + written.error() +
                               " \u2014 orders are kept and written when it works again");
                }
                return;
            }
            m_pending_orders -= m_pending.front().orders.size();
            m_pending.pop_front();
            if (m_failing) {
                m_failing = false;
                log("[order-logger] writing again");
            }
        }
    }

    // A measurement, not an order: written once, and only logged when the database refuses it.
    void add_latency(const LatencyRow& row) {
        if (!m_insert_latency) {
            sqlite3_stmt* raw = nullptr;
            if (sqlite3_prepare_v2(m_db.get(), kInsertLatency, -1, &raw, nullptr) != SQLITE_OK) {
                log("[order-logger] latency row not written: {}", db_error(m_db.get()));
                return;
            }
            m_insert_latency.reset(raw);
        }
        sqlite3_stmt* stmt = m_insert_latency.get();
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
        int rc = SQLITE_OK;
        for (int bound : results)
            if (bound != SQLITE_OK && rc == SQLITE_OK)
                rc = bound;
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt);
        if (rc != SQLITE_DONE)
            log("[order-logger] latency row not written: {}", db_error(m_db.get()));
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
    }

    bool waiting() const { return !m_pending.empty(); }
    std::size_t pending_orders() const { return m_pending_orders; }

private:
    static constexpr std::size_t kMaxPendingOrders = 100'000;

    // One transaction: all of the batch or, when the database refuses, none of it.
    Status<> write(const JournalBatch& batch) {
        if (auto begun = exec(m_db.get(), "BEGIN IMMEDIATE;"); !begun)
            return begun;
        for (const Order& order : batch.orders) {
            if (auto written = insert(batch.account_id, order); !written) {
                if (written.error().retry) {
                    (void)exec(m_db.get(), "ROLLBACK;");
                    return Err(std::move(written.error().text));
                }
                log("[order-logger] insert error: {}", written.error().text);
            }
        }
        if (auto committed = exec(m_db.get(), "COMMIT;"); !committed) {
            (void)exec(m_db.get(), "ROLLBACK;");
            return committed;
        }
        return ok_unit();
    }

    Status<WriteError> insert(const std::string& account_id, const Order& order) {
        if (!m_insert) {
            sqlite3_stmt* raw = nullptr;
            if (int rc = sqlite3_prepare_v2(m_db.get(), kInsert, -1, &raw, nullptr);
                rc != SQLITE_OK)
                return Err(WriteError{db_error(m_db.get()), worth_retrying(rc)});
            m_insert.reset(raw);
        }
        sqlite3_stmt* stmt = m_insert.get();
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);

        const std::string json = order_json(order);
        std::optional<std::int64_t> final_status;
        if (order.final_status)
            final_status = *order.final_status ? 1 : 0;
        const int results[] = {
            sqlite3_bind_text(stmt, 1, account_id.data(), static_cast<int>(account_id.size()),
                              SQLITE_TRANSIENT),
            bind_text(stmt, 2, order.order_id),
            bind_text(stmt, 3, order.order_chain_id),
            bind_int(stmt, 4, order.version),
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
        };
        for (int rc : results)
            if (rc != SQLITE_OK)
                return Err(WriteError{sqlite3_errstr(rc), worth_retrying(rc)});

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
    JournalWarning m_warn;
    std::deque<JournalBatch> m_pending;
    std::size_t m_pending_orders = 0;
    bool m_failing = false;
};

} // namespace

Status<> run_order_journal(const std::filesystem::path& db_path, Receiver<JournalMessage> queue,
                           JournalWarning warn) {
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
    sqlite3_busy_timeout(db.get(), 5000);

    if (auto wal = exec(db.get(), "PRAGMA journal_mode=WAL;"); !wal)
        return Err(fmt::format("Failed to set WAL mode: {}", wal.error()));
    if (auto table = exec(db.get(), kCreateTable); !table)
        return Err(fmt::format("Failed to create orders table: {}", table.error()));
    if (auto table = exec(db.get(), kCreateLatencyTable); !table)
        return Err(fmt::format("Failed to create order_latency table: {}", table.error()));

    log("[order-logger] started, db={}", db_path.string());
    Journal journal(std::move(db), std::move(warn));
    std::shared_ptr<std::promise<void>> finished;
    for (;;) {
        // While a batch waits for the database, wake up now and then to try it again.
        RecvStatus status = RecvStatus::Value;
        auto message = journal.waiting() ? queue.recv_for(kRetryEvery, status) : queue.recv();
        if (!message) {
            if (status == RecvStatus::Timeout) {
                journal.flush();
                continue;
            }
            break;
        }
        if (auto* stop = std::get_if<JournalStop>(&*message)) {
            finished = stop->finished;
            break;
        }
        if (auto* latency = std::get_if<JournalLatency>(&*message))
            journal.add_latency(latency->row);
        else
            journal.add(std::move(std::get<JournalBatch>(*message)));
    }
    journal.flush();
    if (journal.waiting())
        log("[order-logger] shutting down with {} orders not written", journal.pending_orders());
    else
        log("[order-logger] shutting down");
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
