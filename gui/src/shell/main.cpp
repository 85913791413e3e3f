// brisklot-gui: parse the command line, read the configuration, then run the window (or, with
// --headless, the JSON-lines bridge; with --export, write the day's CSV files and exit).
#include "headless.hpp"
#include "startup.hpp"
#include "util/debug_log.hpp"
#include "window.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    int exit_code = 0;
    auto options = brisklot::parse_command_line(argc, argv, exit_code);
    if (!options)
        return exit_code;
    // Before anything reads it: every module decides once, at its first debug line.
    if (options->debug && ::setenv("BRISKLOT_DEBUG", "1", 1) != 0) {
        brisklot::log("{}", std::strerror(errno));
        return 1;
    }
    if (options->export_day)
        return brisklot::run_export(*options->export_day, options->export_dir);
    std::vector<std::string> warnings;
    auto config = brisklot::read_startup_config(&warnings);
    if (options->headless)
        brisklot::run_headless(std::move(config), std::move(warnings));
    return brisklot::run_window(argc, argv, std::move(config), std::move(warnings));
}
