// Diagnostic lines on standard error. Each line is written whole, with one write call whenever
// the descriptor takes it, so lines from different threads never interleave. Debug lines are
// written only when BRISKLOT_DEBUG is present in the environment (any value, the empty one
// included), read once per process.
#pragma once

#include <fmt/format.h>
#include <functional>
#include <string_view>

namespace brisklot {

bool debug_enabled();

// Writes `line` and a line end to standard error as one piece. The line stays one line of the
// log: control characters (C0, DEL, C1) are written as \n or \xNN, and a line beyond 8 KB is
// cut, saying how many bytes went.
void log_line(std::string_view line);

template <class... Args>
void log(fmt::format_string<Args...> fmt, Args&&... args) {
    log_line(fmt::format(fmt, std::forward<Args>(args)...));
}

// A failure's whole story (URL, status, body) behind the short words the trader was shown: written
// like any line, and handed to the listener the host keeps for the window's message log.
void detail_line(std::string_view line);

template <class... Args>
void log_detail(fmt::format_string<Args...> fmt, Args&&... args) {
    detail_line(fmt::format(fmt, std::forward<Args>(args)...));
}

// The one listener of detail lines (none: they go to standard error only). The listener is
// called outside any lock of ours, from the thread that wrote the line.
using DetailListener = std::function<void(std::string_view)>;
void set_detail_listener(DetailListener listener);

template <class... Args>
void debug(fmt::format_string<Args...> fmt, Args&&... args) {
    if (debug_enabled())
        log_line(fmt::format(fmt, std::forward<Args>(args)...));
}

} // namespace brisklot
