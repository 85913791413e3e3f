// Command line and start-up configuration.
#include "startup.hpp"

#include "host/version.hpp"
#include "journal/day_export.hpp"
#include "platform/credentials.hpp"
#include "util/debug_log.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

namespace brisklot {

// The options are bound by reference, so parse writes straight into the struct; whatever is not
// given keeps its default, and export_day stays empty without --export.
std::optional<StartupOptions> parse_command_line(int argc, char** argv, int& exit_code) {
    CLI::App app{"Halvorn Trader GUI", "brisklot-gui"};
    StartupOptions options;
    app.set_version_flag("--version", std::string("brisklot-gui ") + version_text(),
                         "Print the version (and the commit it was built from) and exit");
    app.add_flag("-d,--debug", options.debug, "Enable debug logging to stderr");
    app.add_flag("--headless", options.headless,
                 "Open no window: read commands as JSON lines on stdin, write replies and events "
                 "as JSON lines on stdout");
    app.add_option("--export", options.export_day,
                   "Write the New York day's order versions and per-symbol FIFO P&L (DAY as "
                   "YYYY-MM-DD) from the order journal as CSV files, then exit")
        ->type_name("DAY");
    app.add_option("--out", options.export_dir, "Folder for the --export files (default: here)")
        ->type_name("DIR");
    try {
        // CLI11 also reports --help and --version by throwing, so those land in the catch as well.
        // There exit prints the text and gives 0 for them and a nonzero code for a real error;
        // exit_code is left untouched on success.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        exit_code = app.exit(e);
        return std::nullopt;
    }
    return options;
}

std::optional<Config> read_startup_config(std::vector<std::string>* warnings) {
    return load_startup_config(warnings);
}

int run_export(const std::string& day, const std::string& out_dir) {
    // Only the folder of the configuration path is used: with the configuration in /a/b, the
    // journal is /a/b/orders.db.
    auto config_path = config_file_path();
    if (!config_path) {
        log("[export] Failed to determine DB path: {}", config_path.error());
        return 1;
    }
    // The day is handed over as typed, with no check of its form here.
    auto written = export_day(config_path->parent_path() / "orders.db", day, out_dir);
    if (!written) {
        log("[export] {}", written.error());
        return 1;
    }
    // Paths go to standard output, one per line, apart from the logged errors, so a script can
    // read them.
    for (const auto& path : *written)
        fmt::print("{}\n", path.string());
    return 0;
}

} // namespace brisklot
