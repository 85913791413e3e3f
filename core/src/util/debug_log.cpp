// Diagnostic lines on standard error, each written whole.
#include "debug_log.hpp"

#include "write_all.hpp"

#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>

namespace brisklot {

bool debug_enabled() {
    static const bool enabled = std::getenv("BRISKLOT_DEBUG") != nullptr;
    return enabled;
}

void log_line(std::string_view line) {
    std::string whole;
    whole.reserve(line.size() + 1);
    whole.append(line);
    whole.push_back('\n');
    // One write call takes the whole line whenever it can. The lock keeps a line that needed
    // more than one (a short or interrupted write) in one piece: no other thread's line can land
    // between its parts.
    static std::mutex writing;
    std::lock_guard lock(writing);
    (void)write_all(STDERR_FILENO, whole);
}

} // namespace brisklot
