// The outgoing queue of the shells: a state-update replaces the one still waiting, in its place;
// nothing else is dropped or moves ahead of a state-update emitted before it.
#include "shell/event_queue.hpp"

#include <gtest/gtest.h>

namespace brisklot {
namespace {

// Steps: "S<n>" a state-update with payload n, "L<n>" a short-locate-update, "C" a
// connection-status, "R<n>" a reply line, "pop" hands the oldest item over. The result lists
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
        if (item->event == kShortLocateUpdateEvent)
            return "L" + item->text;
        return std::string("C");
    };
    for (const auto& step : steps) {
        if (step == "pop")
            out.push_back(take());
        else if (step[0] == 'S')
            queue.push_event(kStateUpdateEvent, step.substr(1));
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
        {"nothing waiting", {"pop"}, {"none", "|"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.steps), c.handed);
    }
}

} // namespace
} // namespace brisklot
