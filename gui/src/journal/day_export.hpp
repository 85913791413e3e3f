// `brisklot-gui --export DAY`: the New York trading day's order versions and its per-symbol FIFO
// P&L from the journal, as two CSV files for spreadsheets.
#pragma once

#include "journal_reader.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklot {

// [start, end) in epoch milliseconds of the New York calendar day "YYYY-MM-DD"; none for a text
// that is not such a date (or without zone rules).
std::optional<std::pair<std::int64_t, std::int64_t>> new_york_day_millis(std::string_view day);

// One CSV field (RFC 4180): quoted when it holds a comma, a quote or a line break, its quotes
// doubled.
std::string csv_field(std::string_view text);
// A text cell: one that begins with =, +, -, @, a tab or a carriage return gets a leading single
// quote, so a spreadsheet shows it as text and never runs it as a formula.
std::string csv_text(std::string_view text);
// A number cell: a plain decimal number as it is, anything else as text (csv_text).
std::string csv_number(std::string_view text);

// The CSV texts: every journal row (kJournalColumns), and per account and symbol the trades and
// the realized FIFO P&L of the rows' orders, each order by its latest version.
std::string orders_csv(const std::vector<JournalRow>& rows);
std::string pnl_csv(const std::vector<JournalRow>& rows);

// The two file names for a day: brisklot-orders-DAY.csv and brisklot-pnl-DAY.csv.
std::pair<std::string, std::string> export_file_names(std::string_view day);

// Reads the day from the journal at `db_path` and writes both files into `out_dir` (each 0600,
// replaced atomically, a symbolic link at its name replaced rather than followed); gives the
// paths written, or one line saying what went wrong.
Result<std::vector<std::filesystem::path>> export_day(const std::filesystem::path& db_path,
                                                      std::string_view day,
                                                      const std::filesystem::path& out_dir);

} // namespace brisklot
