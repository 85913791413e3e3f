// Push-channel decoding on recorded frames: framing, envelopes, every message type, order
// completion, short locates, and the exact "[ws]" debug lines.
#include "dxtrade/push_wire.hpp"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

using namespace brisklot;
using namespace brisklot::dxtrade;

namespace {

// Debug lines are decided once per process: switch them on before anything logs.
const bool g_debug_on = [] {
    // The last argument 1 replaces a value already set in the environment, so the stderr
    // comparisons below don't depend on how the test program is started.
    setenv("BRISKLOT_DEBUG", "1", 1);
    return true;
}();

// Binary mode keeps the recorded bytes as they are, line ends included. A file that can't be
// opened gives an empty string and no error here, so a wrong name shows up only as failed
// expectations in the calling test.
std::string frame_file(const std::string& name) {
    std::ifstream in(std::string(BRISKLOT_TEST_DATA) + "/dxtrade/frames/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Returns a reference into r, so r has to outlive it. An index past the end is reported by
// EXPECT_LT and then at() throws; an update of another type makes std::get throw. Either exception
// ends the test as failed. Further updates in r are not looked at, so a test has to check the
// count itself.
template <class T>
const T& only(const FrameResult& r, std::size_t index = 0) {
    EXPECT_LT(index, r.updates.size());
    return std::get<T>(r.updates.at(index));
}

// Decodes with stderr captured; returns the captured lines.
FrameResult decode_captured(std::string_view frame, std::string& err) {
    // Capture has to start before the decode and end after it. err is overwritten, not appended
    // to, so a test can pass the same string to several decodes and each time see only the lines
    // of the latest one.
    testing::internal::CaptureStderr();
    FrameResult r = decode_frame(frame);
    err = testing::internal::GetCapturedStderr();
    return r;
}

} // namespace

// The scheme picks the socket scheme: https gives wss, http gives ws. The URL keeps host, port and
// base path and puts /client/connector after them, while the host function drops scheme and path
// but keeps the port.
TEST(PushUrl, SchemesAuthorityAndFixedQuery) {
    const std::string fixed =
        "&X-Atmosphere-Framework=2.3.2-javascript&X-Atmosphere-Transport=websocket"
        "&X-Atmosphere-TrackMessageSize=true&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8"
        "&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";
    // Checks the expected text itself: the literal is joined from three pieces, and a character
    // lost at a seam would otherwise look like a fault in push_channel_url.
    ASSERT_EQ(fixed.size(), 215u);
    EXPECT_EQ(push_channel_url("https://dx.example.com:8443/pre"),
              "wss://dx.example.com:8443/pre/client/connector?X-Atmosphere-tracking-id=0" + fixed);
    EXPECT_EQ(push_channel_url("http://127.0.0.1:5000"),
              "ws://127.0.0.1:5000/client/connector?X-Atmosphere-tracking-id=0" + fixed);
    EXPECT_EQ(push_channel_host("https://dx.example.com:8443/pre/x"), "dx.example.com:8443");
    EXPECT_EQ(push_channel_host("http://127.0.0.1:5000"), "127.0.0.1:5000");
    // Without a scheme the host is everything up to the first slash.
    EXPECT_EQ(push_channel_host("no-scheme.example/path"), "no-scheme.example");
}

// A tracking id goes into its own field of the result and leaves no debug line, so an empty
// updates list with no log output is a normal outcome.
TEST(Frames, TrackingIdFrameGivesNoMessage) {
    std::string err;
    auto r = decode_captured(frame_file("tracking_id.txt"), err);
    ASSERT_TRUE(r.tracking_id);
    EXPECT_EQ(*r.tracking_id, "0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_TRUE(r.updates.empty());
    EXPECT_EQ(err, "");
}

// Only the first id of a frame is taken, with its upper case letters kept as sent. The second is
// handled like any other piece that isn't JSON and is logged with its length: 32 hex digits and 4
// hyphens make 36.
TEST(Frames, SecondUuidOfAFrameIsAMessagePiece) {
    std::string err;
    auto r = decode_captured(
        "0F8FAD5B-D9CB-469F-A165-70867728950E|aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee", err);
    EXPECT_EQ(r.tracking_id, "0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(err, "[ws] Non-JSON frame part (36 chars): aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee\n");
}

TEST(Frames, TwoMessagesInOrderAndQuoteTradeMapping) {
    std::string err;
    auto r = decode_captured(frame_file("quote_and_trade.txt"), err);
    ASSERT_EQ(r.updates.size(), 3u); // the quote element without symbol gives nothing
    auto q = only<update::PriceUpdate>(r, 0).quote;
    EXPECT_EQ(q, (PriceQuote{"AAPL", 187.1, 187.2, 187.15, 1700000000000}));
    // The trade is a print on the tape first, then the symbol's last price.
    EXPECT_EQ(only<update::Trade>(r, 1).print, (TradePrint{"AAPL", 187.18, 100.0, 1700000000500}));
    auto t = only<update::PriceUpdate>(r, 2).quote;
    // A trade carries no bid or ask, and the price update leaves them empty instead of zero, so
    // that applying it need not wipe the values of an earlier quote.
    EXPECT_EQ(t, (PriceQuote{"AAPL", std::nullopt, std::nullopt, 187.18, 1700000000500}));
    EXPECT_EQ(err, "[ws] Got message type=QUOTE accountId=null\n"
                   "[ws] Got message type=TRADE accountId=null\n");
}

// A "|" inside a JSON string (an order's reason, an instrument's description, a quote's venue,
// a symbol) never cuts a message: each one of the frame is applied.
TEST(Frames, BarsInsideJsonStringsCutNoMessage) {
    std::string err;
    auto r = decode_captured(frame_file("bars_in_strings.txt"), err);
    ASSERT_EQ(r.updates.size(), 3u);
    const auto& orders = only<update::Orders>(r, 0).orders;
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].order_code, "OC|501");
    EXPECT_EQ(only<update::Instruments>(r, 1).instruments.at(0).description,
              "Apple Inc | Common \"Class|A\" Stock");
    EXPECT_EQ(only<update::PriceUpdate>(r, 2).quote.bid, 187.1);
    EXPECT_EQ(err.find("Failed to parse"), std::string::npos) << err;

    // The accounts frame goes in first, so a current account is already set when the order,
    // instrument and price updates are applied.
    AppState state;
    for (auto& u : decode_frame(frame_file("accounts.txt")).updates)
        apply_update(state, std::move(u));
    // The updates are moved out of r here, and the orders reference above points into r. Checks on
    // either have to stay above this loop.
    for (auto& u : r.updates)
        apply_update(state, std::move(u));
    ASSERT_EQ(state.orders.size(), 1u);
    EXPECT_EQ(state.orders[0].status, "REJECTED");
    ASSERT_EQ(state.instruments.size(), 1u);
    EXPECT_EQ(state.prices.at("AAPL").ask, 187.2);

    // Without the lengths, and with a symbol holding a bar: the same.
    auto bare = decode_captured(frame_file("pipe_in_string.txt"), err);
    ASSERT_EQ(bare.updates.size(), 3u);
    EXPECT_EQ(only<update::PriceUpdate>(bare, 0).quote.symbol, "A|B");
    EXPECT_EQ(only<update::PriceUpdate>(bare, 2).quote.symbol, "MSFT");
    auto unprefixed = decode_captured(
        R"({"type":"TRADE","body":[{"symbol":"X|Y","last":2}]}{"type":"TRADE","body":[]}|)", err);
    // The two messages follow each other with neither a length nor a bar between them. The first
    // gives a print and a price for X|Y; the second has an empty body and adds nothing, which
    // makes 2.
    ASSERT_EQ(unprefixed.updates.size(), 2u);
    EXPECT_EQ(only<update::Trade>(unprefixed, 0).print.symbol, "X|Y");
}

// Two limits apply: a piece that isn't JSON is logged up to 200 characters, and the raw text after
// a parse failure up to 300.
TEST(Frames, LongPiecesAreCutInLogLines) {
    std::string garbage(500, 'x');
    std::string err;
    decode_captured(garbage, err);
    EXPECT_EQ(err, "[ws] Non-JSON frame part (500 chars): " + std::string(200, 'x') + "\n");
    std::string broken = "{" + std::string(400, 'y');
    decode_captured(broken, err);
    auto raw = err.find(" | raw: ");
    ASSERT_NE(raw, std::string::npos);
    // The marker " | raw: " is 8 characters long, so raw + 8 is where the logged text begins. Of
    // the 401 characters in broken, the first 300 are expected, then the line end.
    EXPECT_EQ(err.substr(raw + 8), broken.substr(0, 300) + "\n");
    // Multi-byte characters are never split: 250 two-byte characters cut to 200 characters.
    std::string wide;
    for (int i = 0; i < 250; ++i)
        wide += "\xC3\xA9";
    // The number in the log line counts bytes, but the cut counts characters. Here 250 characters
    // of two bytes give "500 chars", and the 200 characters that are kept take up 400 bytes.
    decode_captured(wide, err);
    EXPECT_EQ(err, "[ws] Non-JSON frame part (500 chars): " + wide.substr(0, 400) + "\n");
}

// An exception leaving decode_frame would fail the test, so each frame also checks that bad input
// ends in an empty result and not in a throw.
TEST(Frames, HostileInputNeverThrows) {
    // Brackets that open 100000 levels and never close would exhaust the stack of a parser that
    // recurses without a depth limit.
    std::string deep(100000, '[');
    std::string nested =
        "{\"type\":\"QUOTE\",\"body\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
    std::string invalid_utf8 =
        "{\"type\":\"TRADE\",\"body\":[{\"symbol\":\"\xFF\xFE\",\"last\":1}]}";
    std::string wrong_type = "{\"type\":5,\"body\":[]}";
    std::string no_type = "{\"body\":[]}";
    std::string trailing = "{\"type\":\"TRADE\",\"body\":[]} x";
    // The body is empty, so this case shows only that a repeated key does no harm, not which of
    // the two types is used.
    std::string dup = "{\"type\":\"TRADE\",\"type\":\"QUOTE\",\"body\":[]}";
    std::string huge = "{\"type\":\"TRADE\",\"body\":[";
    for (int i = 0; i < 20000; ++i)
        huge += "{\"symbol\":\"S" + std::to_string(i) + "\",\"last\":1.5},";
    // The loop leaves a comma after the last element; overwriting it with the closing bracket
    // keeps the JSON valid.
    huge.back() = ']';
    huge += "}";
    // The last frame needs the explicit length 3: built from the bare literal, the string would
    // stop at the first zero byte and be empty.
    for (const std::string& frame : {deep, nested, invalid_utf8, wrong_type, no_type, trailing, dup,
                                     std::string("\0\0|", 3)}) {
        std::string err;
        auto r = decode_captured(frame, err);
        EXPECT_TRUE(r.updates.empty()) << frame.substr(0, 60);
    }
    std::string err;
    auto r = decode_captured(huge + "|" + frame_file("metrics.txt"), err);
    EXPECT_EQ(r.updates.size(), 40001u); // a print and a price per trade, then the metrics
}

TEST(Messages, AccountsBecomeAccountsUpdate) {
    std::string err;
    auto r = decode_captured(frame_file("accounts.txt"), err);
    EXPECT_TRUE(r.saw_accounts);
    auto a = only<update::Accounts>(r);
    ASSERT_TRUE(a.current_account);
    EXPECT_EQ(a.current_account->id, "D1001");
    EXPECT_EQ(a.current_account->paper_money, true);
    ASSERT_EQ(a.available_accounts.size(), 3u);
    EXPECT_EQ(a.available_accounts[1].id, "42");
    EXPECT_EQ(a.available_accounts[1].paper_money, false);
    // An account with an empty id stays in the list. This differs from an account with no id field
    // at all, which makes the whole ACCOUNTS message fail in
    // WrongBodyShapesAreDroppedWithTheirLines.
    EXPECT_EQ(a.available_accounts[2].id, "");
    EXPECT_EQ(err, "[ws] Got message type=ACCOUNTS accountId=null\n");
}

TEST(Messages, OrdersAreCompleted) {
    std::string err;
    auto r = decode_captured(frame_file("orders.txt"), err);
    auto u = only<update::Orders>(r);
    EXPECT_EQ(u.account_id, "D1001");
    ASSERT_EQ(u.orders.size(), 3u);
    const Order& a = u.orders[0];
    EXPECT_EQ(a.account, "D1001");                         // step 1
    EXPECT_EQ(a.instrument, "AAPL");                       // step 2: first key in byte order
    EXPECT_EQ(a.side, "SELL");                             // step 3: quantity -5
    EXPECT_EQ(a.tif, "DAY");                               // step 4
    // The raw body line checked below shows createdTime 1700000000123. Its 1700000000 whole
    // seconds give 22:13:20, and the remaining 123 ms do not round it up.
    EXPECT_EQ(a.issue_time, "2023-11-14T22:13:20Z");       // step 5, millis dropped
    EXPECT_EQ(a.transaction_time, "2023-11-14T22:14:20Z"); // step 6 from modifiedTime
    EXPECT_EQ(a.order_id, "12345");
    EXPECT_EQ(a.order_chain_id, "777");
    const Order& b = u.orders[1]; // everything present stays
    EXPECT_EQ(b.account, "OTHER");
    EXPECT_EQ(b.side, "SELL");
    EXPECT_EQ(b.instrument, "TSLA");
    EXPECT_EQ(b.tif, "GTC");
    EXPECT_EQ(b.issue_time, "2023-01-01T00:00:00Z");
    EXPECT_EQ(b.transaction_time, "2023-11-14T22:15:20Z"); // lastFillTime before modifiedTime
    const Order& c = u.orders[2];
    // Only a quantity below zero makes a SELL: -5 does so in order a, while 0 here and 3 in the
    // next test give BUY.
    EXPECT_EQ(c.side, "BUY"); // quantity 0
    // Completion can leave fields empty: this order ends with no tif and no instrument, so code
    // that reads orders has to test both before use.
    EXPECT_FALSE(c.tif);
    EXPECT_FALSE(c.instrument);
    // rfind with start position 0 can match only at the beginning, so this asks that err starts
    // with the two lines. The rest of the raw body is left unchecked.
    EXPECT_EQ(err.rfind("[ws] Got message type=ORDERS accountId=\"D1001\"\n"
                        "[ws] ORDERS raw body: [{\"createdTime\":1700000000123,",
                        0),
              0u);
}

// With no accountId in the envelope the update carries an empty text, but the order's account
// stays absent. Copying the empty text into it would make the order look as if it belonged to an
// account named "".
TEST(Messages, EmptyAccountIdLeavesAccountAbsent) {
    auto r = decode_frame(R"({"type":"ORDERS","body":[{"quantity":3}]})");
    auto u = only<update::Orders>(r);
    EXPECT_EQ(u.account_id, "");
    EXPECT_FALSE(u.orders[0].account);
    EXPECT_EQ(u.orders[0].side, "BUY");
}

TEST(Messages, PositionsMetricsInstrumentsDestinations) {
    // auto copies the update before the temporary FrameResult is destroyed at the end of the
    // statement. A const auto& would be left dangling, because only() returns a reference into
    // that result. The same holds for the other decodes in this test.
    auto p = only<update::Positions>(decode_frame(frame_file("positions.txt")));
    EXPECT_EQ(p.account_id, "D1001");
    ASSERT_EQ(p.positions.size(), 1u);
    EXPECT_EQ(p.positions[0].quantity, -100.0);
    EXPECT_EQ(p.positions[0].position_key->instrument_id, "1");

    auto m = only<update::AccountMetrics>(decode_frame(frame_file("metrics.txt")));
    EXPECT_EQ(m.account_id, "D1001");
    EXPECT_EQ(m.metrics.equity, 25000.0);
    EXPECT_EQ(m.metrics.open_pl, -12.25);
    EXPECT_FALSE(m.metrics.net_liquidation);

    auto i = only<update::Instruments>(decode_frame(frame_file("instruments.txt")));
    ASSERT_EQ(i.instruments.size(), 1u);
    EXPECT_EQ(i.instruments[0].id, "1");
    EXPECT_EQ(i.instruments[0].symbol, "AAPL");

    auto d = only<update::ShortLocateDestinations>(
        decode_frame(frame_file("short_locate_destinations.txt")));
    EXPECT_EQ(d.destinations, (std::vector<std::string>{"LOC1", "LOC2"}));
    // A null list counts as an empty one and still gives an update. A list with a wrong element,
    // such as [1] in the table of wrong shapes, drops the message instead.
    auto empty = only<update::ShortLocateDestinations>(
        decode_frame(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":null}})"));
    EXPECT_TRUE(empty.destinations.empty());
}

TEST(Messages, AccountSwitchedNeverFails) {
    std::string err;
    auto r = decode_captured(R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"D2"}})", err);
    EXPECT_EQ(only<update::AccountSwitched>(r).account_id, "D2");
    EXPECT_EQ(err, "[ws] Got message type=ACCOUNT_SWITCHED accountId=null\n"
                   "[ws] ACCOUNT_SWITCHED to D2\n");
    // The accountId X of the envelope does not stand in for the unusable 7 in the body. The update
    // is still sent, with an empty id, and so it is when the body is a list.
    r = decode_captured(R"({"type":"ACCOUNT_SWITCHED","accountId":"X","body":{"accountId":7}})",
                        err);
    EXPECT_EQ(only<update::AccountSwitched>(r).account_id, "");
    r = decode_captured(R"({"type":"ACCOUNT_SWITCHED","body":[1]})", err);
    EXPECT_EQ(only<update::AccountSwitched>(r).account_id, "");
}

