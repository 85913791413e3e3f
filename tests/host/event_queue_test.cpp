// The outgoing queue of the shells: a state-update replaces the one still waiting, in its place;
// nothing else is dropped or moves ahead of a state-update emitted before it.
#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

// Steps: "S<n>" a state-update with payload n, "P<n>" a pnl-update, "Q<n>" a position-pnl,
// "L<n>" a short-locate-update,
// "C" a connection-status, "R<n>" a reply line, "pop" hands the oldest item over. The result lists
// what was handed over, in order, then what was still waiting.
std::vector<std::string> run(const std::vector<std::string>& steps) {
    OutgoingQueue queue;
    std::vector<std::string> out;
    auto take = [&] {
        auto item = queue.pop();
        if (!item)
            return std::string("none");
        if (item->event.empty())
            return "R" + item->text;
        if (item->event == kStateUpdateEvent)
            return "S" + item->text;
        if (item->event == kPnlUpdateEvent)
            return "P" + item->text;
        if (item->event == kPositionPnlEvent)
            return "Q" + item->text;
        if (item->event == kShortLocateUpdateEvent)
            return "L" + item->text;
        return std::string("C");
    };
    for (const auto& step : steps) {
        if (step == "pop")
            out.push_back(take());
        else if (step[0] == 'S')
            queue.push_event(kStateUpdateEvent, step.substr(1));
        else if (step[0] == 'P')
            queue.push_event(kPnlUpdateEvent, step.substr(1));
        else if (step[0] == 'Q')
            queue.push_event(kPositionPnlEvent, step.substr(1));
        else if (step[0] == 'L')
            queue.push_event(kShortLocateUpdateEvent, step.substr(1));
        else if (step[0] == 'R')
            queue.push_line(step.substr(1));
        else
            queue.push_event(kConnectionStatusEvent, "{}");
    }
    out.push_back("|");
    while (!queue.empty())
        out.push_back(take());
    return out;
}

TEST(OutgoingQueue, NewestStateWaitsInThePlaceOfTheFirst) {
    struct Case {
        const char* name;
        std::vector<std::string> steps;
        std::vector<std::string> handed;
    };
    const Case cases[] = {
        {"states replace one another", {"S1", "S2", "S3"}, {"|", "S3"}},
        {"a later event stays behind the replaced state", {"S1", "C", "S2"}, {"|", "S2", "C"}},
        {"events and replies are all kept, in order",
         {"C", "S1", "L1", "R1", "L2", "S2", "R2"},
         {"|", "C", "S2", "L1", "R1", "L2", "R2"}},
        {"a state handed over is not replaced; the next one waits anew",
         {"S1", "pop", "S2", "L1", "S3"},
         {"S1", "|", "S3", "L1"}},
        {"the waiting state leaves with its place",
         {"L1", "S1", "pop", "pop", "S2", "S3"},
         {"L1", "S1", "|", "S3"}},
        {"the day's P&L waits the same way, beside the state",
         {"P1", "S1", "P2", "L1", "S2", "pop", "P3"},
         {"P2", "|", "S2", "L1", "P3"}},
        {"the positions' P&L waits apart from the day's",
         {"Q1", "P1", "Q2", "S1", "P2", "pop", "Q3"},
         {"Q2", "|", "P2", "S1", "Q3"}},
        {"nothing waiting", {"pop"}, {"none", "|"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.handed);
    }
}

// Trade-prints batches: one waiting batch per symbol takes in the later ones, in order, and
// leaves as one event in the place of the first.
TEST(OutgoingQueue, PrintBatchesJoinWhileWaiting) {
    auto batch = [](const std::string& symbol, std::vector<int> sizes) {
        std::vector<SidedPrint> prints;
        for (int size : sizes)
            prints.push_back(SidedPrint{TradePrint{symbol, 10.0, double(size), 1}, PrintSide::Ask});
        return trade_prints_payload(symbol, prints);
    };
    auto sizes = [](const std::string& payload) {
        Json parsed = Json::parse(payload);
        std::string out = parsed["symbol"].get<std::string>() + ":";
        for (const auto& p : parsed["prints"])
            out += std::to_string(p["size"].get<int>()) + ",";
        return out;
    };
    OutgoingQueue queue;
    queue.push_event(kTradePrintsEvent, batch("AAPL", {1, 2}));
    queue.push_event(kStateUpdateEvent, "S1");
    queue.push_event(kTradePrintsEvent, batch("MSFT", {7}));
    queue.push_event(kTradePrintsEvent, batch("AAPL", {3}));
    queue.push_event(kTradePrintsEvent, batch("AAPL", {4, 5}));
    queue.push_event(kTradePrintsEvent, "{not json");
    auto first = queue.pop();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, kTradePrintsEvent);
    EXPECT_EQ(sizes(first->text), "AAPL:1,2,3,4,5,");
    EXPECT_EQ(queue.pop()->text, "S1");
    EXPECT_EQ(sizes(queue.pop()->text), "MSFT:7,");
    // Unreadable, it goes out as it came; a batch after a delivery waits anew.
    EXPECT_EQ(queue.pop()->text, "{not json");
    queue.push_event(kTradePrintsEvent, batch("AAPL", {6}));
    EXPECT_EQ(sizes(queue.pop()->text), "AAPL:6,");
    EXPECT_TRUE(queue.empty());

    // A reader that never comes back holds the newest prints only.
    std::vector<int> many(kMaxWaitingPrints + 5);
    for (std::size_t i = 0; i < many.size(); ++i)
        many[i] = int(i);
    queue.push_event(kTradePrintsEvent, batch("AAPL", many));
    Json kept = Json::parse(queue.pop()->text)["prints"];
    ASSERT_EQ(kept.size(), kMaxWaitingPrints);
    EXPECT_EQ(kept[0]["size"], 5);
    EXPECT_EQ(kept.back()["size"], int(many.size() - 1));
}

} // namespace
} // namespace brisklot
