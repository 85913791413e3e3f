// Hostile push frames: a piece the platform cut short, quotes and escapes around a "|"; the
// messages of the frame that are whole must still be read.
#include "dxtrade/push_wire.hpp"

#include <gtest/gtest.h>

using namespace brisklot;
using namespace brisklot::dxtrade;

namespace {

const std::string kGood = R"({"type":"TRADE","body":[{"symbol":"MSFT","last":410.5}]})";

// The symbols of the prints a frame gives, in order.
std::vector<std::string> printed(std::string_view frame) {
    std::vector<std::string> out;
    for (const auto& u : decode_frame(frame).updates)
        if (const auto* t = std::get_if<update::Trade>(&u))
            out.push_back(t->print.symbol);
    return out;
}

} // namespace

// Each frame ends with a whole TRADE message for MSFT; whatever comes before it, that print is
// read (and a whole message with a hostile symbol is read with the symbol as sent).
TEST(PushFrameAttack, WholeMessageAfterHostilePieceIsRead) {
    struct Case {
        const char* name;
        std::string frame;
        std::vector<std::string> symbols;
    };
    const std::vector<Case> cases = {
        {"escaped backslash before the closing quote",
         R"({"type":"TRADE","body":[{"symbol":"X\\","last":2}]}|)" + kGood,
         {"X\\", "MSFT"}},
        {"escaped quote and bar",
         R"({"type":"TRADE","body":[{"symbol":"\"|\"","last":2}]}|)" + kGood,
         {"\"|\"", "MSFT"}},
        {"unicode escape of a bar",
         R"({"type":"TRADE","body":[{"symbol":"A\u007cB","last":2}]}|)" + kGood,
         {"A|B", "MSFT"}},
        {"brackets inside a string",
         R"({"type":"TRADE","body":[{"symbol":"}]}|","last":2}]}|)" + kGood,
         {"}]}|", "MSFT"}},
        {"wrong length prefix", "999|" + kGood + "|1|" + kGood, {"MSFT", "MSFT"}},
        {"truncated message without a string open",
         R"(40|{"type":"TRADE","body":[{"last":2|60|)" + kGood,
         {"MSFT"}},
        {"truncated message inside a string",
         R"(40|{"type":"TRADE","body":[{"symbol":"AB|60|)" + kGood,
         {"MSFT"}},
        {"truncated message inside a string holding a bar",
         R"(40|{"type":"TRADE","body":[{"symbol":"A|B|60|)" + kGood,
         {"MSFT"}},
        {"stray closing quote in a non-JSON piece", "ab\"c|" + kGood, {"MSFT"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(printed(c.frame), c.symbols) << c.name << ": " << c.frame;
}
