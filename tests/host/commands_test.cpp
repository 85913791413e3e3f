// The command table: argument checks, search_symbol's chain, the order bar's list of matches, order
// routing, closing fractions, the settings commands and the locate commands, with a fake broker
// behind a real Host.
#include "config/config.hpp"
#include "host/version.hpp"
#include "host_fixture.hpp"
#include "platform/credentials.hpp"

#include <atomic>
#include <future>
#include <gmock/gmock.h>
#include <thread>

using namespace brisklot;
using namespace brisklot::test;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The tests call commands by name with JSON arguments: run_ok takes the answer, run_error the
// rejection text, and run_text the answer as JSON text, so the order of keys counts too. A test
// fills next_state before connect_session, because connecting refreshes the host's state.
// Positions that a test sets by hand are therefore written into host_state afterwards. The fake
// broker answers through its replaceable *_result callbacks, and what reached it is read back from
// placed and recorded().
class CommandsTest : public HostFixture {};

TEST_F(CommandsTest, TableHasTheThirtyCommands) {
    // Adding or removing a command has to change this number too, so the table cannot grow or
    // shrink unnoticed.
    EXPECT_EQ(command_table().size(), 30u);
    EXPECT_EQ(run_error("no_such_command"), "unknown command `no_such_command`");
    EXPECT_EQ(run_ok("get_version"), version_text());
}

// A session is opened first so that "Not connected" cannot be the reason for a rejection; what is
// left to fail is the arguments.
TEST_F(CommandsTest, ArgumentsAreCheckedBeforeTheCommandRuns) {
    connect_session();
    struct Case {
        const char* command;
        Json args;
        const char* error;
    };
    // A rejection names the argument and the command, then what was expected and what came. Number
    // types differ by command: place_order takes any number as quantity, while
    // request_short_locate wants an integer and refuses 1.5. A wrong list element is reported by
    // its own type, and a missing field inside `config` under the name of the outer argument. With
    // an array in place of the object there is no argument to name, so that part is left out.
    const Case cases[] = {
        {"switch_account", Json::object(),
         "invalid args `accountId` for command `switch_account`: missing required key accountId"},
        {"switch_account",
         {{"accountId", 5}},
         "invalid args `accountId` for command `switch_account`: expected a string, got an "
         "integer"},
        {"place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "LIMIT"},
          {"quantity", "100"},
          {"price", 1.0},
          {"tif", "DAY"}},
         "invalid args `quantity` for command `place_order`: expected a number, got a string"},
        {"place_order",
         {{"symbol", "AAPL"},
          {"side", "BUY"},
          {"orderType", "LIMIT"},
          {"quantity", 1},
          {"price", "1"},
          {"tif", "DAY"}},
         "invalid args `price` for command `place_order`: expected a number or null, got a "
         "string"},
        {"subscribe_quotes",
         {{"symbols", {"AAPL", 1}}},
         "invalid args `symbols` for command `subscribe_quotes`: expected a list of strings, got "
         "an integer"},
        {"request_short_locate",
         {{"symbol", "GME"}, {"quantity", 1.5}, {"destination", "X"}},
         "invalid args `quantity` for command `request_short_locate`: expected a signed 64-bit "
         "integer, got a floating-point number"},
        {"save_config",
         {{"config", {{"broker_type", "dxtrade"}}}},
         "invalid args `config` for command `save_config`: missing field `base_url`"},
        {"get_state", Json::array(),
         "invalid args for command `get_state`: expected an object of named arguments, got an "
         "array"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(run_error(c.command, c.args), c.error);
    }
    // Two of the cases are place_order calls, so an empty list shows that neither got as far as
    // the broker.
    EXPECT_TRUE(broker->placed.empty());
    // No arguments at all counts as an empty object.
    EXPECT_TRUE(run("get_hotkeys", Json()));
}

// No session is opened here. The arguments are all well formed, since a bad one would be rejected
// by the argument check first and the session check would not be seen.
TEST_F(CommandsTest, TradingCommandsNeedASession) {
    for (auto [command, args] : std::vector<std::pair<const char*, Json>>{
             {"place_order",
              {{"symbol", "A"},
               {"side", "BUY"},
               {"orderType", "MARKET"},
               {"quantity", 1},
               {"price", nullptr},
               {"tif", "DAY"}}},
             {"cancel_order", {{"orderChainId", "c1"}}},
             {"close_position", {{"positionCode", "p"}, {"symbol", "A"}}},
             {"subscribe_quotes", {{"symbols", {"A"}}}},
             {"request_short_locate", {{"symbol", "A"}, {"quantity", 1}, {"destination", "D"}}},
             {"accept_short_locate", {{"locateId", "1"}}},
             {"decline_short_locate", {{"locateId", "1"}}},
             {"search_symbol", {{"query", "a"}}},
             {"lookup_symbols", {{"query", "a"}}},
             {"close_symbol_position", {{"symbol", "A"}, {"fraction", 1}, {"price", nullptr}}}}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(run_error(command, args), "Not connected");
    }
}

