// Hostile or broken input must give an error or a sound value, never a crash: these run under
// AddressSanitizer and UndefinedBehaviorSanitizer.
#include "json_inputs.hpp"
#include "trading/debug_form.hpp"
#include "trading/records.hpp"

#include <cstdint>
#include <gtest/gtest.h>

namespace brisklot {
namespace {

TEST(HostileInput, DeepNestingIsRefused) {
    const std::size_t depth = 100000;
    std::string arrays(depth, '[');
    arrays.append(depth, ']');
    std::string objects;
    for (std::size_t i = 0; i < depth; ++i)
        objects.append("{\"a\":");
    objects.append("1");
    objects.append(depth, '}');
    std::string unclosed(depth, '[');
    for (const std::string* text : {&arrays, &objects, &unclosed}) {
        auto parsed = parse_json(*text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_NE(parsed.error().find("deeper than"), std::string::npos) << parsed.error();
    }
    // The deepest value the reader accepts can be read and written back.
    std::string deepest;
    for (int i = 0; i < kMaxJsonDepth - 1; ++i)
        deepest.append("{\"a\":");
    deepest.append("[]");
    deepest.append(kMaxJsonDepth - 1, '}');
    auto parsed = parse_json("{\"orderChainId\":" + deepest + "}");
    ASSERT_FALSE(parsed.ok()); // one level too many with the order object around it
    parsed = parse_json(deepest);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(lenient_text(*parsed), deepest);
}

TEST(HostileInput, HugeStrings) {
    // Sizes keep the sanitizer build quick: its JSON lexer runs at about 1 MB/s.
    const std::string big(10 * 1024 * 1024, 'x');
    auto parsed = parse_json("{\"account\":\"" + big + "\",\"orderId\":7}");
    ASSERT_TRUE(parsed.ok());
    auto order = read_order(*parsed);
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(order->account->size(), big.size());
    const std::string text = to_json_text(*order);
    EXPECT_GT(text.size(), big.size());

    // A huge string in a strict number field: the error quotes only its start.
    auto position = read_position(Json{{"quantity", big}});
    ASSERT_FALSE(position.ok());
    EXPECT_LT(position.error().size(), 200u);

    // Invalid UTF-8 throughout a long string is replaced, never copied into the JSON text.
    std::string broken(1024 * 1024, '\xFF');
    std::string out;
    JsonWriter(out).value(broken);
    EXPECT_EQ(out.size(), 2 + 3 * broken.size());
    EXPECT_EQ(out.compare(0, 7, "\"\xEF\xBF\xBD\xEF\xBF\xBD"), 0);
    EXPECT_FALSE(parse_json("\"" + broken + "\"").ok());
}

TEST(HostileInput, NumbersBeyond64Bits) {
    auto parsed = parse_json(R"({"version": 123456789012345678901234567890,
        "quantity": -123456789012345678901234567890, "orderId": 123456789012345678901234567890})");
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto order = read_order(*parsed);
    ASSERT_FALSE(order.ok());
    EXPECT_NE(order.error().find("at key `version`"), std::string::npos) << order.error();

    parsed->erase("version");
    order = read_order(*parsed);
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(order->quantity, -123456789012345678901234567890.0);
    EXPECT_EQ(order->order_id, "1.2345678901234568e+29");

    for (const char* text : {"1e400", "-1e400", "[1e999999999999]"}) {
        EXPECT_FALSE(parse_json(text).ok()) << text;
    }
    auto tiny = parse_json("1e-400");
    ASSERT_TRUE(tiny.ok());
    EXPECT_EQ(lenient_number(*tiny), 0.0);
    EXPECT_FALSE(read_instrument(Json{{"precision", 4294967296ull}}).ok());
    EXPECT_FALSE(read_instrument(Json{{"precision", -4294967296ll}}).ok());
}

TEST(HostileInput, InvalidUtf8AndControlBytes) {
    const char* texts[] = {
        "{\"account\":\"\xC3\x28\"}",     "{\"\xFF\":1}",
        "{\"account\":\"\xED\xA0\x80\"}", "{\"account\":\"\xF8\x88\x80\x80\x80\"}",
        "{\"account\":\"a\x00b\"}",       "{\"account\":\"\\ud800\"}",
        "{\"account\":\"\\u00\"}",        "\xEF\xBB\xBF{}",
    };
    for (const char* text : texts) {
        auto parsed = parse_json(text);
        if (parsed.ok()) {
            auto order = read_order(*parsed);
            if (order.ok()) {
                EXPECT_TRUE(parse_json(to_json_text(*order)).ok());
            }
        } else {
            EXPECT_FALSE(parsed.error().empty());
        }
    }
    // Records built in code may hold any bytes; their JSON and debug forms stay valid UTF-8.
    Order order;
    order.account = std::string("\xC3\x28\x00\x1F\x7F\xFF", 6);
    const std::string json_text = to_json_text(order);
    auto back = parse_json(json_text);
    ASSERT_TRUE(back.ok()) << json_text;
    EXPECT_EQ((*back)["account"], std::string("\xEF\xBF\xBD(\0\x1F\x7F\xEF\xBF\xBD", 10));
    EXPECT_NE(debug_form(order).find(R"(Some("\u{fffd}")"), 0u); // built without crashing
}

TEST(HostileInput, MutatedOrderListsNeverCrash) {
    const std::string seed =
        R"([{"account":"A","orderId":1,"version":2,"legs":[{"price":1.5,"quantity":"x"}],)"
        R"("finalStatus":true,"quantity":100,"orderChainId":{"b":[1,2]},"createdTime":17},)"
        R"({"instruments":{"1":"AAPL"},"additionalFields":{"K":"V"}}])";
    int readable = 0;
    for (const std::string& text : testing_support::mutated_texts(seed, 1500)) {
        auto parsed = parse_json(text);
        if (!parsed.ok())
            continue;
        auto orders = read_orders(*parsed);
        auto instruments = read_instruments(*parsed);
        if (orders.ok()) {
            ++readable;
            for (const auto& order : *orders) {
                EXPECT_TRUE(parse_json(to_json_text(order)).ok());
                (void)debug_form(order);
            }
        }
        (void)lenient_text(*parsed);
    }
    EXPECT_GT(readable, 0);
}

} // namespace
} // namespace brisklot