// A body of the wrong shape drops the whole message with its two lines.
TEST(Messages, WrongBodyShapesAreDroppedWithTheirLines) {
    struct Case {
        const char* frame;
        const char* failure_prefix; // nullptr: no parse-failure line
        // nullptr means the exact text isn't compared; the loop still asks for some unhandled
        // line.
        const char* unhandled;
    };
    // One bad field costs the whole message, even in SUMMARY, whose values are otherwise thrown
    // away. A volume of 1.5 fails for not being whole, and the precision 3000000000 is above
    // 2147483647, the largest signed 32-bit value. Type names are case-sensitive, so "quote" is
    // unknown, and bodies are logged with sorted keys: NEWS sends b first but prints a first.
    const Case cases[] = {
        {R"({"type":"ACCOUNTS","body":[]})",
         "[ws] Failed to parse ACCOUNTS body: ", "[ws] Unhandled message type=ACCOUNTS body=[]\n"},
        {R"({"type":"ACCOUNTS","body":{"availableAccounts":[{"accountCode":"X"}]}})",
         "[ws] Failed to parse ACCOUNTS body: ", nullptr},
        {R"({"type":"ACCOUNT_METRICS","body":{}})", nullptr,
         "[ws] Unhandled message type=ACCOUNT_METRICS body={}\n"},
        {R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"1"}}})",
         "[ws] Failed to parse ACCOUNT_METRICS body: ", nullptr},
        {R"({"type":"ORDERS","body":{}})",
         "[ws] Failed to parse ORDERS body: ", "[ws] Unhandled message type=ORDERS body={}\n"},
        {R"({"type":"ORDERS","body":[{},{"legs":{}}]})",
         "[ws] Failed to parse ORDERS body: ", nullptr},
        {R"({"type":"POSITIONS","body":[{"quantity":"5"}]})",
         "[ws] Failed to parse POSITIONS body: ", nullptr},
        {R"({"type":"QUOTE","body":[{"symbol":"A","bid":"1"}]})",
         "[ws] Failed to parse QUOTE body: ", nullptr},
        {R"({"type":"QUOTE"})",
         "[ws] Failed to parse QUOTE body: ", "[ws] Unhandled message type=QUOTE body=null\n"},
        {R"({"type":"TRADE","body":[{"symbol":"A","volume":1.5}]})",
         "[ws] Failed to parse TRADE body: ", nullptr},
        {R"({"type":"SUMMARY","body":[{"symbol":"A","openInterest":"x"}]})",
         "[ws] Failed to parse SUMMARY body: ", nullptr},
        {R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})",
         "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: ", nullptr},
        {R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L","rate":"x"}})",
         "[ws] Failed to parse SHORT_LOCATE_UPDATE body: ", nullptr},
        {R"({"type":"INSTRUMENTS","body":[{"precision":3000000000}]})",
         "[ws] Failed to parse INSTRUMENTS body: ", nullptr},
        {R"({"type":"NEWS","body":{"b":1,"a":2}})", nullptr,
         "[ws] Unhandled message type=NEWS body={\"a\":2,\"b\":1}\n"},
        {R"({"type":"quote","body":[]})", nullptr, "[ws] Unhandled message type=quote body=[]\n"},
    };
    for (const Case& c : cases) {
        std::string err;
        auto r = decode_captured(c.frame, err);
        EXPECT_TRUE(r.updates.empty()) << c.frame;
        // A broken ACCOUNTS message must not set the flag either, or a caller could take the
        // account list as received.
        EXPECT_FALSE(r.saw_accounts);
        if (c.failure_prefix) {
            EXPECT_NE(err.find(c.failure_prefix), std::string::npos) << c.frame << "\n" << err;
        } else {
            EXPECT_EQ(err.find("Failed to parse"), std::string::npos) << c.frame << "\n" << err;
        }
        EXPECT_NE(err.find("[ws] Unhandled message type="), std::string::npos) << c.frame;
        if (c.unhandled) {
            EXPECT_NE(err.find(c.unhandled), std::string::npos) << c.frame << "\n" << err;
        }
    }
}