// The lookup goes through the instruments the host holds, then the broker's suggestions, then its
// instrument info, and stops at the first hit. The callbacks set for one step stay in force for
// the next, so the order of the blocks matters.
TEST_F(CommandsTest, SearchSymbolChain) {
    Instrument aapl = instrument("100", "AAPL", "Apple Inc");
    // The flag is text, not a boolean: "true" shows as ETB and "false" as HTB. An instrument
    // without it, or a plain suggestion, has a null borrow_status.
    aapl.additional_fields = AdditionalFields{{"EASY_TO_BORROW", "true"}};
    next_state.instruments = {aapl, instrument("200", "straße", "lower case symbol")};
    connect_session();

    // Local, by exact symbol after upper-casing the query, then by upper-cased symbol.
    EXPECT_EQ(run_text("search_symbol", {{"query", "aapl"}}),
              R"({"symbol":"AAPL","description":"Apple Inc","borrow_status":"ETB"})");
    // The query becomes "STRASSE", which equals no held symbol as spelled. The second pass
    // upper-cases the held "straße" to "STRASSE" as well and matches, and the answer keeps the
    // held spelling.
    EXPECT_EQ(run_ok("search_symbol", {{"query", "Straße"}})["symbol"], "straße");
    // The check below would also pass on an empty log, so this first makes sure that calls are
    // being recorded at all.
    EXPECT_TRUE(broker->recorded().size() > 0);
    EXPECT_THAT(broker->recorded(), Not(Contains(HasSubstr("suggest_symbols"))));

    // Suggestions: the exact name wins over the first.
    broker->suggest_result = [] {
        return BrokerResult<std::vector<SymbolSuggestion>>(std::vector<SymbolSuggestion>{
            {"1", "MSFTX", "other", "STOCK"}, {"2", "MSFT", "Microsoft", "STOCK"}});
    };
    // MSFTX stands first in the suggestions, so taking the first entry would give the wrong
    // symbol. The broker is asked for "MSFT", the upper-cased query, not the text as typed.
    EXPECT_EQ(run_text("search_symbol", {{"query", "msft"}}),
              R"({"symbol":"MSFT","description":"Microsoft","borrow_status":null})");
    EXPECT_THAT(broker->recorded(), Contains("suggest_symbols MSFT"));

    // Empty suggestions, then instrument info.
    broker->suggest_result = [] {
        // An empty list is a successful answer, yet the chain goes on to instrument info just as
        // it does after a failed suggestion call below.
        return BrokerResult<std::vector<SymbolSuggestion>>(std::vector<SymbolSuggestion>{});
    };
    broker->info_result = [] {
        Instrument tsla = instrument("300", "TSLA", "Tesla");
        tsla.additional_fields = AdditionalFields{{"EASY_TO_BORROW", "false"}};
        return BrokerResult<Instrument>(tsla);
    };
    EXPECT_EQ(run_text("search_symbol", {{"query", "tsla"}}),
              R"({"symbol":"TSLA","description":"Tesla","borrow_status":"HTB"})");

    // Suggest fails, info fails: null, not a rejection.
    broker->suggest_result = [] {
        return BrokerResult<std::vector<SymbolSuggestion>>(Err(BrokerError::http("500")));
    };
    broker->info_result = [] {
        return BrokerResult<Instrument>(Err(BrokerError::http("404")));
    };
    // Broker errors at both steps count as "not found". The caller gets a null answer and has to
    // tell it apart from a rejection.
    EXPECT_EQ(run_ok("search_symbol", {{"query", "zzz"}}), Json());

    // A worker that fails is a rejection at either step, never a move on to the next lookup.
    broker->info_result = []() -> BrokerResult<Instrument> {
        // An exception is not a BrokerError: it comes back as a task failure carrying its what()
        // text. The suggestions still fail with the 500 set above, which is how the chain reaches
        // this call.
        throw std::runtime_error("info");
    };
    EXPECT_EQ(run_error("search_symbol", {{"query", "zzz"}}),
              "Task join error: task panicked: info");
    broker->suggest_result = []() -> BrokerResult<std::vector<SymbolSuggestion>> {
        throw std::runtime_error("suggest");
    };
    // Taken just before the call, so that the difference counts only what this one lookup sends.
    const auto calls = broker->recorded().size();
    EXPECT_EQ(run_error("search_symbol", {{"query", "zzz"}}),
              "Task join error: task panicked: suggest");
    EXPECT_EQ(broker->recorded().size(), calls + 1); // the suggestion only

    // After a disconnect the leftover state still answers; a miss is "Not connected".
    disconnect_host();
    EXPECT_EQ(run_ok("search_symbol", {{"query", "aapl"}})["symbol"], "AAPL");
    EXPECT_EQ(run_error("search_symbol", {{"query", "zzz"}}), "Not connected");
}

