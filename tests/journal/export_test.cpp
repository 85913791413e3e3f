// The day's export: a journal written by the real journal thread over a scripted day (rows
// before and after the New York day, two versions of an order, two accounts), then
// `brisklot-gui --export DAY` run on it, its CSV files checked against the journal's rows.
#include "child_process.hpp"
#include "journal/day_export.hpp"
#include "journal/order_journal.hpp"
#include "test_support.hpp"

#include <fmt/format.h>
#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sstream>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;
using ::testing::HasSubstr;

namespace {

// Builds a one-leg limit order for the journal. The sign of `filled` carries the direction: a sale
// passes a negative number, kept in filled_quantity, while quantity takes its absolute value, so a
// WORKING order given 0 has quantity 0 too. Every order gets the same transaction_time, so only
// logged_at can decide which day a row belongs to.
Order fill(std::string id, int version, std::string symbol, std::string side, std::string effect,
           double filled, OptNumber avg, std::string status = "FILLED") {
    Order o;
    o.order_id = id;
    o.order_chain_id = id;
    o.version = version;
    o.instrument = symbol;
    o.side = side;
    o.order_type = "LIMIT";
    o.status = status;
    o.quantity = std::abs(filled);
    o.filled_quantity = filled;
    o.average_price = avg;
    o.transaction_time = "2026-12-15T15:00:00Z";
    // The leg repeats the symbol and carries the opening or closing effect; its other fields stay
    // empty.
    o.legs = std::vector<OrderLeg>{OrderLeg{symbol, effect, {}, {}, {}, {}, {}, {}}};
    return o;
}

// Runs one statement on the journal. A failure is recorded without ending the test, so the checks
// that follow still run.
void exec(sqlite3* db, const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK)
        ADD_FAILURE() << sql << ": " << (error ? error : "?");
    // SQLite allocates the message, so it must be given back here; on success it is still null,
    // which sqlite3_free accepts.
    sqlite3_free(error);
}

// The day's rows as the journal holds them, each as the CSV line the export must write.
std::vector<std::string> journal_lines(const std::filesystem::path& db_path,
                                       const std::string& from, const std::string& to) {
    sqlite3* db = nullptr;
    // Read-only, so that computing the expected lines can't create the database or change its
    // rows.
    sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    std::string columns;
    // The query takes its columns and their order from the journal's own list; the test spells out
    // the header separately, so a change to that list is still noticed.
    for (auto c : kJournalColumns)
        columns += fmt::format("{}{}", columns.empty() ? "" : ", ", c);
    // The range includes `from` and excludes `to`. Times are stored as 'YYYY-MM-DD HH:MM:SS', so
    // comparing them as text also orders them by time. Sorting by id gives the order of writing.
    std::string sql = fmt::format(
        "SELECT {} FROM orders WHERE logged_at >= '{}' AND logged_at < '{}' ORDER BY id", columns,
        from, to);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::string> lines;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << sqlite3_errmsg(db);
    } else {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            std::string line;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                auto* text = sqlite3_column_text(stmt, i);
                // Each value is read as SQLite's text for it, so a REAL 100 becomes 100.0. NULL
                // gives an empty cell, and the first column gets no comma before it.
                line += fmt::format("{}{}", i ? "," : "",
                                    text ? csv_field(reinterpret_cast<const char*>(text)) : "");
            }
            lines.push_back(line);
        }
    }
    // The statement goes before its connection; after a failed prepare it is null, which finalize
    // accepts.
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    return lines;
}

// Splits at every line feed, even one inside a quoted cell, so it suits only files whose cells
// hold no line breaks; parse_csv handles the others.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        // Binary reading keeps the carriage return of a CRLF ending, so it is dropped here, one
        // per line.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// What one run of the program left behind: its exit code, its output lines and its error text. A
// code of -1 means no exit status was obtained.
struct ExportRun {
    int code = -1;
    std::vector<std::string> out;
    std::string err;
};

