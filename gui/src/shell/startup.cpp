// Command line and start-up configuration.
#include "startup.hpp"

#include "platform/credentials.hpp"

#include <CLI/CLI.hpp>

namespace brisklot {

std::optional<StartupOptions> parse_command_line(int argc, char** argv, int& exit_code) {
    CLI::App app{"Halvorn Trader GUI", "brisklot-gui"};
    StartupOptions options;
    app.add_flag("-d,--debug", options.debug, "Enable debug logging to stderr");
    app.add_flag("--headless", options.headless,
                 "Open no window: read commands as JSON lines on stdin, write replies and events "
                 "as JSON lines on stdout");
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        exit_code = app.exit(e);
        return std::nullopt;
    }
    return options;
}

std::optional<Config> read_startup_config(std::string* warning) {
    return load_startup_config(warning);
}

} // namespace brisklot