// The list joins held instruments with the broker's suggestions, each symbol once, and puts an
// exact match first. Whoever reads it can tell from the first entry whether the typed symbol
// exists, so a doubtful answer has to be a rejection and not a shorter list.
TEST_F(CommandsTest, LookupSymbolsListsMatchesExactFirst) {
    Instrument aapl = instrument("100", "AAPL", "Apple Inc");
    // This key gives the ETB status as well, just as EASY_TO_BORROW does for an instrument that
    // has only that one.
    aapl.additional_fields = AdditionalFields{{"VISION_EASY_TO_BORROW", "true"}};
    Instrument aal = instrument("101", "AAL", "American Airlines");
    aal.additional_fields = AdditionalFields{{"EASY_TO_BORROW", "false"}};
    next_state.instruments = {aapl, aal, instrument("102", "MSFT", "Microsoft")};
    connect_session();
    broker->suggest_result = [] {
        // AAPL is also held by the host, so it must not appear twice. AAON comes from the
        // suggestions alone and so has a null borrow_status.
        return BrokerResult<std::vector<SymbolSuggestion>>(std::vector<SymbolSuggestion>{
            {"1", "AAPL", "Apple Inc", "STOCK"}, {"2", "AAON", "AAON Inc", "STOCK"}});
    };
    struct Case {
        const char* query;
        // What the broker answers when asked for the exact symbol itself, set anew for each case.
        std::function<BrokerResult<Instrument>()> info;
        const char* answer; // JSON, or the rejection after "!"
    };
    auto info_fails = [] {
        // not_found is a definite answer, that the platform does not list the symbol, and leaves
        // the list valid. The HTTP error used further down leaves the question open and turns the
        // lookup into a rejection.
        return BrokerResult<Instrument>(Err(BrokerError::not_found("not listed")));
    };
    // For "aa" the held AAPL and AAL come in the order the host holds them, then AAON from the
    // suggestions. For "aal" the held AAL leads. AAPL does not start with "AAL" and is there only
    // because the broker suggested it, but it still gets its ETB from the held instrument.
    const std::vector<Case> cases = {
        // No exact match anywhere and the platform does not list it: the list has none first, so
        // the page knows "AA" is unknown.
        {"aa", info_fails,
         R"([{"symbol":"AAPL","description":"Apple Inc","borrow_status":"ETB"},)"
         R"({"symbol":"AAL","description":"American Airlines","borrow_status":"HTB"},)"
         R"({"symbol":"AAON","description":"AAON Inc","borrow_status":null}])"},
        // The exact match leads; a suggestion of a held instrument carries the host's status.
        {"aal", info_fails,
         R"([{"symbol":"AAL","description":"American Airlines","borrow_status":"HTB"},)"
         R"({"symbol":"AAPL","description":"Apple Inc","borrow_status":"ETB"},)"
         R"({"symbol":"AAON","description":"AAON Inc","borrow_status":null}])"},
        // An exact match the suggestions lack is asked for directly.
        {"aa",
         [] {
             // The host does not hold AA and the broker does not suggest it, so only the direct
             // ask can supply it. It then goes ahead of the held instruments.
             Instrument aa = instrument("7", "AA", "Alcoa");
             aa.additional_fields = AdditionalFields{{"EASY_TO_BORROW", "true"}};
             return BrokerResult<Instrument>(aa);
         },
         R"([{"symbol":"AA","description":"Alcoa","borrow_status":"ETB"},)"
         R"({"symbol":"AAPL","description":"Apple Inc","borrow_status":"ETB"},)"
         R"({"symbol":"AAL","description":"American Airlines","borrow_status":"HTB"},)"
         R"({"symbol":"AAON","description":"AAON Inc","borrow_status":null}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        broker->info_result = c.info;
        EXPECT_EQ(run_text("lookup_symbols", {{"query", c.query}}), c.answer);
    }

    // The direct ask failed, or the suggestions failed too: whether the platform knows the
    // symbol is not known, a rejection (never a list without it).
    broker->info_result = [] {
        return BrokerResult<Instrument>(Err(BrokerError::http("500")));
    };
    EXPECT_EQ(run_error("lookup_symbols", {{"query", "aa"}}),
              "Symbol lookup failed: HTTP error: 500");
    broker->suggest_result = [] {
        return BrokerResult<std::vector<SymbolSuggestion>>(Err(BrokerError::http("500")));
    };
    // Only the rejection itself is checked here, not its wording.
    EXPECT_FALSE(run_error("lookup_symbols", {{"query", "zz"}}).empty());
    // Neither answered, the platform does not list it: an empty list.
    broker->info_result = info_fails;
    // The suggestions still fail with the 500 set above. The not_found answer alone settles that
    // "ZZ" does not exist, so the failure does not turn into a rejection.
    EXPECT_EQ(run_text("lookup_symbols", {{"query", "zz"}}), "[]");
    // Without a session a held instrument still answers; a text it does not name exactly is
    // "Not connected" (a list without it would mark a real symbol unknown).
    disconnect_host();
    EXPECT_EQ(run_text("lookup_symbols", {{"query", "msft"}}),
              R"([{"symbol":"MSFT","description":"Microsoft","borrow_status":null}])");
    // "msf" is the start of the held MSFT, so a partial match exists, but without a session nobody
    // can say whether MSF is itself a symbol.
    EXPECT_EQ(run_error("lookup_symbols", {{"query", "msf"}}), "Not connected");
    EXPECT_EQ(run_error("lookup_symbols", {{"query", "zz"}}), "Not connected");
}

TEST_F(CommandsTest, PlaceOrderFindsInstrumentAndClosingEffect) {
    next_state.instruments = {instrument("100", "AAPL")};
    connect_session();
    (*host_state.state.lock())->positions = {position("AAPL", 50)}; // after the connect's refresh
    auto order_args = [](const char* side) {
        // The symbol is in lower case on purpose: the position, the instrument and the closing
        // effect must all be found despite it.
        return Json{{"symbol", "aapl"}, {"side", side},    {"orderType", "LIMIT"},
                    {"quantity", 10},   {"price", 187.25}, {"tif", "DAY"}};
    };
    // The broker's reply is handed on as one JSON string. It is not parsed, so the page receives
    // text that happens to hold an object.
    EXPECT_EQ(run_ok("place_order", order_args("SELL")), "{\"orderId\":1}");
    EXPECT_EQ(run_ok("place_order", order_args("BUY")), "{\"orderId\":1}");
    ASSERT_EQ(broker->placed.size(), 2u);
    EXPECT_EQ(broker->placed[0].symbol, "AAPL"); // as the positions spell it
    // Selling against the long position of 50 reduces it, so the order is marked CLOSING. The BUY
    // adds to the position and carries no effect at all.
    EXPECT_EQ(broker->placed[0].position_effect, "CLOSING");
    EXPECT_EQ(broker->placed[0].instrument_id, "100");
    EXPECT_EQ(broker->placed[0].price, 187.25);
    EXPECT_EQ(broker->placed[1].position_effect, std::nullopt);

    broker->place_result = [] {
        return BrokerResult<std::string>(Err(BrokerError::http("HTTP 400 from x: margin")));
    };
    // From here stderr is held back until GetCapturedStderr is called, so the rejected order has
    // to run between the two.
    testing::internal::CaptureStderr();
    EXPECT_EQ(run_error("place_order", order_args("BUY")), "HTTP error: HTTP 400 from x: margin");
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                HasSubstr("[order] FAILED: HTTP error: HTTP 400 from x: margin\n"));

    broker->place_result = []() -> BrokerResult<std::string> {
        // A crash in the connector reaches the caller as a rejection with the exception's text; it
        // does not bring the host down.
        throw std::runtime_error("connector crashed");
    };
    EXPECT_EQ(run_error("place_order", order_args("BUY")),
              "Task join error: task panicked: connector crashed");
}