// Runs the export as a child process and collects its results. APPDATA points it at the scratch
// folder, where the tests put the journal under brisklot/orders.db. The arguments are taken by
// value because the program and its flag are inserted in front of them.
ExportRun run_export(const ScratchDir& appdata, std::vector<std::string> args) {
    args.insert(args.begin(), {BRISKLOT_GUI_EXE, "--export"});
    ChildProcess child(args, {{"APPDATA", appdata.path().string()}});
    ExportRun run;
    // Each line may take up to 20 seconds; the loop ends at the first read that gives none.
    while (auto line = child.read_line(std::chrono::seconds(20)))
        run.out.push_back(*line);
    run.err = child.read_all_stderr();
    // With no exit status the code becomes -1, which matches neither the 0 nor the 1 that the
    // tests expect.
    run.code = child.wait().value_or(-1);
    return run;
}

TEST(DayExport, WritesTheNewYorkDaysOrderVersionsAndFifoPnl) {
    ScratchDir appdata;
    ScratchDir out;
    auto db_path = appdata / "brisklot/orders.db";
    {
        // All messages are queued before the journal runs on this same thread, so it works through
        // them, ends at the stop and leaves a finished file.
        auto [sender, receiver] = make_channel<JournalMessage>();
        // Each row would disturb the P&L if wrongly counted. Were "before" included, FIFO would
        // match the 60 sold at 11 with its lot bought at 50, giving 60 × (11 − 50) = −2340 instead
        // of 60. Version 1 of o1 has no fill or price, so only version 2 can supply the lot.
        sender.send(JournalBatch{"A1",
                                 {fill("before", 1, "AAPL", "BUY", "OPENING", 100, 50.0),
                                  fill("o1", 1, "AAPL", "BUY", "OPENING", 0, {}, "WORKING"),
                                  fill("o1", 2, "AAPL", "BUY", "OPENING", 100, 10.0),
                                  fill("c1", 1, "AAPL", "SELL", "CLOSING", -60, 11.0),
                                  fill("s1", 1, "MSFT", "SELL", "OPENING", -10, 400.0),
                                  fill("s2", 1, "MSFT", "BUY", "CLOSING", 10, 390.0),
                                  fill("after", 1, "AAPL", "SELL", "CLOSING", -40, 12.0)}});
        // The second account trades the same symbol, so lots must be matched per account: B2 earns
        // 5 × (21 − 20) = 5.00 from its own purchase.
        sender.send(JournalBatch{"B2",
                                 {fill("o9", 1, "AAPL", "BUY", "OPENING", 5, 20.0),
                                  fill("c9", 1, "AAPL", "SELL", "CLOSING", -5, 21.0)}});
        sender.send(JournalStop{});
        ASSERT_TRUE(run_order_journal(db_path, std::move(receiver)).ok());
    }
    {
        // New York's 15 December runs from 05:00 UTC that day to 05:00 UTC the next.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
        // The journal stamped the rows with the time of this run, so they are moved to the
        // scripted day. This update touches every row and must come first, or it would overwrite
        // the four boundary times set below.
        exec(db, "UPDATE orders SET logged_at = '2026-12-15 14:30:00'");
        // One second before the day starts, so left out; o1 sits exactly on the start and is kept.
        exec(db, "UPDATE orders SET logged_at = '2026-12-15 04:59:59' WHERE order_id = 'before'");
        exec(db, "UPDATE orders SET logged_at = '2026-12-15 05:00:00' WHERE order_id = 'o1'");
        // The last second of the day, still kept; "after" sits exactly on the end, which already
        // belongs to the next day.
        exec(db, "UPDATE orders SET logged_at = '2026-12-16 04:59:59' WHERE order_id = 'c9'");
        exec(db, "UPDATE orders SET logged_at = '2026-12-16 05:00:00' WHERE order_id = 'after'");
        sqlite3_close(db);
    }

    ExportRun run = run_export(appdata, {"2026-12-15", "--out", out.path().string()});
    ASSERT_EQ(run.code, 0) << run.err;
    auto orders_path = out / "brisklot-orders-2026-12-15.csv";
    auto pnl_path = out / "brisklot-pnl-2026-12-15.csv";
    // The program prints the two paths it wrote, orders first, and nothing else.
    EXPECT_EQ(run.out, (std::vector<std::string>{orders_path.string(), pnl_path.string()}));

    auto orders = file_lines(orders_path);
    ASSERT_FALSE(orders.empty());
    EXPECT_EQ(orders[0], "id,logged_at,account_id,order_id,order_chain_id,version,instrument,side,"
                         "order_type,status,final_status,quantity,limit_price,average_price,"
                         "filled_quantity,tif,issue_time,transaction_time");
    // The header has been checked on its own, so only the data rows are compared with the journal.
    std::vector<std::string> body(orders.begin() + 1, orders.end());
    auto want = journal_lines(db_path, "2026-12-15 05:00:00", "2026-12-16 05:00:00");
    EXPECT_EQ(want.size(), 7u); // both versions of o1, neither the row before nor after
    EXPECT_EQ(body, want);

    // AAPL of A1: 60 × (11 − 10) from the latest version of o1; MSFT: a short covered 10 lower.
    EXPECT_EQ(file_lines(pnl_path), (std::vector<std::string>{
                                        "account_id,symbol,trades,realized_pnl",
                                        "A1,AAPL,2,60.00",
                                        "A1,MSFT,2,100.00",
                                        "B2,AAPL,2,5.00",
                                    }));
}

