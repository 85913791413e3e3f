// The order journal on real SQLite files: column mapping, one row per order version (the
// broker's, or numbered here), a refused order, stopping, opening errors, an outside reader next
// to the writer thread, and the faults a disk can have: a writer holding the lock, a full disk
// (then room again, with a drain meanwhile), a kill mid-batch.
#include "journal/journal_reader.hpp"
#include "journal/order_journal.hpp"
#include "test_support.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>

using namespace brisklot;
using namespace std::chrono_literals;

namespace {

using testing_support::ScratchDir;

using Value = std::variant<std::monostate, std::int64_t, double, std::string>;
using Row = std::vector<Value>;

// A connection of its own, as another program reading the journal would have.
class Reader {
public:
    explicit Reader(const std::filesystem::path& path) {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            ADD_FAILURE() << "cannot open " << path;
        sqlite3_busy_timeout(m_db, 5000);
    }
    ~Reader() { sqlite3_close_v2(m_db); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    void exec(const std::string& sql) {
        char* error = nullptr;
        if (sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
            ADD_FAILURE() << sql << ": " << (error ? error : "?");
        sqlite3_free(error);
    }

    std::vector<Row> rows(const std::string& sql) {
        std::vector<Row> result;
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
            return result;
        }
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            Row row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                switch (sqlite3_column_type(stmt, i)) {
                case SQLITE_NULL:
                    row.emplace_back(std::monostate{});
                    break;
                case SQLITE_INTEGER:
                    row.emplace_back(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
                    break;
                case SQLITE_FLOAT:
                    row.emplace_back(sqlite3_column_double(stmt, i));
                    break;
                default:
                    row.emplace_back(
                        std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, i)),
                                    static_cast<std::size_t>(sqlite3_column_bytes(stmt, i))));
                }
            }
            result.push_back(std::move(row));
        }
        if (rc != SQLITE_DONE)
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(m_db);
        sqlite3_finalize(stmt);
        return result;
    }

    std::int64_t count() {
        auto result = rows("SELECT count(*) FROM orders");
        return result.empty() ? -1 : std::get<std::int64_t>(result[0][0]);
    }

private:
    sqlite3* m_db = nullptr;
};

const Value kNull = std::monostate{};

Order make_order(std::string id, std::optional<std::int64_t> version,
                 std::string status = "WORKING") {
    Order order;
    order.order_id = std::move(id);
    order.version = version;
    order.status = std::move(status);
    return order;
}

Order full_order() {
    Order order;
    order.account = "OWN-ACCOUNT";
    order.order_id = "1001";
    order.order_code = "code";
    order.version = 3;
    order.order_type = "LIMIT";
    order.instrument = "AAPL";
    order.status = "COMPLETED";
    order.final_status = true;
    order.side = "BUY";
    order.tif = "DAY";
    order.issue_time = "2024-01-02T14:30:00Z";
    order.transaction_time = "2024-01-02T14:30:01Z";
    order.order_chain_id = "chain-9";
    order.quantity = 100;
    order.limit_price = 187.25;
    order.average_price = 187.2;
    order.filled_quantity = 100;
    order.remaining_quantity = 0;
    order.time_in_force = "GTC";
    order.legs = std::vector<OrderLeg>{OrderLeg{}};
    return order;
}

