// The GTK window hosting the embedded page (WebKitGTK), with the command and event bridges.
#pragma once

#include "config/config.hpp"

#include <optional>
#include <string>
#include <vector>

namespace brisklot {

// Runs the window's event loop; closing the window ends the process. Returns only when the
// shell cannot start (the exit code).
int run_window(int argc, char** argv, std::optional<Config> config,
               std::vector<std::string> warnings);

} // namespace brisklot
