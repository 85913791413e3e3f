// The window hands the page only the members of a state-update that changed: the split must
// find the members of any object the host writes, and the delta must name every member, in
// order, with exactly the changed ones' texts.
#include "shell/state_delta.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

using Members = std::vector<std::pair<std::string_view, std::string_view>>;

TEST(SplitObjectMembers, FindsEachMemberWhateverItsValueHolds) {
    struct Case {
        std::string_view text;
        Members members;
    };
    const Case cases[] = {
        {R"({})", {}},
        {R"( { } )", {}},
        {R"({"a":1})", {{"a", "1"}}},
        {R"({"a":-1.5e3,"b":true,"c":null})", {{"a", "-1.5e3"}, {"b", "true"}, {"c", "null"}}},
        {R"({ "a" : [1, {"x":"}"}] , "b" : {} })", {{"a", R"([1, {"x":"}"}])"}, {"b", "{}"}}},
        // Brackets, commas and escaped quotes inside strings are text, not structure.
        {R"({"s":"a,b}]\"{[","t":["\\",{"u":"\"}"}]})",
         {{"s", R"("a,b}]\"{[")"}, {"t", R"(["\\",{"u":"\"}"}])"}}},
        {R"({"we\"ird":"v"})", {{R"(we\"ird)", R"("v")"}}},
    };
    for (const auto& c : cases) {
        auto members = split_object_members(c.text);
        ASSERT_TRUE(members) << c.text;
        EXPECT_EQ(*members, c.members) << c.text;
    }
}

TEST(SplitObjectMembers, RefusesAnythingButOneWholeObject) {
    for (std::string_view text : {"", "[]", "1", R"("a")", "{", R"({"a")", R"({"a":})",
                                  R"({"a":1,})", R"({"a":1}x)", R"({"a":1}{})", R"({"a":"open})",
                                  R"({"a":[1,2})", R"({a:1})", R"({"a" 1})", R"({"a":1 "b":2})"})
        EXPECT_FALSE(split_object_members(text)) << text;
}

std::string state(std::string_view prices, std::string_view orders = R"([{"orderId":"1"}])") {
    return std::string(R"({"state":{"connected":true,"orders":)") + std::string(orders) +
           R"(,"prices":)" + std::string(prices) + "}}";
}

std::vector<std::string> changed_names(const StateDelta::Delta& delta) {
    std::vector<std::string> names;
    for (const auto& [name, text] : delta.changed)
        names.push_back(name);
    return names;
}

TEST(StateDelta, HandsOverOnlyWhatChangedAndAlwaysEveryName) {
    StateDelta page;
    const std::vector<std::string> all = {"connected", "orders", "prices"};

    auto first = page.next(state(R"({"A":1})"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->names, all);
    EXPECT_EQ(changed_names(*first), all);

    auto quote = page.next(state(R"({"A":2})"));
    ASSERT_TRUE(quote);
    EXPECT_EQ(quote->names, all);
    ASSERT_EQ(quote->changed.size(), 1u);
    EXPECT_EQ(quote->changed[0], (std::pair<std::string, std::string>{"prices", R"({"A":2})"}));

    auto same = page.next(state(R"({"A":2})"));
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->changed.empty());

    // What the page lost is sent again whole, from the last state.
    auto whole = page.everything();
    EXPECT_EQ(whole.names, all);
    EXPECT_EQ(whole.changed.back().second, R"({"A":2})");

    page.forget();
    EXPECT_EQ(changed_names(*page.next(state(R"({"A":2})"))), all);
}

TEST(StateDelta, AMemberThatComesOrGoesIsNamedAsItIs) {
    StateDelta page;
    ASSERT_TRUE(page.next(R"({"state":{"a":1,"b":2}})"));
    auto delta = page.next(R"({"state":{"b":2,"c":3}})");
    ASSERT_TRUE(delta);
    EXPECT_EQ(delta->names, (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(changed_names(*delta), std::vector<std::string>{"c"});
    // "a" is gone from what the page holds: coming back, it is new again.
    EXPECT_EQ(changed_names(*page.next(R"({"state":{"a":1,"b":2}})")),
              std::vector<std::string>{"a"});
}

TEST(StateDelta, AnotherShapeGoesWholeAndForgetsWhatThePageHeld) {
    StateDelta page;
    ASSERT_TRUE(page.next(state("{}")));
    EXPECT_FALSE(page.next(R"({"state":[]})"));
    EXPECT_FALSE(page.next(R"({"other":{}})"));
    EXPECT_FALSE(page.next(R"({"state":{"a":1}})"
                           " "));
    EXPECT_EQ(page.next(state("{}"))->changed.size(), 3u);
}

} // namespace
} // namespace brisklot