// A clock one minute later at each call, from minute `first` of a fixed day on: the journal asks
// it once per batch it sees.
constexpr std::int64_t kDayStart = 1'765'000'000'000;
JournalClock minute_clock(int first = 0) {
    auto calls = std::make_shared<int>(first);
    return [calls] {
        return kDayStart + 60'000 * (*calls)++;
    };
}
Value minute_text(int minute) {
    return journal_time_text(kDayStart + 60'000 * minute);
}

JournalMessage batch(std::string account, std::vector<Order> orders) {
    return JournalBatch{std::move(account), std::move(orders)};
}

// Runs the journal on this thread over messages queued beforehand (ending with a stop, or with
// the queue closed), so each test reads a finished file. Returns the stderr lines it wrote.
struct RunOutcome {
    Status<> status = ok_unit();
    std::string stderr_text;
};

RunOutcome run_journal(const std::filesystem::path& path, std::vector<JournalMessage> messages,
                       bool close_queue = false, JournalClock clock = {}) {
    auto [sender, receiver] = make_channel<JournalMessage>();
    for (auto& message : messages)
        sender.send(std::move(message));
    if (close_queue)
        sender.reset();
    testing::internal::CaptureStderr();
    RunOutcome outcome;
    outcome.status = run_order_journal(path, std::move(receiver), {}, std::move(clock));
    outcome.stderr_text = testing::internal::GetCapturedStderr();
    return outcome;
}

std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

bool journal_thread_alive() {
    for (const auto& name : thread_names())
        if (name == "order-logger")
            return true;
    return false;
}

// Waits (bounded) for a condition that another thread makes true.
template <class Predicate>
bool eventually(Predicate predicate) {
    for (int i = 0; i < 2000; ++i) {
        if (predicate())
            return true;
        std::this_thread::sleep_for(5ms);
    }
    return predicate();
}

} // namespace

