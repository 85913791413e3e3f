// Diagnostic lines on standard error, each written whole.
#include "debug_log.hpp"

#include "write_all.hpp"

#include <cstdlib>
#include <memory>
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

namespace {

std::mutex g_listener_mutex;
std::shared_ptr<const DetailListener> g_listener;

} // namespace

void set_detail_listener(DetailListener listener) {
    auto held = listener ? std::make_shared<const DetailListener>(std::move(listener)) : nullptr;
    std::lock_guard lock(g_listener_mutex);
    g_listener = std::move(held);
}

void detail_line(std::string_view line) {
    log_line(line);
    std::shared_ptr<const DetailListener> listener;
    {
        std::lock_guard lock(g_listener_mutex);
        listener = g_listener;
    }
    if (listener)
        (*listener)(line);
}

} // namespace brisklot
