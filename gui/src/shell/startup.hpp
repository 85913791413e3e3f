// Start-up pieces shared by the window and the headless bridge: the command line and the
// configuration read at start.
#pragma once

#include "config/config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisklot {

struct StartupOptions {
    bool debug = false;
    bool headless = false;
    // --export DAY [--out DIR]: write the day's CSV files and exit, without a window.
    std::optional<std::string> export_day;
    std::string export_dir = ".";
};

// Parses the command line. On --help or a bad option the parser's text is printed and the
// exit code is returned in `exit_code`.
std::optional<StartupOptions> parse_command_line(int argc, char** argv, int& exit_code);

// The configuration as start-up reads it (load_startup_config): none when the path or the file
// is unusable, credentials moved to the store; `warnings` gets what the file gets wrong and a
// password that could not be moved out of it.
std::optional<Config> read_startup_config(std::vector<std::string>* warnings);

// --export: the journal next to the configuration file, the day's CSV files into the folder;
// prints the paths written and gives the process's exit code (1 with a line on stderr when
// anything failed).
int run_export(const std::string& day, const std::string& out_dir);

} // namespace brisklot