TEST_F(CommandsTest, CloseSymbolPositionFractions) {
    struct Case {
        // The sign gives the direction: a negative quantity is a short position, which is closed
        // with a BUY.
        double quantity;
        double fraction;
        // With a price the close is sent as a LIMIT order at that price, without one as a MARKET
        // order.
        std::optional<double> price;
        const char* side;
        double amount;
        const char* type;
    };
    // The amount is the size without its sign times the fraction, in whole shares: 3 × 0.5 = 1.5
    // gives 2, and 5 × 0.1 = 0.5 gives 1, so a small position can still be closed. It is held to
    // the position's size: 7 × 2 = 14 gives 7, as more would reverse the position. No case has a
    // result below one half or between whole and half, so rounding up and rounding halves up would
    // both pass.
    const Case cases[] = {
        {3, 0.5, 12.5, "SELL", 2, "LIMIT"},          {1, 0.5, std::nullopt, "SELL", 1, "MARKET"},
        {5, 0.1, std::nullopt, "SELL", 1, "MARKET"}, {-4, 1, std::nullopt, "BUY", 4, "MARKET"},
        {7, 2, std::nullopt, "SELL", 7, "MARKET"},   {-3, 0.5, 9.0, "BUY", 2, "LIMIT"},
    };
    next_state.instruments = {instrument("100", "AAPL")};
    connect_session();
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("q={} fraction={}", c.quantity, c.fraction));
        (*host_state.state.lock())->positions = {position("AAPL", c.quantity)};
        *host_state.exposure.lock() = ExposureBook{}; // each case on its own, nothing closing
        // Each case reads placed[0], so the order of the case before has to be gone.
        broker->placed.clear();
        // A missing price is sent as an explicit null, the form in which the command takes "no
        // price".
        Json price = c.price ? Json(*c.price) : Json();
        run_ok("close_symbol_position",
               {{"symbol", "aapl"}, {"fraction", c.fraction}, {"price", price}});
        ASSERT_EQ(broker->placed.size(), 1u);
        const auto& placed = broker->placed[0];
        EXPECT_EQ(placed.symbol, "AAPL");
        EXPECT_EQ(placed.side, c.side);
        EXPECT_EQ(placed.quantity, c.amount);
        EXPECT_EQ(placed.order_type, c.type);
        EXPECT_EQ(placed.price, c.price);
        EXPECT_EQ(placed.tif, "DAY");
        EXPECT_EQ(placed.position_effect, "CLOSING");
        EXPECT_EQ(placed.instrument_id, "100");
    }
}