TEST(OrderJournal, WritesEveryColumnWithTheBatchAccount) {
    ScratchDir dir;
    auto path = dir / "nested/folder/orders.db";
    Order bare = make_order("1002", std::nullopt, "PLACED");
    bare.account = "SOMEONE-ELSE";
    Order not_final = make_order("1003", 1);
    not_final.final_status = false;
    auto outcome =
        run_journal(path, {batch("ACC-1", {full_order(), bare, not_final}), JournalStop{}});
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_NE(outcome.stderr_text.find("[order-logger] started, db=" + path.string() + "\n"),
              std::string::npos)
        << outcome.stderr_text;
    EXPECT_NE(outcome.stderr_text.find("[order-logger] shutting down\n"), std::string::npos);

    Reader reader(path);
    EXPECT_EQ(reader.rows("PRAGMA journal_mode")[0][0], Value(std::string("wal")));
    auto rows = reader.rows(
        "SELECT account_id, order_id, order_chain_id, version, instrument, side, order_type, "
        "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, "
        "issue_time, transaction_time, raw_json, logged_at FROM orders ORDER BY id");
    ASSERT_EQ(rows.size(), 3u);
    const std::string json = to_json_text(full_order());
    Row expected = {std::string("ACC-1"),
                    std::string("1001"),
                    std::string("chain-9"),
                    std::int64_t{3},
                    std::string("AAPL"),
                    std::string("BUY"),
                    std::string("LIMIT"),
                    std::string("COMPLETED"),
                    std::int64_t{1},
                    100.0,
                    187.25,
                    187.2,
                    100.0,
                    std::string("DAY"),
                    std::string("2024-01-02T14:30:00Z"),
                    std::string("2024-01-02T14:30:01Z"),
                    json};
    rows[0].pop_back(); // logged_at, checked below
    EXPECT_EQ(rows[0], expected);

    Row bare_row = {std::string("ACC-1"),
                    std::string("1002"),
                    kNull,
                    std::int64_t{1}, // numbered by the journal
                    kNull,
                    kNull,
                    kNull,
                    std::string("PLACED"),
                    kNull,
                    kNull,
                    kNull,
                    kNull,
                    kNull,
                    kNull,
                    kNull,
                    kNull,
                    to_json_text(bare)};
    std::string logged_at = std::get<std::string>(rows[1].back());
    rows[1].pop_back();
    EXPECT_EQ(rows[1], bare_row);
    EXPECT_TRUE(std::regex_match(logged_at, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
        << logged_at;
    EXPECT_EQ(rows[2][8], Value(std::int64_t{0}));
}

// A broker's version seen again keeps its row, its id and the time it was first seen, and takes
// the newer values.
TEST(OrderJournal, AVersionSeenAgainKeepsItsRowAndFirstTime) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    auto outcome = run_journal(
        path,
        {batch("A", {make_order("1", 1, "PLACED")}),
         batch("A", {make_order("1", 1, "FILLED"), make_order("1", 2, "FILLED")}), JournalStop{}},
        false, minute_clock());
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    Reader reader(path);
    // The first row is the one first written (its id), with the newer values.
    EXPECT_EQ(reader.rows("SELECT id, order_id, version, status, logged_at FROM orders ORDER BY id"
                          " LIMIT 1"),
              (std::vector<Row>{{std::int64_t{1}, std::string("1"), std::int64_t{1},
                                 std::string("FILLED"), minute_text(0)}}));
    EXPECT_EQ(reader.rows("SELECT order_id, version, status, logged_at FROM orders ORDER BY id"),
              (std::vector<Row>{
                  {std::string("1"), std::int64_t{1}, std::string("FILLED"), minute_text(0)},
                  {std::string("1"), std::int64_t{2}, std::string("FILLED"), minute_text(1)},
              }));
}

// IBKR-like orders carry no version: the journal numbers one per change of status, filled
// quantity, price or quantity, each row with the time its version was first seen, and a restart
// counts on from the file. 30 orders through placements, repeats, partial fills, fills, cancels
// and modifications.
TEST(OrderJournal, OrdersWithoutVersionGetOneRowPerVersion) {
    constexpr int kOrders = 30;
    // What the broker reports in each round: every order, as IBKR repeats its whole list.
    auto round_of = [](int round) {
        std::vector<Order> orders;
        for (int i = 0; i < kOrders; ++i) {
            Order order;
            order.order_id = std::to_string(7000 + i);
            order.instrument = "AAPL";
            order.side = i % 2 ? "SELL" : "BUY";
            order.status = "WORKING";
            order.quantity = 100;
            order.limit_price = 190.0 + i;
            order.filled_quantity = 0;
            const int group = i % 5;
            if (group == 0 && round >= 2) // partly, then wholly filled
                order.filled_quantity = round >= 3 ? 100 : 40;
            if (group == 0 && round >= 3)
                order.status = "COMPLETED";
            if (group == 0 && round >= 4)
                order.average_price = 190.5; // refined later: not a new version
            if (group == 1 && round >= 3)
                order.status = "CANCELED";
            if (group == 2 && round >= 2)
                order.limit_price = 180.0 + i; // modified price
            if (group == 3 && round >= 4)
                order.quantity = 50; // modified size
            // Repeats as open-order messages, which leave the filled quantity out.
            if ((round == 1 || round == 5) && i % 2 == 0)
                order.filled_quantity = std::nullopt;
            orders.push_back(std::move(order));
        }
        return orders;
    };
    // Round → (order index → version first seen that round).
    auto expected = [&](int rounds) {
        std::map<std::string, std::vector<std::pair<std::int64_t, int>>> versions;
        std::map<std::string, std::tuple<OptText, OptNumber, OptNumber, OptNumber>> last;
        for (int round = 0; round < rounds; ++round)
            for (const Order& order : round_of(round)) {
                // A filled quantity left out is the one known before (none yet: nothing).
                OptNumber filled = order.filled_quantity;
                if (!filled)
                    filled = last.contains(*order.order_id) ? std::get<1>(last[*order.order_id])
                                                            : OptNumber(0);
                auto key = std::tuple(order.status, filled, order.limit_price, order.quantity);
                auto& seen = versions[*order.order_id];
                if (seen.empty() || last[*order.order_id] != key) {
                    seen.emplace_back(static_cast<std::int64_t>(seen.size() + 1), round);
                    last[*order.order_id] = key;
                }
            }
        std::vector<Row> rows;
        for (const auto& [id, list] : versions)
            for (const auto& [version, round] : list)
                rows.push_back(Row{id, version, minute_text(round)});
        return rows;
    };
    constexpr const char* kRows =
        "SELECT order_id, version, logged_at FROM orders ORDER BY order_id, version";

    ScratchDir dir;
    auto path = dir / "orders.db";
    // The first process sees rounds 0 to 2 (round 1 repeats round 0)...
    std::vector<JournalMessage> first;
    for (int round = 0; round <= 2; ++round)
        first.push_back(batch("U1", round_of(round)));
    first.push_back(JournalStop{});
    ASSERT_TRUE(run_journal(path, std::move(first), false, minute_clock(0)).status);
    EXPECT_EQ(Reader(path).rows(kRows), expected(3));

    // ...and the next one rounds 2 to 5 (round 2 again, round 5 repeats round 4).
    std::vector<JournalMessage> second;
    for (int round = 2; round <= 5; ++round)
        second.push_back(batch("U1", round_of(round)));
    second.push_back(JournalStop{});
    ASSERT_TRUE(run_journal(path, std::move(second), false, minute_clock(2)).status);
    auto rows = Reader(path).rows(kRows);
    EXPECT_EQ(rows, expected(6));
    // Placed, partly filled, filled / placed, cancelled / placed, modified / placed, resized /
    // placed only.
    EXPECT_EQ(rows.size(), std::size_t{6 * 3 + 6 * 2 + 6 * 2 + 6 * 2 + 6 * 1});
}

TEST(OrderJournal, AnOrderTheDatabaseRefusesIsSkippedAlone) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    {
        // The journal keeps an existing table; a trigger refuses one order id.
        Reader setup(path);
        setup.exec("CREATE TABLE orders (id INTEGER PRIMARY KEY AUTOINCREMENT, logged_at TEXT NOT "
                   "NULL DEFAULT (datetime('now')), account_id TEXT, order_id TEXT, "
                   "order_chain_id TEXT, version INTEGER, instrument TEXT, side TEXT, order_type "
                   "TEXT, status TEXT, final_status INTEGER, quantity REAL, limit_price REAL, "
                   "average_price REAL, filled_quantity REAL, tif TEXT, issue_time TEXT, "
                   "transaction_time TEXT, raw_json TEXT, UNIQUE(order_id, version))");
        setup.exec("CREATE TRIGGER refuse BEFORE INSERT ON orders WHEN NEW.order_id = 'BAD' "
                   "BEGIN SELECT RAISE(ABORT, 'order BAD refused'); END");
    }
    auto outcome = run_journal(
        path, {batch("A", {make_order("first", 1), make_order("BAD", 1), make_order("third", 1)}),
               batch("A", {make_order("next", 1)}), JournalStop{}});
    ASSERT_TRUE(outcome.status) << outcome.status.error();
    EXPECT_NE(outcome.stderr_text.find("[order-logger] insert error: order BAD refused\n"),
              std::string::npos)
        << outcome.stderr_text;
    Reader reader(path);
    auto rows = reader.rows("SELECT order_id FROM orders ORDER BY id");
    EXPECT_EQ(rows, (std::vector<Row>{
                        {std::string("first")}, {std::string("third")}, {std::string("next")}}));
}