// A readable SUMMARY gives no update, yet it isn't logged as unhandled. An empty updates list
// alone therefore doesn't mean that a message was refused.
TEST(Messages, SummaryIsReadAndDiscarded) {
    std::string err;
    auto r = decode_captured(
        R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":2,"openInterest":5}]})", err);
    EXPECT_TRUE(r.updates.empty());
    EXPECT_EQ(err, "[ws] Got message type=SUMMARY accountId=null\n");
}

TEST(Messages, UnhandledBodyIsCutTo200Characters) {
    std::string long_text(300, 'z');
    std::string err;
    decode_captured(R"({"type":"X","body":")" + long_text + "\"}", err);
    // The opening quote of the JSON text counts towards the limit: 1 quote and 199 of the 300
    // letters make 200 characters.
    EXPECT_NE(err.find("[ws] Unhandled message type=X body=\"" + std::string(199, 'z') + "\n"),
              std::string::npos);
}

TEST(ShortLocates, QuoteFromRecordedFrame) {
    std::string err;
    auto r = decode_captured(frame_file("short_locate_quote.txt"), err);
    auto req = only<update::ShortLocateUpdate>(r).request;
    EXPECT_EQ(req.id, "L1");
    EXPECT_EQ(req.symbol, "GME");
    EXPECT_EQ(req.requested_quantity, 500);
    EXPECT_EQ(req.destination, "LOC1");
    EXPECT_EQ(req.status, ShortLocateStatus::Quoted);
    ASSERT_TRUE(req.quote);
    // The request was for 500, but the quote covers the 400 that are available: 400 at 0.05 each
    // come to 20.0.
    EXPECT_EQ(*req.quote, (ShortLocateQuote{400, 0.05, 20.0, "2026-12-15T15:00:00Z"}));
    EXPECT_EQ(req.created_at, "2023-11-14T22:13:20Z");
    EXPECT_NE(err.find("[ws] SHORT_LOCATE_QUOTE raw body: {\"availableQuantity\":400,"),
              std::string::npos);
}

