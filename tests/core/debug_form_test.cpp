// Debug forms as they appear in diagnostic lines.
#include "trading/debug_form.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace brisklot {
namespace {

// Checks the text that values take in diagnostic lines, from single numbers up to whole records.
// The record forms nest the simpler ones: a missing value is None, a present optional is wrapped
// in Some, and strings are quoted and escaped. Short records are compared in full, long ones by
// fragments.
TEST(DebugForm, Numbers) {
    // Whole values keep a trailing .0, and negative zero keeps its sign. Large values have changed
    // to exponent form by 1e16 but not at 1e15, small ones by 1e-5 but not at 1e-4.
    const std::pair<double, const char*> cases[] = {
        {100.0, "100.0"},
        {1.5, "1.5"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1.5e17, "1.5e17"},
        {1e-4, "0.0001"},
        {1e-5, "1e-5"},
        {-1.5e-7, "-1.5e-7"},
        {187.25, "187.25"},
        {std::nan(""), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& [value, text] : cases)
        EXPECT_EQ(debug_number(value), text) << value;
}

TEST(DebugForm, OptionalsTextsAndLists) {
    EXPECT_EQ(debug_form(OptText{}), "None");
    EXPECT_EQ(debug_form(OptText{"ACC1"}), R"(Some("ACC1"))");
    EXPECT_EQ(debug_form(OptNumber{100.0}), "Some(100.0)");
    EXPECT_EQ(debug_form(OptNumber{}), "None");
    EXPECT_EQ(debug_form(OptInt{-5}), "Some(-5)");
    EXPECT_EQ(debug_form(OptFlag{true}), "Some(true)");
    EXPECT_EQ(debug_form(OptFlag{false}), "Some(false)");
    EXPECT_EQ(debug_form(OptFlag{}), "None");
    EXPECT_EQ(debug_form(std::vector<std::string>{"A", "B"}), R"(["A", "B"])");
    EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
    EXPECT_EQ(debug_form(std::optional<AdditionalFields>{{{"K", "V"}, {"L", ""}}}),
              R"(Some({"K": "V", "L": ""}))");
    EXPECT_EQ(debug_form(std::optional<AdditionalFields>{}), "None");
    // The explicit length of 15 keeps the zero byte and the x after it; a view made from the bare
    // literal would end before that byte.
    EXPECT_EQ(debug_text(std::string_view("a\"b\\c\nd\te\r\x01\x1f\x7f\0x", 15)),
              R"("a\"b\\c\nd\te\r\u{1}\u{1f}\u{7f}\0x")");
    // The two bytes C3 A9 are valid UTF-8 and pass unchanged, while the lone FF becomes U+FFFD,
    // written here as its three bytes.
    EXPECT_EQ(debug_text("caf\xC3\xA9 \xFF"), "\"caf\xC3\xA9 \xEF\xBF\xBD\"");
}

TEST(DebugForm, RecordsListFieldsInDeclarationOrder) {
    PriceQuote quote{"AAPL", 1.0, {}, 187.5, 17};
    EXPECT_EQ(
        debug_form(quote),
        R"(PriceQuote { symbol: "AAPL", bid: Some(1.0), ask: None, last: Some(187.5), timestamp: Some(17) })");

    Account account{"A1", "C", true, {}, std::vector<std::string>{"STOCK"}, {}};
    EXPECT_EQ(
        debug_form(account),
        R"(Account { id: "A1", account_code: Some("C"), paper_money: Some(true), cash_type: None, trade_asset_types: Some(["STOCK"]), currency: None })");

    Order order;
    order.account = "A";
    order.version = 2;
    order.legs = std::vector<OrderLeg>{OrderLeg{}};
    // Raw JSON keeps type tags in its debug form, so these two values come out as String("AAPL")
    // and Number(5).
    order.instruments = Json{{"1", "AAPL"}, {"n", 5}};
    const std::string form = debug_form(order);
    // A backward search from position 0 can match only at the very start, so this is a prefix
    // check.
    EXPECT_EQ(
        form.rfind(
            R"(Order { account: Some("A"), order_id: None, order_code: None, version: Some(2), )",
            0),
        0u)
        << form;
    EXPECT_NE(
        form.find(
            R"(legs: Some([OrderLeg { instrument: None, position_effect: None, price: None, )"),
        std::string::npos);
    // The closing brace in the fragment ties last_fill_time to the end of the record.
    EXPECT_NE(
        form.find(
            R"(instruments: Some(Object {"1": String("AAPL"), "n": Number(5)}), created_time: None, modified_time: None, last_fill_time: None })"),
        std::string::npos)
        << form;

    Position position;
    position.position_key = PositionKey{"7", {}};
    EXPECT_NE(
        debug_form(position).find(
            R"(position_key: Some(PositionKey { instrument_id: Some("7"), position_code: None }))"),
        std::string::npos);

    ShortLocateRequest request{
        "L1", "AAPL", 100, "D", ShortLocateStatus::Quoted, ShortLocateQuote{50, 0.01, 0.5, ""},
        "t"};
    // The status prints as a bare name. The empty expiry prints as a pair of quotes, not None,
    // because it is a present but empty string.
    EXPECT_EQ(
        debug_form(request),
        R"(ShortLocateRequest { id: "L1", symbol: "AAPL", requested_quantity: 100, destination: "D", status: Quoted, quote: Some(ShortLocateQuote { available_quantity: 50, rate_per_share: 0.01, total_cost: 0.5, expires_at: "" }), created_at: "t" })");

    Instrument instrument;
    instrument.precision = 2;
    EXPECT_NE(debug_form(instrument).find("precision: Some(2), pips_size: None"),
              std::string::npos);
    EXPECT_EQ(debug_list(std::vector<PriceQuote>{}), "[]");
}

} // namespace
} // namespace brisklot