// Two closes of one symbol at once (a double click, or Close and then a close hotkey) would both
// be sized from the same position and reverse it: the second finds nothing left to close, while
// the first is with the broker and after it answered until the lists show its fate. A close of
// half takes half of what is left. Another symbol's close is not held up.
TEST_F(CommandsTest, ASecondCloseFindsNothingLeft) {
    connect_session();
    (*host_state.state.lock())->positions = {position("AAPL", 100), position("MSFT", 5)};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // Counted on the threads that run the broker calls and polled on the test's thread, hence
    // atomic.
    std::atomic<int> calls{0};
    // The first order waits inside the broker until release is set; later ones return at once.
    // That holds the first close in the state "sent but not answered" while the others are tried.
    broker->place_result = [&]() -> BrokerResult<std::string> {
        if (calls++ == 0)
            released.wait();
        return std::string("placed");
    };
    auto args = [](const char* symbol, double fraction = 1) {
        return Json{{"symbol", symbol}, {"fraction", fraction}, {"price", nullptr}};
    };
    // The call does not return until the broker is released, so it needs a thread of its own.
    std::thread first(
        [&] { EXPECT_EQ(run_ok("close_symbol_position", args("AAPL", 0.5)), "placed"); });
    // Waits until the first close is with the broker, which means its 50 shares are already
    // claimed. Without this the full close below could come first, take all 100 and leave the
    // first with nothing.
    while (calls.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Half of the 100 is closing, so a full close gets the other 50. The blanks and lower case
    // must lead to the same symbol, or its claim would be missed.
    EXPECT_EQ(run_ok("close_symbol_position", args(" aapl ")), "placed");
    EXPECT_EQ(run_error("close_symbol_position", args("aapl")),
              "Nothing left to close: 100 AAPL already closing");
    EXPECT_EQ(run_ok("close_symbol_position", args("MSFT")), "placed");
    // Must come before the join: the first thread is waiting on it, and joining first would hang
    // the test.
    release.set_value();
    first.join();
    // Both orders are answered by now, but the positions in the state still show 100. Going by
    // them alone would sell the same shares again.
    EXPECT_EQ(run_error("close_symbol_position", args("AAPL")),
              "Nothing left to close: 100 AAPL already closing");
    // Closing by position code goes through the same accounting, so it is no way round the limit.
    EXPECT_EQ(run_error("close_position", {{"positionCode", "AAPL"}, {"symbol", "AAPL"}}),
              "Nothing left to close: 100 AAPL already closing");
    ASSERT_EQ(broker->placed.size(), 3u); // AAPL 50 and the other 50, MSFT 5
    // Checked as a sum because the total is what counts: more than the 100 held would turn the
    // long position into a short one.
    EXPECT_EQ(broker->placed[0].quantity + broker->placed[1].quantity, 100);
    EXPECT_EQ(broker->placed[2].quantity, 5);
}

// Covers positions with parts missing. The first has no symbol, only a position code, and is found
// by that; the second has no quantity.
TEST_F(CommandsTest, CloseSymbolPositionLookupAndRejections) {
    connect_session();
    auto args = [](const char* symbol) {
        return Json{{"symbol", symbol}, {"fraction", 1}, {"price", nullptr}};
    };
    (*host_state.state.lock())->positions = {position(std::nullopt, 5, std::string("GME")),
                                             position("ZERO", std::nullopt)};
    run_ok("close_symbol_position", args("gme"));
    ASSERT_EQ(broker->placed.size(), 1u);
    EXPECT_EQ(broker->placed[0].symbol, "GME");
    // The rejection repeats the symbol as typed, not upper-cased.
    EXPECT_EQ(run_error("close_symbol_position", args("nope")), "No position found for nope");
    // A position whose quantity is not known is treated like one of zero: there is no size to work
    // from, so no order is sent.
    EXPECT_EQ(run_error("close_symbol_position", args("zero")),
              "Position for zero has zero quantity");
}

TEST_F(CommandsTest, CancelOrderNeedsACurrentAccount) {
    // Cleared before connecting, so the session is open and the missing account is the only thing
    // in the way.
    next_state.current_account.reset();
    connect_session();
    EXPECT_EQ(run_error("cancel_order", {{"orderChainId", "c1"}}), "No account ID available");
    (*host_state.state.lock())->current_account = account("A1", true);
    // The account is looked up when the command runs, so one that arrives after the connect is
    // used without connecting again.
    EXPECT_EQ(run_ok("cancel_order", {{"orderChainId", "c1"}}), Json());
    EXPECT_THAT(broker->recorded(), Contains("cancel_order A1 c1"));
}

TEST_F(CommandsTest, PassThroughCommands) {
    next_state.short_locate_destinations = {"LOCATE"};
    connect_session();
    (*host_state.state.lock())->positions = {position("AAPL", 5, std::string("P1"))};
    // The symbol goes to the broker as typed, "close_position P1 aapl", since the position code
    // already names the position. The locate request below does upper-case its symbol, "gme" to
    // "GME". The expected calls pin down both.
    EXPECT_EQ(run_ok("close_position", {{"positionCode", "P1"}, {"symbol", "aapl"}}), Json());
    EXPECT_EQ(run_ok("subscribe_quotes", {{"symbols", {"AAPL", "MSFT"}}}), Json());
    EXPECT_EQ(run_ok("request_short_locate",
                     {{"symbol", "gme"}, {"quantity", 200}, {"destination", "LOCATE"}}),
              Json());
    EXPECT_EQ(run_ok("accept_short_locate", {{"locateId", "L1"}}), Json());
    EXPECT_EQ(run_ok("decline_short_locate", {{"locateId", "L2"}}), Json());
    EXPECT_EQ(run_ok("get_short_locate_destinations").dump(), R"(["LOCATE"])");
    auto calls = broker->recorded();
    for (const char* call : {"close_position P1 aapl", "subscribe_quotes AAPL MSFT",
                             "request_short_locate GME 200 LOCATE", "accept_short_locate L1",
                             "decline_short_locate L2"})
        EXPECT_THAT(calls, Contains(call));

    // One failing status serves both commands. subscribe_quotes puts its own "Subscribe failed: "
    // in front of the broker's text, while accept_short_locate passes it on unchanged.
    broker->status_result = [] {
        return BrokerStatus(Err(BrokerError::websocket("closed")));
    };
    EXPECT_EQ(run_error("subscribe_quotes", {{"symbols", {"AAPL"}}}),
              "Subscribe failed: WebSocket error: closed");
    EXPECT_EQ(run_error("accept_short_locate", {{"locateId", "L1"}}), "WebSocket error: closed");
}

TEST_F(CommandsTest, GetStateBeforeAnySession) {
    // Having no session is a normal answer here, not a rejection as with the trading commands, so
    // the page can ask for the state at any time.
    EXPECT_EQ(run_text("get_state"), R"({"connected":false,"account":null,"state":null})");
    EXPECT_EQ(run_ok("get_short_locate_destinations").dump(), "[]");
}

TEST_F(CommandsTest, GetConfigDefaultsWithoutConfigOrCredentials) {
    // Compared as text, so this fixes the names and order of the keys as well as the defaults.
    // Values that are not set come as "" or null, and none of the keys is left out.
    EXPECT_EQ(
        run_text("get_config"),
        R"({"broker_type":"dxtrade","base_url":"","username":"","password":"",)"
        R"("password_stored":false,"gateway_address":"","client_id":null,"account_id":"","allow_live":false,)"
        R"("theme":null})");
    EXPECT_EQ(run_ok("get_hotkeys").dump(), "[]");
}

// A complete form as the dialog sends it. The empty gateway_address stands for "not set", and the
// theme is there to show that save_config does not take it over.
Json config_payload() {
    return {{"broker_type", "ibkr"}, {"base_url", "https://dx.example"},
            {"username", "trader"},  {"password", "s3cret"},
            {"gateway_address", ""}, {"client_id", 7},
            {"account_id", "DU1"},   {"allow_live", true},
            {"theme", "ignored"}};
}

TEST_F(CommandsTest, SaveConfigWithoutLoadedConfigWritesNoBindings) {
    EXPECT_EQ(run_ok("save_config", {{"config", config_payload()}}), Json());
    // The event goes out on each successful save, even with no bindings to report; its payload is
    // then null.
    ASSERT_EQ(sink.named("hotkeys-updated").size(), 1u);
    EXPECT_EQ(sink.named("hotkeys-updated")[0].payload, Json());
    EXPECT_EQ(run_ok("get_hotkeys").dump(), "[]");

    auto saved = load_config(appdata() / "brisklot" / "config.toml");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->hotkeys.empty());
    // The payload has no such field, so the value comes from the defaults.
    EXPECT_EQ(saved->tui.refresh_ms, 100u);
    EXPECT_EQ(saved->broker.broker_type, "ibkr");
    // An empty text in the form is saved as absent, not as an empty address.
    EXPECT_EQ(saved->broker.gateway_address, std::nullopt);
    EXPECT_EQ(saved->broker.client_id, 7);
    EXPECT_EQ(saved->account.id, "DU1");
    EXPECT_FALSE(saved->theme);
    EXPECT_THAT(read_file(appdata() / "brisklot" / "config.toml"), Not(HasSubstr("s3cret")));

    // The password stays in the host: the page learns only that one is stored.
    Json shown = run_ok("get_config");
    EXPECT_EQ(shown["username"], "trader");
    EXPECT_EQ(shown["password"], "");
    EXPECT_EQ(shown["password_stored"], true);
    EXPECT_EQ(shown["client_id"], 7);
    EXPECT_EQ(shown["broker_type"], "ibkr");
    EXPECT_THAT(run_text("get_config"), Not(HasSubstr("s3cret")));

    // Saved again without retyping it: the stored password stays, the user name changes.
    Json again = config_payload();
    again["username"] = "trader2";
    // An empty password means "keep the stored one". The page never receives the password, so it
    // has nothing else to send when the user leaves the field alone.
    again["password"] = "";
    run_ok("save_config", {{"config", again}});
    // Read from the credential store itself, because get_config blanks the password and could not
    // show which one is kept.
    auto stored = load_credentials();
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(stored->username, "trader2");
    EXPECT_EQ(stored->password, "s3cret");
    EXPECT_EQ(run_ok("get_config")["password_stored"], true);
}

