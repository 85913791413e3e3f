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
#include <sys/prctl.h>
#include <sys/resource.h>
#include <vector>

namespace {

// The process holds the trader's password while it logs in: it writes no core file, and other
// processes of the same user can neither attach to it nor read its memory.
void keep_memory_private() {
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        brisklot::log("[start] cannot make the process undumpable: {}", std::strerror(errno));
    const rlimit no_core{0, 0};
    if (::setrlimit(RLIMIT_CORE, &no_core) != 0)
        brisklot::log("[start] cannot turn core files off: {}", std::strerror(errno));
}

} // namespace

int main(int argc, char** argv) {
    keep_memory_private();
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