// RFC 4180 cells of a whole file, row by row.
std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    // Starting with one row of one empty cell means there is a current cell to append to from the
    // first character.
    std::vector<std::vector<std::string>> rows(1, std::vector<std::string>(1));
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // Fetched anew for each character, because adding a cell or row can move the earlier ones
        // in memory.
        std::string& cell = rows.back().back();
        if (quoted) {
            // Inside quotes a doubled quote stands for one: the second is added and skipped, so
            // "a""b" in the file reads as a"b.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"')
                cell += text[++i];
            else if (c == '"')
                quoted = false;
            else
                cell += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            rows.back().emplace_back();
        } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            // Outside quotes only CR followed by LF ends a row; either one alone is kept as cell
            // text, so a file with bare line feeds would not split into rows.
            ++i;
            rows.emplace_back(1);
        } else {
            cell += c;
        }
    }
    // The final CRLF has opened one more, empty row. A text without that ending would lose its
    // last real row here.
    rows.pop_back(); // after the last line break
    return rows;
}

// Symbols and ids chosen to run as formulas: each reaches the files as text (a leading quote),
// the P&L stays a number, and the files are the trader's alone, written past a planted link.
TEST(DayExport, HostileTextsStayTextInPrivateFiles) {
    ScratchDir appdata;
    ScratchDir out;
    // Each order id and the cell a spreadsheet must read.
    const std::vector<std::pair<std::string, std::string>> hostile = {
        {"=1+2", "'=1+2"},         {"@SUM(1)", "'@SUM(1)"}, {"+1", "'+1"},
        {"-1+2", "'-1+2"},         {"\tx", "'\tx"},         {"\ry", "'\ry"},
        {"a,b\"c\nd", "a,b\"c\nd"}};
    // It holds quotes as well as a leading equals sign, so the cell needs both the text mark and
    // CSV quoting.
    const std::string symbol = "=HYPERLINK(\"x\")";
    {
        auto [sender, receiver] = make_channel<JournalMessage>();
        std::vector<Order> orders = {fill("open", 1, symbol, "BUY", "OPENING", 100, 10.0),
                                     fill("close", 1, symbol, "SELL", "CLOSING", -100, 7.1)};
        // These orders have nothing filled, so they appear in the orders file but add no row to
        // the P&L.
        for (const auto& [id, cell] : hostile)
            orders.push_back(fill(id, 1, "MSFT", "BUY", "OPENING", 0, {}, "WORKING"));
        sender.send(JournalBatch{"A1", orders});
        sender.send(JournalStop{});
        ASSERT_TRUE(run_order_journal(appdata / "brisklot/orders.db", std::move(receiver)).ok());
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((appdata / "brisklot/orders.db").c_str(), &db), SQLITE_OK);
        // 14:30 UTC is 09:30 in New York, well inside the day, so every row is exported.
        exec(db, "UPDATE orders SET logged_at = '2026-12-15 14:30:00'");
        sqlite3_close(db);
    }
    const std::string day = "2026-12-15";
    auto orders_path = out / ("brisklot-orders-" + day + ".csv");
    auto pnl_path = out / ("brisklot-pnl-" + day + ".csv");
    auto victim = out / "victim.txt";
    write_file(victim, "keep");
    // The link stands where the orders file will go. Writing through it would change victim.txt,
    // so the export has to put a file of its own in its place.
    std::filesystem::create_symlink(victim, orders_path);

    ExportRun run = run_export(appdata, {day, "--out", out.path().string()});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_file(victim), "keep");
    for (const auto& path : {orders_path, pnl_path}) {
        // This check is needed because status() below follows links and would report the target's
        // permissions instead.
        EXPECT_FALSE(std::filesystem::is_symlink(path)) << path;
        EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << path;
    }

    // 100 × (7.1 − 10) = −290.00. The symbol gets a leading quote, while the negative amount has
    // none and stays a number.
    EXPECT_EQ(
        parse_csv(read_file(pnl_path)),
        (std::vector<std::vector<std::string>>{{"account_id", "symbol", "trades", "realized_pnl"},
                                               {"A1", "'" + symbol, "2", "-290.00"}}));
    auto rows = parse_csv(read_file(orders_path));
    // One header, the two fills and one row for each hostile id. A line break inside an id must
    // not add a row.
    ASSERT_EQ(rows.size(), 1 + 2 + hostile.size());
    const auto& header = rows[0];
    // Finds a column by its header name. An unknown name gives header.size(), one past the last
    // cell, so only names present in the header may be asked for.
    auto column = [&](std::string_view name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) -
                                        header.begin());
    };
    std::vector<std::string> ids;
    for (std::size_t r = 1; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), header.size()) << r;
        ids.push_back(rows[r][column("order_id")]);
        EXPECT_EQ(rows[r][column("quantity")].find('\''), std::string::npos);
        // Rows keep the journal's order, so the first two are the opening and closing fills. The
        // sale's −100.0 must stay a plain number despite its minus sign.
        if (r <= 2) {
            EXPECT_EQ(rows[r][column("instrument")], "'" + symbol);
            EXPECT_EQ(rows[r][column("filled_quantity")], r == 1 ? "100.0" : "-100.0");
        }
    }
    std::vector<std::string> expected_ids = {"open", "close"};
    for (const auto& [id, cell] : hostile)
        expected_ids.push_back(cell);
    EXPECT_EQ(ids, expected_ids);
}

