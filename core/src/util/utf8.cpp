// The UTF-8 scans. The per-sequence checks are inline in the header: the JSON writer's escaping
// loop calls them for every byte of 0x80 and above.
#include "utf8.hpp"

namespace brisklot::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace

// Needs at least one byte, and expects a start that sequence_length refused. E2 82 41 gives 2, as
// 82 still fits E2 and 41 does not. ED A0 80 gives 1, as A0 is above ED's limit of 9F; A0 and 80
// then count as one span each.
std::size_t invalid_span(const unsigned char* s, std::size_t left) {
    const Lead lead = lead_of(s[0]);
    if (lead.length == 0)
        return 1;
    std::size_t i = 1;
    if (i < left && i < lead.length && s[i] >= lead.second_lo && s[i] <= lead.second_hi) {
        ++i;
        while (i < left && i < lead.length && s[i] >= 0x80 && s[i] <= 0xBF)
            ++i;
    }
    return i;
}

std::optional<std::size_t> first_invalid(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        // Passing n - i makes a sequence cut off by the end of the text invalid at its lead byte.
        const std::size_t length = sequence_length(s + i, n - i);
        if (length == 0)
            return i;
        i += length;
    }
    return std::nullopt;
}

std::string_view cut(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80)
            continue;
        // Tested at the start of the next character, so the last kept one keeps its continuation
        // bytes: C3 A9 61 with count 1 is cut at offset 2.
        if (chars == count)
            return text.substr(0, i);
        ++chars;
    }
    return text;
}

std::string repair(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::string out;
    out.reserve(n);
    std::size_t run = 0; // start of the pending run of valid bytes
    std::size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        if (const std::size_t length = sequence_length(s + i, n - i)) {
            i += length;
            continue;
        }
        // Empty when two invalid spans touch.
        out.append(text.substr(run, i - run));
        out.append(kReplacement);
        // The span is at least 1, so the loop moves on even when the byte can't lead a sequence.
        i += invalid_span(s + i, n - i);
        run = i;
    }
    out.append(text.substr(run));
    return out;
}

std::string one_line(std::string_view text, std::size_t most) {
    // Repairing first means C2 is followed by a continuation byte, so the test below needs only
    // the upper bound 9F.
    const std::string repaired = repair(text);
    std::string out;
    for (std::size_t i = 0; i < repaired.size(); ++i) {
        const auto c = static_cast<unsigned char>(repaired[i]);
        // After the repair, a C1 control is the two bytes C2 80..C2 9F.
        const bool c1 = c == 0xC2 && i + 1 < repaired.size() &&
                        static_cast<unsigned char>(repaired[i + 1]) <= 0x9F;
        if (c < 0x20 || c == 0x7f || c == ' ' || c1) {
            if (!out.empty() && out.back() != ' ')
                out.push_back(' ');
            // Skips the second byte of a C1 control, which would otherwise be copied alone as
            // invalid UTF-8.
            i += c1 ? 1 : 0;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    // Cutting last makes `most` count characters after blanks were joined.
    return std::string(cut(out, most));
}

} // namespace brisklot::utf8