// Other field names fill the gaps: requestId gives the id, quantity 100 serves as both requested
// and available amount, and rate gives the price per share. The total is then 100 * 0.02 = 2.0.
// Without a status the request is Pending, although it carries a quote.
TEST(ShortLocates, FallbacksAndMissingId) {
    std::string err;
    auto r = decode_captured(
        R"({"type":"SHORT_LOCATE_QUOTE","body":{"requestId":"R9","quantity":100,"rate":0.02}})",
        err);
    auto req = only<update::ShortLocateUpdate>(r).request;
    EXPECT_EQ(req.id, "R9");
    EXPECT_EQ(req.status, ShortLocateStatus::Pending);
    EXPECT_EQ(req.requested_quantity, 100);
    EXPECT_EQ(req.symbol, "");
    ASSERT_TRUE(req.quote);
    EXPECT_EQ(req.quote->available_quantity, 100);
    EXPECT_DOUBLE_EQ(req.quote->rate_per_share, 0.02);
    EXPECT_DOUBLE_EQ(req.quote->total_cost, 2.0);
    EXPECT_EQ(req.quote->expires_at, "");
    // The value comes from the clock, so only its form can be checked: date 10, T, time 8 and Z
    // make 20 characters.
    EXPECT_EQ(req.created_at.size(), 20u); // time of decoding
    EXPECT_EQ(req.created_at.back(), 'Z');

    auto s = only<update::ShortLocateUpdate>(decode_frame(
        R"({"type":"SHORT_LOCATE_STATUS","body":{"id":"L2","status":"FILLED","expirationTime":0}})"));
    EXPECT_EQ(s.request.status, ShortLocateStatus::Accepted);
    EXPECT_FALSE(s.request.quote); // expiry alone makes no quote

    auto e = only<update::ShortLocateUpdate>(decode_frame(
        R"({"type":"SHORT_LOCATE_UPDATE","body":{"id":"L3","ratePerShare":0.1,"rate":9,"expirationTime":86400000}})"));
    // When both names are sent, ratePerShare 0.1 wins over rate 9. The expiry of 86400000 ms is
    // exactly one day after the start of 1970.
    EXPECT_EQ(e.request.quote->rate_per_share, 0.1);
    EXPECT_EQ(e.request.quote->expires_at, "1970-01-02T00:00:00Z");

    // With neither id nor requestId there is nothing to identify the request by, so no update is
    // made and both a conversion line and an unhandled line are logged.
    r = decode_captured(R"({"type":"SHORT_LOCATE_REQUEST","body":{"symbol":"X"}})", err);
    EXPECT_TRUE(r.updates.empty());
    EXPECT_NE(err.find("[ws] Failed to convert SHORT_LOCATE_REQUEST body to ShortLocateRequest\n"),
              std::string::npos);
    EXPECT_NE(
        err.find("[ws] Unhandled message type=SHORT_LOCATE_REQUEST body={\"symbol\":\"X\"}\n"),
        std::string::npos);
}