TEST(DayExport, RefusesABadDayOrFolderAndWritesNothing) {
    ScratchDir appdata;
    ScratchDir out;
    // In turn: a well-formed date that doesn't exist, another date format, and a valid day with a
    // character after it.
    for (const char* day : {"2026-02-30", "15.12.2026", "2026-12-15x"}) {
        ExportRun run = run_export(appdata, {day, "--out", out.path().string()});
        EXPECT_EQ(run.code, 1) << day;
        EXPECT_THAT(run.err, HasSubstr(fmt::format("Invalid day '{}': expected YYYY-MM-DD", day)));
    }
    ExportRun missing = run_export(appdata, {"2026-12-15", "--out", (out / "nowhere").string()});
    EXPECT_EQ(missing.code, 1);
    EXPECT_THAT(missing.err, HasSubstr("No such folder"));
    // Checked before the next run, which succeeds and writes its files into this same folder.
    EXPECT_TRUE(std::filesystem::is_empty(out.path()));

    // No journal yet: an empty day, headers only.
    ExportRun empty = run_export(appdata, {"2026-12-15", "--out", out.path().string()});
    ASSERT_EQ(empty.code, 0) << empty.err;
    EXPECT_EQ(file_lines(out / "brisklot-pnl-2026-12-15.csv"),
              (std::vector<std::string>{"account_id,symbol,trades,realized_pnl"}));
    EXPECT_EQ(file_lines(out / "brisklot-orders-2026-12-15.csv").size(), 1u);
}