TEST(OrderJournal, EndsAtStopOrWhenTheQueueCloses) {
    ScratchDir dir;
    auto stopped = dir / "stopped.db";
    auto outcome =
        run_journal(stopped, {batch("A", {make_order("1", 1)}), batch("A", {make_order("2", 1)}),
                              JournalStop{}, batch("A", {make_order("after-stop", 1)})});
    ASSERT_TRUE(outcome.status);
    EXPECT_EQ(Reader(stopped).count(), 2);

    auto closed = dir / "closed.db";
    outcome = run_journal(closed, {batch("", {make_order("1", 1)}), batch("A", {})}, true);
    ASSERT_TRUE(outcome.status);
    EXPECT_NE(outcome.stderr_text.find("[order-logger] shutting down"), std::string::npos);
    Reader reader(closed);
    // An empty account id is stored as the empty text, not as NULL.
    EXPECT_EQ(reader.rows("SELECT account_id FROM orders"), (std::vector<Row>{{std::string()}}));
}

TEST(OrderJournal, OpeningErrors) {
    ScratchDir dir;
    std::ofstream(dir / "plain-file") << "x";
    auto folder = run_journal(dir / "plain-file/sub/orders.db", {JournalStop{}});
    ASSERT_FALSE(folder.status);
    EXPECT_EQ(folder.status.error().rfind("Failed to create DB directory: ", 0), 0u)
        << folder.status.error();

    std::filesystem::create_directories(dir / "a-folder.db");
    auto open = run_journal(dir / "a-folder.db", {JournalStop{}});
    ASSERT_FALSE(open.status);
    EXPECT_EQ(open.status.error().rfind("Failed to open orders DB: ", 0), 0u)
        << open.status.error();

    std::ofstream(dir / "garbage.db") << std::string(4096, 'g');
    auto wal = run_journal(dir / "garbage.db", {JournalStop{}});
    ASSERT_FALSE(wal.status);
    EXPECT_EQ(wal.status.error(), "Failed to set WAL mode: file is not a database");

    auto taken = dir / "taken.db";
    Reader(taken).exec("CREATE TABLE t(x); CREATE INDEX orders ON t(x);");
    auto table = run_journal(taken, {JournalStop{}});
    ASSERT_FALSE(table.status);
    EXPECT_EQ(table.status.error().rfind("Failed to create orders table: ", 0), 0u)
        << table.status.error();
    // Nothing is announced when opening fails.
    EXPECT_EQ(table.stderr_text.find("started"), std::string::npos);
}

