// parse_json's refusals, the lenient reading modes and the writer's escaping and number forms.
#include "util/json.hpp"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <limits>

namespace brisklot {
namespace {

// The repeated key sits at the top level, inside an array element, three objects deep and in a
// second element. The message is compared whole, so added position text or another quoting of the
// key would fail here.
TEST(ParseJson, RefusesRepeatedKeyAtAnyDepth) {
    struct Case {
        const char* text;
        const char* key;
    };
    const Case cases[] = {
        {R"({"a":1,"a":2})", "a"},
        {R"({"legs":[{"price":1,"price":2}]})", "price"},
        {R"({"x":{"y":{"z":null,"z":null}}})", "z"},
        {R"([{"ok":1},{"id":"A","id":"A"}])", "id"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.text);
        // ASSERT stops the test here, so the error text is not asked of a result that succeeded.
        ASSERT_FALSE(parsed.ok()) << c.text;
        EXPECT_EQ(parsed.error(), std::string("duplicate field `") + c.key + "`");
    }
    // The same key in sibling objects is fine.
    EXPECT_TRUE(parse_json(R"([{"a":1},{"a":2}])").ok());
}

TEST(ParseJson, ReadsValuesOfEveryKind) {
    auto parsed = parse_json(R"({"s":"x\u00e9","i":-5,"u":18446744073709551615,"f":1.5,
                                 "b":true,"n":null,"a":[1,[2]],"o":{}})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    const Json& j = *parsed;
    EXPECT_EQ(j["s"], "x\xC3\xA9");
    EXPECT_EQ(j["i"].get<std::int64_t>(), -5);
    EXPECT_EQ(j["u"].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(j["f"].get<double>(), 1.5);
    EXPECT_TRUE(j["n"].is_null());
    EXPECT_EQ(j["a"][1][0], 2);
    EXPECT_TRUE(j["o"].is_object());
    // A bare number is a complete document, and blanks around it are skipped.
    EXPECT_TRUE(parse_json("  42 ").ok());
}

TEST(ParseJson, ReportsMalformedInputAsText) {
    // Besides broken syntax the list holds a number too large for a double (1e400), a byte that
    // never occurs in UTF-8 (FF), an overlong form (C0 AF), a raw control character inside a
    // string, and two documents in one text.
    const char* bad[] = {"",      "{",        "{\"a\":}",     "[1,]",      "tru",        "{} {}",
                         "1e400", "\"\xFF\"", "\"\xC0\xAF\"", "\"a\x01\"", "{\"a\":1,}", "NaN"};
    for (const char* text : bad) {
        auto parsed = parse_json(text);
        ASSERT_FALSE(parsed.ok()) << text;
        EXPECT_FALSE(parsed.error().empty());
        // A message that still opens with a bracketed prefix fails here; the text must start with
        // the words themselves.
        EXPECT_NE(parsed.error().front(), '[') << parsed.error();
    }
}

TEST(ParseJson, LimitsNesting) {
    // Depth kMaxJsonDepth itself is allowed and one level more is refused. The expected message
    // spells out 256, so changing the limit means changing that text too.
    std::string ok(kMaxJsonDepth, '[');
    ok.append(kMaxJsonDepth, ']');
    EXPECT_TRUE(parse_json(ok).ok());
    std::string deep(kMaxJsonDepth + 1, '[');
    deep.append(kMaxJsonDepth + 1, ']');
    auto parsed = parse_json(deep);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find("deeper than 256"), std::string::npos) << parsed.error();
}

TEST(LenientText, RendersEveryKind) {
    struct Case {
        const char* json;
        std::optional<std::string> text;
    };
    // Text is returned unquoted, while containers become compact JSON with sorted keys:
    // {"b":1,"a":2} gives {"a":2,"b":1}. A float keeps its float form, so 100.0 does not become
    // 100.
    const Case cases[] = {
        {R"("abc")", "abc"},
        {"12345", "12345"},
        {"-7", "-7"},
        {"18446744073709551615", "18446744073709551615"},
        {"1.5", "1.5"},
        {"100.0", "100.0"},
        {"1e300", "1e+300"},
        {"true", "true"},
        {"false", "false"},
        {"null", std::nullopt},
        {R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
        {R"([1, "x", null, {"k": [true]}])", R"([1,"x",null,{"k":[true]}])"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_json(c.json);
        ASSERT_TRUE(parsed.ok()) << c.json;
        EXPECT_EQ(lenient_text(*parsed), c.text) << c.json;
        // value_text differs from lenient_text just for null, where it gives an empty string
        // instead of no value.
        EXPECT_EQ(value_text(*parsed), c.text.value_or("")) << c.json;
    }
}

TEST(LenientNumber, AcceptsNumbersOnly) {
    EXPECT_EQ(lenient_number(Json(5)), 5.0);
    EXPECT_EQ(lenient_number(Json(-5)), -5.0);
    EXPECT_EQ(lenient_number(Json(2.25)), 2.25);
    // 2^64-1 has no exact double; both sides round to 2^64, so the comparison holds.
    EXPECT_EQ(lenient_number(Json(18446744073709551615ull)), 18446744073709551615.0);
    // Digits inside a string are not converted, and true does not count as 1.
    EXPECT_EQ(lenient_number(Json("100")), std::nullopt);
    EXPECT_EQ(lenient_number(Json(true)), std::nullopt);
    EXPECT_EQ(lenient_number(Json(nullptr)), std::nullopt);
    EXPECT_EQ(lenient_number(Json::array()), std::nullopt);
    EXPECT_EQ(lenient_number(Json::object()), std::nullopt);
}

TEST(FormatDouble, MatchesTheJsonLibrarysFloatForm) {
    // The values cover both zeros, magnitudes on either side of the change between plain and
    // exponent form, the smallest subnormal and the largest finite double, and fractions that need
    // many digits.
    const double values[] = {0.0,
                             -0.0,
                             1.0,
                             100.0,
                             1.5,
                             -2.75,
                             0.1,
                             1e-4,
                             1.5e-5,
                             1e-5,
                             123456.0,
                             1e15,
                             1e16,
                             1e21,
                             1e300,
                             5e-324,
                             1.7976931348623157e308,
                             187.25,
                             1.0 / 3,
                             12345678901234567890.0,
                             0.000123,
                             99999999999999.9};
    for (double v : values) {
        EXPECT_EQ(format_double(v), Json(v).dump()) << v;
        // Reading the text back must give the identical double. Since -0.0 equals 0.0, the sign of
        // zero is checked by the dump comparison above, not by this one.
        EXPECT_EQ(std::strtod(format_double(v).c_str(), nullptr), v);
    }
    EXPECT_EQ(format_double(std::nan("")), "null");
    EXPECT_EQ(format_double(std::numeric_limits<double>::infinity()), "null");
}

TEST(JsonWriter, WritesNestedContainersWithCommas) {
    std::string text;
    JsonWriter out(text);
    out.begin_object();
    out.field("a", std::int64_t{1});
    // After a key the next call supplies its value, here a whole array, so no comma may appear
    // between the two.
    out.key("b");
    out.begin_array();
    out.value(true);
    out.null();
    out.begin_object();
    out.end_object();
    out.begin_array();
    out.end_array();
    out.value(std::uint64_t{18446744073709551615ull});
    out.end_array();
    // An empty optional still writes its key, with null as the value.
    out.field("c", std::optional<double>{});
    out.field("d", std::optional<std::string>{"x"});
    out.key("e");
    // The raw text is inserted as it stands, yet it counts as a value: the field after it gets its
    // comma.
    out.raw("[1,2]");
    out.field("f", std::int32_t{-3});
    out.end_object();
    EXPECT_EQ(
        text,
        R"({"a":1,"b":[true,null,{},[],18446744073709551615],"c":null,"d":"x","e":[1,2],"f":-3})");
    EXPECT_TRUE(parse_json(text).ok());
}

TEST(JsonWriter, NonFiniteNumbersAreNull) {
    std::string text;
    JsonWriter out(text);
    out.begin_array();
    out.value(std::nan(""));
    out.value(std::numeric_limits<double>::infinity());
    out.value(-std::numeric_limits<double>::infinity());
    out.value(2.0);
    out.end_array();
    EXPECT_EQ(text, "[null,null,null,2.0]");
}

TEST(JsonWriter, EscapesLikeTheJsonLibrary) {
    std::string all;
    // The loop includes the zero byte, so the writer must go by the string's length and not stop
    // at a terminator.
    for (int c = 0; c < 0x80; ++c)
        all.push_back(static_cast<char>(c));
    all += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"; // é € 😀 stay as they are
    std::string text;
    JsonWriter(text).value(all);
    EXPECT_EQ(text, Json(all).dump());
    EXPECT_NE(text.find("\\u001f"), std::string::npos);
    EXPECT_NE(text.find("\\b\\t\\n\\u000b\\f\\r"), std::string::npos);
}

TEST(JsonWriter, EscapesAtEveryPositionOfLongTexts) {
    // The writer checks eight bytes at a time; a special byte must be found wherever it sits.
    const char specials[] = {'"', '\\', '\n', '\x01', '\x1f', ' ', '~', '\x7f'};
    // The lengths lie below, at and just past multiples of eight; 300 is 37 blocks and 4 bytes
    // left over.
    for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 17u, 300u}) {
        for (std::size_t at = 0; at < length; ++at) {
            for (char special : specials) {
                std::string text(length, 'a');
                text[at] = special;
                std::string out;
                JsonWriter(out).value(text);
                ASSERT_EQ(out, Json(text).dump()) << length << " " << at << " " << int(special);
            }
            std::string text(length, 'a');
            // C3 opens a two-byte form, but an 'a' or the end of the text follows, so the
            // replacement character must appear.
            text[at] = '\xC3';
            std::string out;
            JsonWriter(out).value(text);
            ASSERT_NE(out.find("\xEF\xBF\xBD"), std::string::npos);
        }
    }
}

TEST(JsonWriter, ReplacesInvalidUtf8) {
    struct Case {
        std::string in;
        std::string out;
    };
    // These three bytes are U+FFFD in UTF-8. A sequence cut short after a valid start costs one
    // replacement (E2 82 gives one), while bytes that cannot form a valid sequence cost one each
    // (ED A0 80 gives three).
    const std::string r = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"a\xFF"
         "b",
         "\"a" + r + "b\""},
        {"\xC3", "\"" + r + "\""},                         // truncated at the end
        {"\xE2\x82", "\"" + r + "\""},                     // truncated three-byte form
        {"\xE2\x82x", "\"" + r + "x\""},                   // broken by an ASCII byte
        {"\xC0\xAF", "\"" + r + r + "\""},                 // overlong form
        {"\xED\xA0\x80", "\"" + r + r + r + "\""},         // surrogate
        {"\xF4\x90\x80\x80", "\"" + r + r + r + r + "\""}, // above U+10FFFF
        {"\x80\"", "\"" + r + "\\\"\""},
    };
    for (const auto& c : cases) {
        std::string text;
        JsonWriter(text).value(c.in);
        EXPECT_EQ(text, c.out);
        EXPECT_TRUE(parse_json(text).ok()) << text;
    }
}

TEST(JsonWriter, WritesJsonValuesCompactly) {
    auto parsed = parse_json(R"({"z":[1,2.5,"s"],"a":{"k":null,"b":false},"u":-1})");
    ASSERT_TRUE(parsed.ok());
    std::string text;
    // dump lists keys sorted, so "a" comes before "u" and "z" here, and the writer must walk the
    // object in that same order.
    JsonWriter(text).value(*parsed);
    EXPECT_EQ(text, parsed->dump());
}

} // namespace
} // namespace brisklot
