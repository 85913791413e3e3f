// Reading the account as the DXtrade push channel lists it: the required id, the strict fields
// and lists, and broken account lists that must never crash the reader.
#include "dxtrade/records_wire.hpp"
#include "json_inputs.hpp"
#include "trading/debug_form.hpp"

#include <gtest/gtest.h>

namespace brisklot::dxtrade {
namespace {

using testing_support::error_of;
using testing_support::json;

// The id must be present but may have any of the JSON types tried here. Null becomes empty text, a
// string stays as it is, and an object becomes its compact JSON text with sorted keys. A missing
// id is an error, not an empty id.
TEST(ReadDxTradeAccount, IdIsRequiredAndBecomesText) {
    struct Case {
        const char* json;
        const char* id;
    };
    const Case cases[] = {
        {R"({"id": null})", ""},
        {R"({"id": 42})", "42"},
        {R"({"id": "ACC-1"})", "ACC-1"},
        {R"({"id": {"b": 1, "a": [true]}})", R"({"a":[true],"b":1})"},
    };
    for (const auto& c : cases) {
        auto account = read_dxtrade_account(json(c.json));
        ASSERT_TRUE(account.ok()) << c.json;
        EXPECT_EQ(to_account(*account).id, c.id);
    }
    EXPECT_EQ(error_of(read_dxtrade_account, R"({"accountCode": "X"})"), "missing field `id`");

    auto account = read_dxtrade_account(json(R"({"id": 7, "accountCode": "C", "paperMoney": true,
        "cashType": "CASH", "tradeAssetTypes": ["STOCK", "OPTION"], "currency": "USD"})"));
    ASSERT_TRUE(account.ok());
    EXPECT_EQ(to_account(*account), (Account{"7", "C", true, "CASH",
                                             std::vector<std::string>{"STOCK", "OPTION"}, "USD"}));
    // Optional fields are still strict when present: a single number in the list, a text in place
    // of the list or "true" in quotes refuses the account.
    EXPECT_FALSE(read_dxtrade_account(json(R"({"id": 1, "tradeAssetTypes": ["A", 1]})")).ok());
    EXPECT_FALSE(read_dxtrade_account(json(R"({"id": 1, "tradeAssetTypes": "A"})")).ok());
    EXPECT_FALSE(read_dxtrade_account(json(R"({"id": 1, "paperMoney": "true"})")).ok());
    // One account without an id refuses the whole list, including the good account before it.
    EXPECT_FALSE(read_dxtrade_accounts(json(R"([{"id": 1}, {}])")).ok());
}

TEST(ReadDxTradeAccount, MutatedAccountListsNeverCrash) {
    const std::string seed =
        R"([{"id":7,"accountCode":"C","paperMoney":true,"cashType":"CASH",)"
        R"("tradeAssetTypes":["STOCK","OPTION"],"currency":"USD"},{"id":{"b":[1,"x"]}},)"
        R"({"id":null,"paperMoney":false,"tradeAssetTypes":[]}])";
    // Counts the lists that got as far as conversion. Without the check at the end, the test would
    // also pass if every mutated text were refused early.
    int readable = 0;
    for (const std::string& text : testing_support::mutated_texts(seed, 1500)) {
        auto parsed = parse_json(text);
        if (!parsed.ok())
            continue;
        auto accounts = read_dxtrade_accounts(*parsed);
        if (!accounts.ok())
            continue;
        ++readable;
        for (const auto& account : *accounts) {
            const Account shared = to_account(account);
            // Whatever text a mutation left in the fields, the written account has to be valid
            // JSON again.
            EXPECT_TRUE(parse_json(to_json_text(shared)).ok());
            (void)debug_form(shared);
        }
    }
    EXPECT_GT(readable, 0);
}

} // namespace
} // namespace brisklot::dxtrade
