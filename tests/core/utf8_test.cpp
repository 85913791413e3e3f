// The UTF-8 checks: where text stops being valid, cuts that never split a sequence, and the
// repair, which must agree with the JSON writer's replacement byte for byte.
#include "util/json.hpp"
#include "util/utf8.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

const std::string kR = "\xEF\xBF\xBD"; // U+FFFD

struct Sample {
    const char* what;
    std::string text;
    std::optional<std::size_t> first_invalid;
    std::string repaired;
};

// Boundaries of each sequence length, and each way a sequence can be broken.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> cases = {
        {"empty", "", std::nullopt, ""},
        {"ASCII with NUL and DEL", std::string("a\0\x7F", 3), std::nullopt,
         std::string("a\0\x7F", 3)},
        {"lowest two-byte", "\xC2\x80", std::nullopt, "\xC2\x80"},
        {"highest three-byte", "x\xEF\xBF\xBF", std::nullopt, "x\xEF\xBF\xBF"},
        {"just below the surrogates", "\xED\x9F\xBF", std::nullopt, "\xED\x9F\xBF"},
        {"highest code point", "\xF4\x8F\xBF\xBF", std::nullopt, "\xF4\x8F\xBF\xBF"},
        {"mixed valid", "caf\xC3\xA9 \xF0\x9F\x93\x88", std::nullopt,
         "caf\xC3\xA9 \xF0\x9F\x93\x88"},
        {"byte that never occurs",
         "a\xFF"
         "b",
         1, "a" + kR + "b"},
        {"stray continuation", "ab\x80", 2, "ab" + kR},
        {"two stray continuations", "\x80\xBF", 0, kR + kR},
        {"truncated at the end", "ok\xE2\x82", 2, "ok" + kR},
        {"broken by ASCII", "\xE2\x82x", 0, kR + "x"},
        {"lead followed by a lead", "\xC3\xC3\xA9", 0, kR + "\xC3\xA9"},
        {"overlong two-byte", "\xC0\xAF", 0, kR + kR},
        {"overlong three-byte", "\xE0\x80\xAF", 0, kR + kR + kR},
        {"overlong four-byte", "\xF0\x80\x80\xAF", 0, kR + kR + kR + kR},
        {"surrogate", "\xED\xA0\x80", 0, kR + kR + kR},
        {"above U+10FFFF", "\xF4\x90\x80\x80", 0, kR + kR + kR + kR},
        {"lead byte F5", "\xF5\x80\x80\x80", 0, kR + kR + kR + kR},
        {"four-byte cut after three", "\xF0\x9F\x93", 0, kR},
        {"valid then broken", "\xC3\xA9\xE2\x82\xAC\xE2\x82", 5, "\xC3\xA9\xE2\x82\xAC" + kR},
    };
    return cases;
}

TEST(Utf8, FindsTheFirstInvalidByteAndRepairsLikeTheJsonWriter) {
    for (const auto& c : samples()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::first_invalid(c.text), c.first_invalid);
        EXPECT_EQ(utf8::is_valid(c.text), !c.first_invalid);
        const std::string repaired = utf8::repair(c.text);
        EXPECT_EQ(repaired, c.repaired);
        EXPECT_TRUE(utf8::is_valid(repaired));
        // The writer escapes only what JSON needs; none of these texts has a quote or a
        // backslash, and the control bytes are compared in their escaped form.
        std::string json;
        JsonWriter(json).value(c.text);
        std::string expected;
        JsonWriter(expected).value(repaired);
        EXPECT_EQ(json, expected);
    }
}

TEST(Utf8, CutKeepsWholeSequences) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t count;
        std::string expected;
    };
    const Case cases[] = {
        {"shorter than the limit", "abc", 5, "abc"},
        {"exactly the limit", "abc", 3, "abc"},
        {"zero", "abc", 0, ""},
        {"two-byte characters", "\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},
        {"four-byte character kept whole", "a\xF0\x9F\x93\x88z", 2, "a\xF0\x9F\x93\x88"},
        {"cut in front of a four-byte character", "a\xF0\x9F\x93\x88z", 1, "a"},
        // Invalid bytes count as one character each; stray continuation bytes stay with what
        // precedes them, so the cut still never lands inside a run of them.
        {"invalid lead counts once",
         "\xFF\xFF"
         "ab",
         3,
         "\xFF\xFF"
         "a"},
        {"stray continuations follow their byte",
         "a\x80\x80"
         "b",
         1, "a\x80\x80"},
        {"empty text", "", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8::cut(c.text, c.count), c.expected);
    }
    // A long text of mixed lengths, cut at every count, ends on the count-th character boundary.
    std::string mixed;
    std::vector<std::size_t> ends = {0};
    for (int i = 0; i < 40; ++i)
        for (const char* character : {"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x93\x88"}) {
            mixed += character;
            ends.push_back(mixed.size());
        }
    for (std::size_t count = 0; count <= ends.size(); ++count)
        ASSERT_EQ(utf8::cut(mixed, count).size(), ends[std::min(count, ends.size() - 1)]) << count;
}

TEST(Utf8, OneLineOfAPeersText) {
    struct Case {
        const char* what;
        std::string text;
        std::size_t most;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"C0 and DEL become one blank", "no\r\n\x1b[2J perm\x7fissions\x07", 300,
         "no [2J perm issions"},
        {"C1 controls too, and the ends are trimmed", "\u0085bad\u009b2J\u0085order\u009f", 300,
         "bad 2J order"},
        {"U+00A0 and beyond are kept", "caf\u00e9\u00a0\u2014", 300, "caf\u00e9\u00a0\u2014"},
        {"invalid bytes repaired, C2 alone included", "a\xC2 b\xFF", 300, "a\uFFFD b\uFFFD"},
        {"cut after the most characters", "\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(utf8::one_line(c.text, c.most), c.expected) << c.what;
    EXPECT_EQ(utf8::one_line(std::string(200000, 'x')).size(), utf8::kPeerTextMost);
}

} // namespace
} // namespace brisklot