TEST(DayExport, NewYorkDaysFollowTheClockChanges) {
    // Length of a New York day in hours, or -1 when the text gives no day, so that a refused date
    // can't pass for a real length.
    auto hours = [](const char* day) {
        auto range = new_york_day_millis(day);
        return range ? (range->second - range->first) / 3'600'000 : -1;
    };
    EXPECT_EQ(hours("2026-12-15"), 24);
    // The clocks skip an hour on this Sunday in March and repeat one on the November Sunday below,
    // so a fixed 24 hours would misplace the end of both days.
    EXPECT_EQ(hours("2026-03-08"), 23);
    EXPECT_EQ(hours("2026-11-01"), 25);
    EXPECT_EQ(new_york_day_millis("2026-12-15")->first, 1'797'310'800'000);          // 05:00 UTC
    // The remainder by a day's milliseconds is the UTC time of day: in summer New York's midnight
    // falls at 04:00 UTC, not 05:00.
    EXPECT_EQ(new_york_day_millis("2026-06-15")->first % 86'400'000, 4 * 3'600'000); // EDT
    EXPECT_FALSE(new_york_day_millis("2026-13-01"));
    EXPECT_FALSE(new_york_day_millis(""));
}

// Text cells never reach a spreadsheet as a formula; numbers stay numbers; RFC 4180 quoting.
TEST(DayExport, CsvCells) {
    // One input with the cell expected from each function, including any CSV quoting around it.
    struct Case {
        std::string in;
        std::string text;   // csv_text
        std::string number; // csv_number
    };
    // The two results differ only for -290.00, which is wholly a number; -1+2 merely begins like
    // one and is marked in both. The mark is added before quoting, so it ends up inside the
    // quotes, as with the carriage return case.
    const std::vector<Case> cases = {
        {"AAPL", "AAPL", "AAPL"},
        {"", "", ""},
        {"=1+2", "'=1+2", "'=1+2"},
        {"=HYPERLINK(\"x\")", "\"'=HYPERLINK(\"\"x\"\")\"", "\"'=HYPERLINK(\"\"x\"\")\""},
        {"@SUM(A1)", "'@SUM(A1)", "'@SUM(A1)"},
        {"+1", "'+1", "'+1"},
        {"-1+2", "'-1+2", "'-1+2"},
        {"\tx", "'\tx", "'\tx"},
        {"\rx", "\"'\rx\"", "\"'\rx\""},
        {"a,b", "\"a,b\"", "\"a,b\""},
        {"say \"hi\"", "\"say \"\"hi\"\"\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\"", "\"two\nlines\""},
        {"-290.00", "'-290.00", "-290.00"},
        {"1e-5", "1e-5", "1e-5"},
        {"100", "100", "100"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_text(c.in), c.text) << c.in;
        EXPECT_EQ(csv_number(c.in), c.number) << c.in;
    }
}

// An attacker's directory at either file's name: the export fails naming the file, the directory
// is left as it was, and no temporary file stays behind in the trader's folder.
TEST(DayExport, PlantedDirectoryFailsAndLeavesNoTemporaryFile) {
    const std::string day = "2026-12-15";
    auto [orders_name, pnl_name] = export_file_names(day);
    // Each name is tried in fresh folders, so that the failure is seen for either file on its own.
    for (const std::string& planted : {orders_name, pnl_name}) {
        ScratchDir appdata;
        ScratchDir out;
        // There is no journal here, which by itself would give a successful empty day, so the exit
        // code of 1 comes from this directory.
        std::filesystem::create_directory(out / planted);
        write_file(out / planted / "inside.txt", "keep");
        ExportRun run = run_export(appdata, {day, "--out", out.path().string()});
        EXPECT_EQ(run.code, 1) << planted;
        EXPECT_THAT(run.err, HasSubstr(planted));
        EXPECT_EQ(read_file(out / planted / "inside.txt"), "keep") << planted;
        // Temporary files are recognised by a leading dot. The other CSV file may be present
        // without failing this check.
        for (const auto& entry : std::filesystem::directory_iterator(out.path()))
            EXPECT_NE(entry.path().filename().string().front(), '.')
                << planted << ": " << entry.path().filename();
    }
}

} // namespace
