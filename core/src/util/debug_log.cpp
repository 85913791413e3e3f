// Diagnostic lines on standard error, each written whole.
#include "debug_log.hpp"

#include "utf8.hpp"
#include "write_all.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>

namespace brisklot {

namespace {

void write_line(std::string whole) {
    whole.push_back('\n');
    // One write call takes the whole line whenever it can. The lock keeps a line that needed
    // more than one (a short or interrupted write) in one piece: no other thread's line can land
    // between its parts.
    static std::mutex writing;
    std::lock_guard lock(writing);
    (void)write_all(STDERR_FILENO, whole);
}

// The line as it is written: control characters (C0, DEL, C1) escaped as \n or \xNN, so a
// peer's bytes can neither break it nor reach the terminal, and cut after about 8 KB, saying
// how much went.
std::string kept_line(std::string_view line) {
    constexpr std::size_t kMost = 8192;
    const auto* s = reinterpret_cast<const unsigned char*>(line.data());
    std::string out;
    out.reserve(std::min(line.size(), kMost) + 40);
    std::size_t i = 0;
    while (i < line.size() && out.size() < kMost) {
        const unsigned char c = s[i];
        const std::size_t left = line.size() - i;
        const std::size_t sequence = c >= 0x80 ? utf8::sequence_length(s + i, left) : 0;
        if (c == '\n') {
            out.append("\\n");
        } else if (c < 0x20 || c == 0x7f) {
            out.append(fmt::format("\\x{:02x}", c));
        } else if (sequence == 2 && c == 0xC2 && s[i + 1] <= 0x9F) {
            out.append(fmt::format("\\x{:02x}", s[i + 1])); // U+0080..U+009F
            i += 2;
            continue;
        } else if (sequence > 0) {
            out.append(line.substr(i, sequence)); // a character is never split by the cut
            i += sequence;
            continue;
        } else {
            out.push_back(static_cast<char>(c));
        }
        ++i;
    }
    if (i < line.size())
        out.append(fmt::format(" \u2026 ({} more bytes cut)", line.size() - i));
    return out;
}

} // namespace

bool debug_enabled() {
    static const bool enabled = std::getenv("BRISKLOT_DEBUG") != nullptr;
    return enabled;
}

void log_line(std::string_view line) {
    write_line(kept_line(line));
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
    // The message log gets the very line the log got.
    const std::string kept = kept_line(line);
    write_line(kept);
    std::shared_ptr<const DetailListener> listener;
    {
        std::lock_guard lock(g_listener_mutex);
        listener = g_listener;
    }
    if (listener)
        (*listener)(kept);
}

} // namespace brisklot