TEST(OrderJournal, FolderAndFilesAreTheUsersAlone) {
    ScratchDir dir;
    auto mode = [](const std::filesystem::path& p) {
        struct stat info {};
        EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
        return info.st_mode & 0777;
    };
    auto fresh = dir / "made/here/orders.db";
    ASSERT_TRUE(run_journal(fresh, {batch("ACC-1", {full_order()}), JournalStop{}}).status);
    EXPECT_EQ(mode(dir / "made"), 0700u);
    EXPECT_EQ(mode(fresh.parent_path()), 0700u);
    EXPECT_EQ(mode(fresh), 0600u);
    {
        // Any connection's WAL file takes the database's mode.
        Reader reader(fresh);
        reader.exec("BEGIN IMMEDIATE; DELETE FROM orders; COMMIT;");
        EXPECT_EQ(mode(fresh.string() + "-wal"), 0600u);
    }

    // A journal left readable by everyone is closed to them on the next start.
    auto old = dir / "old.db";
    Reader(old).exec("CREATE TABLE t(x);");
    ASSERT_EQ(::chmod(old.c_str(), 0644), 0);
    ASSERT_TRUE(run_journal(old, {JournalStop{}}).status);
    EXPECT_EQ(mode(old), 0600u);
}

TEST(OrderJournal, ThreadWritesWhileAnOutsideReaderReads) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    testing::internal::CaptureStderr();
    auto sender = start_order_journal(path);
    ASSERT_TRUE(sender.send(batch("A", {make_order("1", 1), make_order("2", 1)})));

    // The outside reader waits for the table, then holds a read snapshot open.
    Reader reader(path);
    Reader observer(path);
    ASSERT_TRUE(eventually([&] {
        return observer.rows("SELECT count(*) FROM sqlite_master WHERE name = 'orders'")[0][0] ==
                   Value(std::int64_t{1}) &&
               observer.count() == 2;
    }));
    EXPECT_TRUE(journal_thread_alive());
    reader.exec("BEGIN");
    EXPECT_EQ(reader.count(), 2);

    // The journal keeps writing while that snapshot is open.
    ASSERT_TRUE(sender.send(batch("A", {make_order("3", 1)})));
    ASSERT_TRUE(eventually([&] { return observer.count() == 3; }));
    EXPECT_EQ(reader.count(), 2);
    reader.exec("COMMIT");
    EXPECT_EQ(reader.count(), 3);

    ASSERT_TRUE(sender.send(JournalStop{}));
    EXPECT_TRUE(eventually([&] { return !journal_thread_alive(); }));
    // Once the thread has gone its queue is closed: later sends are dropped.
    EXPECT_FALSE(sender.send(batch("A", {make_order("4", 1)})));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("insert error"), std::string::npos) << log;
    EXPECT_NE(log.find("[order-logger] shutting down"), std::string::npos) << log;
}

TEST(OrderJournal, ThreadReportsOpeningErrors) {
    ScratchDir dir;
    std::ofstream(dir / "plain-file") << "x";
    testing::internal::CaptureStderr();
    auto [warn, warnings] = make_channel<std::string>();
    auto sender = start_order_journal(dir / "plain-file/orders.db",
                                      [warn](const std::string& w) { warn.send(w); });
    // The queue closes when the journal returns; the thread ends right after its last line.
    ASSERT_TRUE(eventually([&] { return !sender.send(JournalStop{}); }));
    ASSERT_TRUE(eventually([&] { return !journal_thread_alive(); }));
    std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[order-logger] thread error: Failed to create DB directory: "),
              std::string::npos)
        << log;
    RecvStatus status;
    auto warning = warnings.recv_for(5s, status);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->rfind("Order journal: Failed to create DB directory: ", 0), 0u) << *warning;
}