// Words are matched whole and by case: "quoted" is not QUOTED, and REJECTED means Failed while
// REJECTED_BY_USER means Declined, so matching by prefix would mix them up. An unknown or absent
// word gives Pending.
TEST(ShortLocates, StatusTable) {
    const std::pair<const char*, ShortLocateStatus> table[] = {
        {"PENDING", ShortLocateStatus::Pending},
        {"SUBMITTED", ShortLocateStatus::Pending},
        {"PROCESSING", ShortLocateStatus::Pending},
        {"quoted", ShortLocateStatus::Pending},
        {"WHATEVER", ShortLocateStatus::Pending},
        {"QUOTED", ShortLocateStatus::Quoted},
        {"OFFER", ShortLocateStatus::Quoted},
        {"AVAILABLE", ShortLocateStatus::Quoted},
        {"ACCEPTED", ShortLocateStatus::Accepted},
        {"FILLED", ShortLocateStatus::Accepted},
        {"CONFIRMED", ShortLocateStatus::Accepted},
        {"DECLINED", ShortLocateStatus::Declined},
        {"REJECTED_BY_USER", ShortLocateStatus::Declined},
        {"EXPIRED", ShortLocateStatus::Expired},
        {"TIMEOUT", ShortLocateStatus::Expired},
        {"FAILED", ShortLocateStatus::Failed},
        {"REJECTED", ShortLocateStatus::Failed},
        {"ERROR", ShortLocateStatus::Failed},
    };
    for (auto [word, status] : table)
        EXPECT_EQ(short_locate_status_of(std::string(word)), status) << word;
    EXPECT_EQ(short_locate_status_of(std::nullopt), ShortLocateStatus::Pending);
}

TEST(Messages, AppliedFramesBuildState) {
    // Opening-phase use: decoded updates applied in order build the state.
    AppState state;
    // The order of the names matters: positions come before accounts on purpose, to exercise the
    // buffering checked below.
    for (const char* name :
         {"instruments.txt", "positions.txt", "accounts.txt", "metrics.txt", "quote_and_trade.txt"})
        for (auto& u : decode_frame(frame_file(name)).updates)
            apply_update(state, std::move(u));
    ASSERT_TRUE(state.current_account);
    EXPECT_EQ(state.current_account->id, "D1001");
    ASSERT_EQ(state.positions.size(), 1u); // buffered until ACCOUNTS, then applied
    ASSERT_TRUE(state.metrics);
    // The bid comes from the quote and the last price from the later trade: 187.15 became 187.18,
    // and the trade's empty bid left 187.1 in place.
    EXPECT_EQ(state.prices.at("AAPL").bid, 187.1);
    EXPECT_EQ(state.prices.at("AAPL").last, 187.18);
}
