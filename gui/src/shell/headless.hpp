// The headless bridge: the window's commands and events as JSON lines on standard input and
// output, for tests, tools and the browser tests.
#pragma once

#include "config/config.hpp"
#include "host/session.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisklot {

// Serves until end of input or close_window, then ends the process. Never returns normally.
[[noreturn]] void run_headless(std::optional<Config> config, std::vector<std::string> warnings = {},
                               ConnectorTable connectors = default_connectors());

} // namespace brisklot
