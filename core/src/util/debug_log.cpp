#include "debug_log.hpp"

#include <cstdlib>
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
    const char* data = whole.data();
    size_t left = whole.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n <= 0)
            return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

} // namespace brisklot