TEST_F(CommandsTest, SaveConfigKeepsWhatTheDialogDoesNotShow) {
    Config loaded = test_config();
    // An action that names nothing known is kept as it stands; a save must not drop a binding
    // because it cannot interpret it.
    loaded.hotkeys = {HotkeyBinding{"Shift+Q", "mystery_action", 3.0, std::nullopt}};
    loaded.theme = "midnight";
    loaded.tui.refresh_ms = 5;
    loaded.tui.debug_log = "x.log";
    *host_state.config.lock() = loaded;
    Json payload = config_payload();
    // A broker type that is not recognised is saved as "dxtrade", not written through.
    payload["broker_type"] = "anything";
    run_ok("save_config", {{"config", payload}});
    auto saved = load_config(appdata() / "brisklot" / "config.toml");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->hotkeys, loaded.hotkeys);
    EXPECT_EQ(saved->theme, "midnight");
    EXPECT_EQ(saved->tui, loaded.tui);
    EXPECT_EQ(saved->broker.broker_type, "dxtrade");
    EXPECT_EQ(
        run_text("get_hotkeys"),
        R"([{"key":"Shift+Q","action":"mystery_action","quantity":3.0,"price_offset":null}])");
}

// A file with a bad value, limits, hotkeys and keys this program does not know: the Settings
// save changes the lines of the keys it changed and nothing else.
TEST_F(CommandsTest, SaveConfigEditsOnlyTheChangedLines) {
    // The warnings checked below give positions in this text, so adding or removing a row above
    // them changes the expected numbers. broker_type, client_id and allow_live already have the
    // values of config_payload, so a save must leave their rows alone; only base_url and the
    // account id differ.
    const std::string original = R"(# my trading setup
[broker]
base_url = "https://dx.example"   # the demo server
broker_type = "ibkr"
client_id = 7
nickname = "kept"

[account]
allow_live = true

[tui]
refresh_ms = -1

[[hotkeys]]
key = "F5"
action = "limit_buy"
quantity = 300.0

[risk]
max_daily_loss = 500.0
max_order_shraes = 100

[colours]
background = "black"
)";
    auto path = appdata() / "brisklot" / "config.toml";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << original;
    auto store = make_memory_store();
    std::vector<std::string> warnings;
    *host_state.config.lock() = load_startup_config(path, *store, &warnings);
    // Bad values and unknown keys only lead to warnings; the rest of the file is still loaded.
    ASSERT_TRUE(*host_state.config.lock());
    EXPECT_THAT(warnings, Contains(HasSubstr("line 12: `tui.refresh_ms`")));
    EXPECT_THAT(warnings, Contains(HasSubstr("line 21: `risk.max_order_shraes`: unknown key")));

    Json payload = config_payload();
    payload["base_url"] = "https://live.example";
    payload["account_id"] = "DU1";
    run_ok("save_config", {{"config", payload}});
    std::string expected = original;
    expected.replace(expected.find("https://dx.example"), 18, "https://live.example");
    // The 18 covers "allow_live = true" and its line break. A key the file lacks is added at the
    // end of its own table, before the blank row.
    expected.replace(expected.find("allow_live = true\n"), 18, "allow_live = true\nid = \"DU1\"\n");
    EXPECT_EQ(read_file(path), expected);

    run_ok("save_theme", {{"theme", "dark"}});
    // The theme is a top-level key. In TOML it has to stand before the first table header, or it
    // would belong to that table.
    EXPECT_EQ(read_file(path), "theme = \"dark\"\n" + expected);
}

