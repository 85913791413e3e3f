// The day's export. The day is the New York trading day, as the daily P&L is everywhere else;
// the journal stamps its rows in UTC, so the day is turned into a UTC range first. Symbols and
// texts come from the broker, so no cell may reach a spreadsheet as a formula.
#include "day_export.hpp"

#include "trading/fifo_pnl.hpp"
#include "util/private_files.hpp"

#include <chrono>
#include <date/tz.h>
#include <fmt/format.h>
#include <map>
#include <regex>

namespace brisklot {

std::optional<std::pair<std::int64_t, std::int64_t>> new_york_day_millis(std::string_view day) {
    static const std::regex kDay(R"(\d{4}-\d{2}-\d{2})");
    if (!std::regex_match(day.begin(), day.end(), kDay))
        return std::nullopt;
    int y = std::stoi(std::string(day.substr(0, 4)));
    unsigned m = static_cast<unsigned>(std::stoi(std::string(day.substr(5, 2))));
    unsigned d = static_cast<unsigned>(std::stoi(std::string(day.substr(8, 2))));
    date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
    if (!ymd.ok())
        return std::nullopt;
    try {
        const date::time_zone* zone = date::locate_zone("America/New_York");
        date::local_days start{ymd};
        // New York midnights always exist (its clocks change at 2 a.m.).
        auto from = zone->to_sys(start, date::choose::earliest);
        auto to = zone->to_sys(start + date::days{1}, date::choose::earliest);
        using std::chrono::milliseconds;
        return std::pair{std::chrono::duration_cast<milliseconds>(from.time_since_epoch()).count(),
                         std::chrono::duration_cast<milliseconds>(to.time_since_epoch()).count()};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string csv_field(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(text);
    std::string out = "\"";
    for (char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

std::string csv_text(std::string_view text) {
    // A spreadsheet runs a cell that begins with one of these as a formula (tab and carriage
    // return: some trim them and read what follows); the quote makes it text.
    if (!text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos)
        return csv_field(std::string("'") + std::string(text));
    return csv_field(text);
}

std::string csv_number(std::string_view text) {
    static const std::regex kNumber(R"(-?\d+(\.\d+)?([eE][-+]?\d+)?)");
    if (std::regex_match(text.begin(), text.end(), kNumber))
        return std::string(text);
    return csv_text(text);
}

namespace {

// The journal's columns that hold numbers; every other one is text.
bool numeric_column(std::string_view column) {
    for (std::string_view name :
         {"id", "version", "quantity", "limit_price", "average_price", "filled_quantity"})
        if (column == name)
            return true;
    return false;
}

} // namespace

std::string orders_csv(const std::vector<JournalRow>& rows) {
    std::string out;
    for (std::size_t i = 0; i < kJournalColumns.size(); ++i)
        out += fmt::format("{}{}", i ? "," : "", kJournalColumns[i]);
    out += "\r\n";
    for (const JournalRow& row : rows) {
        for (std::size_t i = 0; i < row.values.size(); ++i) {
            if (i)
                out += ',';
            if (!row.values[i])
                continue;
            bool number = i < kJournalColumns.size() && numeric_column(kJournalColumns[i]);
            out += number ? csv_number(*row.values[i]) : csv_text(*row.values[i]);
        }
        out += "\r\n";
    }
    return out;
}

std::string pnl_csv(const std::vector<JournalRow>& rows) {
    std::map<std::string, FifoBook> books;
    for (const JournalRow& row : rows)
        if (row.order)
            books[row.account_id].add(*row.order);
    std::string out = "account_id,symbol,trades,realized_pnl\r\n";
    for (const auto& [account, book] : books) {
        for (const auto& [symbol, figures] : book.compute().symbols)
            out += fmt::format("{},{},{},{:.2f}\r\n", csv_text(account), csv_text(symbol),
                               figures.trades, figures.realized + 0.0);
    }
    return out;
}

std::pair<std::string, std::string> export_file_names(std::string_view day) {
    return {fmt::format("brisklot-orders-{}.csv", day), fmt::format("brisklot-pnl-{}.csv", day)};
}

namespace {

// Created 0600 and renamed into place (replace_private_file): a link planted at the file's name
// is replaced, never written through.
Status<> write_text(const std::filesystem::path& path, const std::string& text) {
    if (auto written = replace_private_file(path, text); !written)
        return Err(fmt::format("Cannot write {}: {}", path.string(), written.error()));
    return ok_unit();
}

} // namespace

Result<std::vector<std::filesystem::path>> export_day(const std::filesystem::path& db_path,
                                                      std::string_view day,
                                                      const std::filesystem::path& out_dir) {
    auto range = new_york_day_millis(day);
    if (!range)
        return Err(fmt::format("Invalid day '{}': expected YYYY-MM-DD", day));
    std::error_code ec;
    if (!std::filesystem::is_directory(out_dir, ec))
        return Err(fmt::format("No such folder: {}", out_dir.string()));
    TRY_VALUE(rows, read_journal_rows(db_path, range->first, range->second));
    auto [orders_name, pnl_name] = export_file_names(day);
    std::vector<std::filesystem::path> written{out_dir / orders_name, out_dir / pnl_name};
    TRY(write_text(written[0], orders_csv(rows)));
    TRY(write_text(written[1], pnl_csv(rows)));
    return written;
}

} // namespace brisklot