// Another program writing to the file holds its lock past the busy wait: the batch waits, the
// trader is warned once, and every order is written once the lock is free.
TEST(OrderJournal, ABusyDatabaseIsWaitedForNotDropped) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    ASSERT_TRUE(run_journal(path, {JournalStop{}}).status);
    Reader holder(path);
    holder.exec("BEGIN IMMEDIATE;");

    auto [warn, warnings] = make_channel<std::string>();
    auto [sender, receiver] = make_channel<JournalMessage>();
    std::thread journal([&path, warn = warn, receiver = std::move(receiver)]() mutable {
        (void)run_order_journal(path, std::move(receiver),
                                [warn](const std::string& w) { warn.send(w); });
    });
    sender.send(batch("A", {make_order("1", 1), make_order("2", 1)}));
    sender.send(batch("A", {make_order("3", 1)}));
    RecvStatus status;
    auto warning = warnings.recv_for(30s, status);
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->rfind("Order journal: database is locked", 0), 0u) << *warning;
    holder.exec("COMMIT;");

    auto finished = std::make_shared<std::promise<void>>();
    auto done = finished->get_future();
    sender.send(JournalStop{finished});
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
    journal.join();
    EXPECT_EQ(Reader(path).count(), 3);
    EXPECT_FALSE(warnings.try_recv()) << "warned once only";
}