TEST_F(CommandsTest, SaveConfigWriteFailureKeepsOldConfig) {
    // A file where the folder should be makes the write fail.
    std::ofstream(appdata() / "brisklot") << "not a folder";
    *host_state.config.lock() = test_config();
    std::string error = run_error("save_config", {{"config", config_payload()}});
    EXPECT_THAT(error, ::testing::StartsWith("Failed to save config: "));
    // Still the address from test_config: the configuration in memory changes only once the file
    // is written, so the two cannot drift apart.
    EXPECT_EQ((*host_state.config.lock())->broker.base_url, "http://127.0.0.1:1");
    // No event either, as listeners would otherwise take over bindings from a save that did not
    // happen.
    EXPECT_TRUE(sink.named("hotkeys-updated").empty());
}

TEST_F(CommandsTest, SaveTheme) {
    // No configuration loaded: said, and no file of defaults is made.
    EXPECT_EQ(run_error("save_theme", {{"theme", "dark"}}),
              "Failed to save config: no configuration is loaded");
    EXPECT_FALSE(std::filesystem::exists(appdata() / "brisklot" / "config.toml"));

    *host_state.config.lock() = test_config();
    run_ok("save_theme", {{"theme", "dark"}});
    EXPECT_EQ(load_config(appdata() / "brisklot" / "config.toml")->theme, "dark");
    EXPECT_EQ(run_ok("get_config")["theme"], "dark");
    // Both the word "default" and an empty text mean "no theme".
    for (const char* reset : {"default", ""}) {
        // Set again before each reset, so that the second round also has a theme to remove.
        run_ok("save_theme", {{"theme", "dark"}});
        run_ok("save_theme", {{"theme", reset}});
        EXPECT_FALSE(load_config(appdata() / "brisklot" / "config.toml")->theme);
        // The key itself has to go: an empty `theme` left in the file would be a value, not the
        // default.
        EXPECT_THAT(read_file(appdata() / "brisklot" / "config.toml"), Not(HasSubstr("theme")));
    }
}

