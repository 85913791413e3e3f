// Builds without WebKitGTK have no window; only --headless is served.
#include "util/debug_log.hpp"
#include "window.hpp"

namespace brisklot {

int run_window(int, char**, std::optional<Config>, std::vector<std::string>) {
    log("this build of brisklot-gui has no window; run it with --headless");
    return 1;
}

} // namespace brisklot
