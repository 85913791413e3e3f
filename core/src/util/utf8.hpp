// UTF-8 checks shared by every module: where text stops being valid, a cut after a number of
// characters that never splits a sequence, and the repair that replaces invalid bytes with
// U+FFFD. Valid means what the standard allows: no overlong forms, no surrogates, nothing above
// U+10FFFF.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brisklot::utf8 {

// What a lead byte promises: the length of its sequence (0 for a byte that cannot lead a
// sequence of two or more bytes) and the range its second byte must fall in, which rules out
// overlong forms, surrogates and code points above U+10FFFF.
struct Lead {
    std::size_t length = 0;
    unsigned char second_lo = 0x80;
    unsigned char second_hi = 0xBF;
};

constexpr Lead lead_of(unsigned char c) {
    if (c >= 0xC2 && c <= 0xDF)
        return {2};
    if (c >= 0xE0 && c <= 0xEF)
        return {3, static_cast<unsigned char>(c == 0xE0 ? 0xA0 : 0x80),
                static_cast<unsigned char>(c == 0xED ? 0x9F : 0xBF)};
    if (c >= 0xF0 && c <= 0xF4)
        return {4, static_cast<unsigned char>(c == 0xF0 ? 0x90 : 0x80),
                static_cast<unsigned char>(c == 0xF4 ? 0x8F : 0xBF)};
    return {};
}

// Length of the valid sequence starting at s[0], a byte of 0x80 or above; 0 when it is not one.
// `left` is the number of bytes from s[0] to the end of the text.
inline std::size_t sequence_length(const unsigned char* s, std::size_t left) {
    const Lead lead = lead_of(s[0]);
    if (lead.length == 0 || left < lead.length)
        return 0;
    if (s[1] < lead.second_lo || s[1] > lead.second_hi)
        return 0;
    for (std::size_t i = 2; i < lead.length; ++i)
        if (s[i] < 0x80 || s[i] > 0xBF)
            return 0;
    return lead.length;
}

// Bytes an invalid sequence starting at s[0] spans before the next possible start: the lead
// byte plus the continuation bytes that were still acceptable (the "maximal subpart"). Each such
// span is one U+FFFD in the repaired text.
std::size_t invalid_span(const unsigned char* s, std::size_t left);

// Offset of the first byte that is not part of valid UTF-8; none when the whole text is valid.
std::optional<std::size_t> first_invalid(std::string_view text);

inline bool is_valid(std::string_view text) {
    return !first_invalid(text);
}

// The first `count` characters of `text`. A character starts at every byte that is not a
// continuation byte (10xxxxxx), so valid text is cut after `count` code points, and any text is
// cut only in front of a byte that could start a sequence: never inside one.
std::string_view cut(std::string_view text, std::size_t count);

// `text` with each invalid span replaced by U+FFFD (EF BF BD); valid text comes back unchanged.
std::string repair(std::string_view text);

// The most characters of a peer's text (a platform's or gateway's words) shown to the trader.
inline constexpr std::size_t kPeerTextMost = 300;

// A peer's text as one line of valid UTF-8 the trader can read: invalid bytes repaired, control
// characters (C0, DEL and the C1 range U+0080..U+009F, which terminals obey too) turned into
// blanks, runs of blanks made one, ends trimmed, and the rest cut after `most` characters.
std::string one_line(std::string_view text, std::size_t most = kPeerTextMost);

} // namespace brisklot::utf8