TEST_F(CommandsTest, ConnectAndDisconnectCommands) {
    EXPECT_EQ(run_error("connect"), "No config loaded. Press Escape to configure.");
    *host_state.config.lock() = test_config();
    EXPECT_EQ(run_ok("connect"), Json());
    EXPECT_EQ(run_ok("switch_account", {{"accountId", "A1"}}), Json());
    answering_drain([this] { EXPECT_EQ(run_ok("disconnect"), Json()); });
    EXPECT_EQ(run_ok("get_state")["connected"], false);
}

TEST(UnicodeUpper, WholeTextNotBytes) {
    EXPECT_EQ(unicode_upper("aapl"), "AAPL");
    EXPECT_EQ(unicode_upper("éa"), "ÉA");
    // "ß" becomes two letters, so the result can have more characters than the input. Upper-casing
    // byte by byte could do neither this nor the "é" above, and symbol lookup relies on it for
    // "straße".
    EXPECT_EQ(unicode_upper("straße"), "STRASSE");
}

} // namespace

// Builds the host by hand, without the fixture, because the warnings are given to HostState when
// it is constructed.
TEST(StartupWarnings, ReachThePageThroughGetWarnings) {
    HostState state(std::nullopt,
                    {"Password left in config.toml: the credential store refused it"});
    RecordingSink sink;
    BlockingPool pool;
    Host host(state, sink, pool);
    CommandContext context{host};
    auto reply = dispatch_command(context, "get_warnings", Json());
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The reply of dispatch_command is JSON already turned into text, hence the comparison with a
    // string.
    EXPECT_EQ(*reply, R"(["Password left in config.toml: the credential store refused it"])");

    HostState quiet;
    Host calm(quiet, sink, pool);
    CommandContext calm_context{calm};
    // Without warnings the reply is an empty list, not null, so the page can go through it without
    // a check.
    EXPECT_EQ(*dispatch_command(calm_context, "get_warnings", Json()), "[]");
}

TEST(BlockingPool, ASpawnedTaskThatThrowsEndsOnlyItself) {
    BlockingPool pool;
    testing::internal::CaptureStderr();
    // Set while the exception leaves the task, just before the pool logs it.
    auto unwound = std::make_shared<std::promise<void>>();
    // The destructor runs while the exception unwinds the task, so the test learns that the throw
    // has happened without the task ever finishing normally. The promise is shared because the
    // task runs on another thread and may still hold it when the test moves on.
    struct Signal {
        std::shared_ptr<std::promise<void>> done;
        ~Signal() { done->set_value(); }
    };
    ASSERT_TRUE(pool.spawn([unwound] {
        Signal signal{unwound};
        throw std::runtime_error("boom");
    }));
    // The limit turns a task that never runs into a failure instead of a test that hangs.
    ASSERT_EQ(unwound->get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // The pool must still take work and return its result after the throw; this is the "only
    // itself" of the test's name.
    auto after = pool.run([] { return 7; });
    ASSERT_TRUE(after.ok());
    EXPECT_EQ(*after, 7);
    // The signal comes before the pool writes its message, so the captured text is read only after
    // a pause that leaves time for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[pool] task failed: boom"),
              std::string::npos);
}