// Runs `child` in a forked process and returns its exit status (the journal's own threads are
// not forked: the child runs the journal on its only thread).
template <class Child>
int in_child(Child child) {
    pid_t pid = ::fork();
    if (pid == 0) {
        child();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

std::vector<Order> orders_named(const std::string& prefix, int count) {
    std::vector<Order> orders;
    for (int i = 0; i < count; ++i) {
        Order order = full_order();
        order.order_id = prefix + std::to_string(i);
        orders.push_back(std::move(order));
    }
    return orders;
}

TEST(OrderJournal, AFullDiskWarnsAndKeepsTheFileSound) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    ASSERT_TRUE(run_journal(path, {batch("A", orders_named("before-", 10)), JournalStop{}}).status);
    auto warning_file = dir / "warning.txt";
    int status = in_child([&] {
        // The file may grow a little more, then the disk is "full".
        struct rlimit limit {
            256 * 1024, 256 * 1024
        };
        ::setrlimit(RLIMIT_FSIZE, &limit);
        ::signal(SIGXFSZ, SIG_IGN);
        auto [sender, receiver] = make_channel<JournalMessage>();
        sender.send(batch("A", orders_named("big-", 2000)));
        sender.send(JournalStop{});
        std::string warning;
        (void)run_order_journal(path, std::move(receiver),
                                [&](const std::string& w) { warning = w; });
        std::ofstream(warning_file) << warning;
    });
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(warning_file);
    std::string warning((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(warning.rfind("Order journal: ", 0), 0u) << warning;
    Reader reader(path);
    EXPECT_EQ(reader.rows("PRAGMA integrity_check"), (std::vector<Row>{{std::string("ok")}}));
    // None of the refused batch, all of what came before.
    EXPECT_EQ(reader.count(), 10);
}

// A disk that fills up and then has room again: a drain meanwhile names what waits, and once there
// is room every version and the latency row are written exactly once. In a child process, whose
// file size limit plays the full disk.
TEST(OrderJournal, AFullDiskThenRoomWritesEveryVersionOnce) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    ASSERT_TRUE(run_journal(path, {JournalStop{}}).status);
    auto result_file = dir / "result.txt";
    constexpr int kCount = 1000;
    int status = in_child([&] {
        std::ofstream result(result_file);
        struct rlimit full {
            256 * 1024, RLIM_INFINITY
        };
        ::setrlimit(RLIMIT_FSIZE, &full);
        ::signal(SIGXFSZ, SIG_IGN);
        auto [sender, receiver] = make_channel<JournalMessage>();
        std::thread journal([&path, receiver = std::move(receiver)]() mutable {
            (void)run_order_journal(path, std::move(receiver));
        });
        auto orders = orders_named("big-", kCount);
        for (Order& order : orders)
            order.version = std::nullopt;
        sender.send(batch("A", orders));
        LatencyRow latency;
        latency.command_id = "cmd-1";
        latency.symbol = "AAPL";
        sender.send(JournalLatency{latency});
        orders[0].status = "CANCELED"; // a second version of one order, waiting behind
        sender.send(batch("A", orders));

        auto ticket = std::make_shared<JournalDrainTicket>();
        sender.send(JournalDrain{ticket});
        std::optional<JournalBacklog> left;
        (void)eventually([&] {
            left = ticket->wait_for(10ms);
            return left && !left->order_ids.empty();
        });
        result << (left ? left->order_ids.size() : 0) << " "
               << (left && !left->order_ids.empty() ? left->order_ids.front() : "-") << " "
               << (left && !left->command_ids.empty() ? left->command_ids.front() : "-") << "\n";

        struct rlimit room {
            RLIM_INFINITY, RLIM_INFINITY
        };
        ::setrlimit(RLIMIT_FSIZE, &room);
        auto again = std::make_shared<JournalDrainTicket>();
        sender.send(JournalDrain{again});
        result << (again->wait_for(60s) ? "left" : "written") << "\n";
        sender.send(JournalStop{});
        journal.join();
    });
    ASSERT_TRUE(WIFEXITED(status));
    std::ifstream in(result_file);
    std::size_t waiting = 0;
    std::string first_id, command, drained;
    in >> waiting >> first_id >> command >> drained;
    EXPECT_EQ(waiting, std::size_t{kCount});
    EXPECT_EQ(first_id, "big-0");
    EXPECT_EQ(command, "cmd-1");
    EXPECT_EQ(drained, "written");

    Reader reader(path);
    EXPECT_EQ(reader.rows("PRAGMA integrity_check"), (std::vector<Row>{{std::string("ok")}}));
    EXPECT_EQ(reader.count(), kCount + 1);
    EXPECT_EQ(reader.rows("SELECT count(DISTINCT order_id || '/' || version) FROM orders"),
              (std::vector<Row>{{std::int64_t{kCount + 1}}}));
    EXPECT_EQ(reader.rows("SELECT version, status FROM orders WHERE order_id = 'big-0' ORDER BY "
                          "version"),
              (std::vector<Row>{{std::int64_t{1}, std::string("COMPLETED")},
                                {std::int64_t{2}, std::string("CANCELED")}}));
    EXPECT_EQ(reader.rows("SELECT command_id FROM order_latency"),
              (std::vector<Row>{{std::string("cmd-1")}}));
}

TEST(OrderJournal, AKillMidBatchLeavesWholeBatchesInOrder) {
    ScratchDir dir;
    auto path = dir / "orders.db";
    ASSERT_TRUE(run_journal(path, {JournalStop{}}).status);
    constexpr int kBatch = 200;
    pid_t pid = ::fork();
    if (pid == 0) {
        // The sender stays: the journal writes and then waits until the kill.
        auto [sender, receiver] = make_channel<JournalMessage>();
        for (int b = 0; b < 100; ++b)
            sender.send(batch("A", orders_named("b" + std::to_string(b) + "-", kBatch)));
        (void)run_order_journal(path, std::move(receiver));
        ::_exit(0);
    }
    // Killed once some batches are in.
    ASSERT_TRUE(eventually([&] { return Reader(path).count() >= 2 * kBatch; }));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    Reader reader(path);
    EXPECT_EQ(reader.rows("PRAGMA integrity_check"), (std::vector<Row>{{std::string("ok")}}));
    auto rows = reader.rows("SELECT order_id FROM orders ORDER BY id");
    ASSERT_EQ(rows.size() % kBatch, 0u) << rows.size();
    for (std::size_t i = 0; i < rows.size(); ++i)
        ASSERT_EQ(std::get<std::string>(rows[i][0]),
                  "b" + std::to_string(i / kBatch) + "-" + std::to_string(i % kBatch));
}
