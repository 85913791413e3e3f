// Wire layer of the TWS API client: frames, the handshake bytes, every message decoded from the
// recorded captures under tests/data/tws (at both ends of the declared version range and at the
// version gates), every request encoded field by field against the recorded lists, the
// gateway-side mirror (re-encoding a decoded capture gives the capture back), and hostile input.
#include "tws/gateway_wire.hpp"
#include "tws/messages.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <random>

namespace brisklot::tws {
namespace {

// Reads a capture in binary mode, so NUL separators and other raw bytes arrive unchanged. A file
// that cannot be opened is recorded as a non-fatal failure with its name, and the caller goes on
// with an empty string.
std::string load(const std::string& name) {
    std::ifstream file(std::string(BRISKLOT_TEST_DATA) + "/tws/" + name, std::ios::binary);
    EXPECT_TRUE(file) << name;
    return {std::istreambuf_iterator<char>(file), {}};
}

// Splits a payload with the library's own FieldReader, so the expected field lists depend on the
// same splitting that the decoder side offers. The payload must come without its four-byte length
// prefix, which is also how the captures are stored.
Fields fields_of(std::string_view payload) {
    Fields out;
    FieldReader r(payload);
    while (!r.at_end())
        out.emplace_back(r.view());
    return out;
}

// Gives a recording as a field list. Tests use it to compare with an encoder's output, or to edit
// single fields before joining them again.
Fields load_fields(const std::string& name) {
    return fields_of(load(name));
}

// Decodes a payload and insists on the alternative T of the message variant. T must be default
// constructible: on a decode error or a wrong alternative the helper records a failure and returns
// an empty T, so the caller's field checks still run without touching a missing value.
template <class T>
T decode_as(const std::string& payload, int version) {
    auto m = decode_message(payload, version);
    EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error());
    if (!m.ok())
        return T{};
    // get_if gives a null pointer when another alternative is held, where std::get would throw.
    // The index in the failure text then tells which message came out instead.
    auto* value = std::get_if<T>(&*m);
    EXPECT_NE(value, nullptr) << "decoded to variant index " << m->index();
    return value ? *value : T{};
}

// Drops the field at 1-based position `n`.
std::string without_field(const std::string& payload, std::size_t n) {
    // n must lie between 1 and the number of fields. Dropping 166 from a 166-field message erases
    // index 165, the last one; n = 0 would put the iterator before the beginning.
    auto fields = fields_of(payload);
    fields.erase(fields.begin() + static_cast<long>(n - 1));
    return join_fields(fields);
}

TEST(TwsFraming, FramesAndHandshakeBytes) {
    // The explicit length 6 (four prefix bytes and two of payload) is needed because a plain C
    // string would end at the first NUL. The literal is split after \x02 because a and b are hex
    // digits and would be read as part of the escape.
    EXPECT_EQ(frame("ab"), std::string("\0\0\0\x02"
                                       "ab",
                                       6));
    // 17 bytes: four for "API" and its NUL, four for the big-endian length 9, and nine for the
    // text v176..176. The "API" prefix stands outside the length.
    EXPECT_EQ(handshake_request(), std::string("API\0\0\0\0\x09v176..176", 17));
    // Each field ends with a NUL, the last one too, so an empty field is a lone NUL: 3 + 2 + 2 + 1
    // = 8 bytes. The literal is split because \0 followed by a digit would be read as one octal
    // escape.
    EXPECT_EQ(join_fields({"71", "2", "0", ""}), std::string("71\0"
                                                             "2\0"
                                                             "0\0\0",
                                                             8));

    // Two frames fed a byte at a time come out whole and in order.
    std::string stream = frame_fields({"9", "1", "1000"}) + frame_fields({"53", "1"});
    // Feeding single bytes puts a break at each possible place, inside the length prefix as well
    // as inside the payload, so the buffer has to keep partial state between calls.
    FrameBuffer buffer;
    std::vector<std::string> payloads;
    for (char byte : stream) {
        buffer.append(std::string_view(&byte, 1));
        for (;;) {
            // The result has two layers: the outer one reports a broken stream, the inner one is
            // empty while the frame is still incomplete. Hence the inner loop drains until it
            // finds nothing, and the payload is reached with two dereferences.
            auto next = buffer.next();
            ASSERT_TRUE(next.ok());
            if (!*next)
                break;
            payloads.push_back(**next);
        }
    }
    // Fatal on purpose, since the next lines index both payloads.
    ASSERT_EQ(payloads.size(), 2u);
    EXPECT_EQ(fields_of(payloads[0]), (Fields{"9", "1", "1000"}));
    EXPECT_EQ(fields_of(payloads[1]), (Fields{"53", "1"}));
}

TEST(TwsFraming, LengthBeyondTheCapIsAnError) {
    FrameBuffer buffer;
    // The prefix announces 0x7fffffff = 2147483647 bytes and no body follows. The error has to
    // come from the prefix alone; a buffer that waited for the body would return an empty result
    // and fail the ok() check.
    buffer.append(std::string("\x7f\xff\xff\xff", 4));
    auto next = buffer.next();
    ASSERT_FALSE(next.ok());
    EXPECT_NE(next.error().find("exceeds the limit"), std::string::npos) << next.error();

    const unsigned char at_cap[4] = {0x01, 0x00, 0x00, 0x00}; // exactly 16 MiB: allowed
    EXPECT_TRUE(frame_length(at_cap).ok());
    // One byte more than the allowed length, 16777217, so the pair pins the limit as inclusive.
    const unsigned char over[4] = {0x01, 0x00, 0x00, 0x01};
    EXPECT_FALSE(frame_length(over).ok());
}

TEST(TwsHandshake, ServerHelloAndVersionRanges) {
    // The reply is a version number followed by the connection time, which stays text. The two bad
    // replies below fail for different reasons: "abc" is no number, and an empty payload has no
    // fields at all.
    auto hello = decode_server_hello(load("handshake_reply.bin"));
    ASSERT_TRUE(hello.ok()) << hello.error();
    EXPECT_EQ(hello->server_version, 176);
    EXPECT_EQ(hello->connection_time, "20240102 09:30:00 EST");
    EXPECT_FALSE(decode_server_hello(std::string("abc\0x\0", 6)).ok());
    EXPECT_FALSE(decode_server_hello("").ok());

    // One row per input text. A min of 0 doubles as the mark for text that must be rejected, so no
    // valid row may use 0 as its lower bound.
    struct Case {
        std::string text;
        int min, max; // 0: invalid
    };
    // Accepted forms are a range, a range followed by a space and an option, and a single version,
    // which counts as both ends: v176 gives 176 and 176. A missing v, a reversed range, a
    // non-number and empty text are refused.
    for (const auto& c : std::vector<Case>{{"v100..193", 100, 193},
                                           {"v176..176", 176, 176},
                                           {"v100..176 +PACEAPI", 100, 176},
                                           {"v176", 176, 176},
                                           {"100..176", 0, 0},
                                           {"v176..100", 0, 0},
                                           {"vabc..176", 0, 0},
                                           {"", 0, 0}}) {
        auto range = parse_version_range(c.text);
        EXPECT_EQ(range.ok(), c.min != 0) << c.text;
        // The check above is non-fatal, so the range is read only when parsing succeeded and the
        // row expects it to.
        if (range.ok() && c.min) {
            EXPECT_EQ(range->min_version, c.min) << c.text;
            EXPECT_EQ(range->max_version, c.max) << c.text;
        }
    }
}

// Every recorded capture decodes at the lowest and the highest version of our range.
class TwsDecodeCaptures : public ::testing::TestWithParam<int> {};

// Runs each TEST_P below once per listed version, on the same capture bytes. A version gate inside
// the range that changed the layout of one of these messages would therefore break one of the two
// runs.
INSTANTIATE_TEST_SUITE_P(DeclaredRange, TwsDecodeCaptures,
                         ::testing::Values(kMinServerVersion, kMaxServerVersion));

TEST_P(TwsDecodeCaptures, SessionMessages) {
    int v = GetParam();
    EXPECT_EQ(decode_as<NextValidId>(load("next_valid_id.bin"), v).order_id, 1000);
    EXPECT_EQ(decode_as<ManagedAccounts>(load("managed_accts.bin"), v).accounts,
              (std::vector<std::string>{"DU111", "U222"}));
    auto err = decode_as<ErrorMessage>(load("err_msg_202.bin"), v);
    EXPECT_EQ(err.id, 1000);
    EXPECT_EQ(err.code, 202);
    EXPECT_EQ(err.message, "Order Canceled - reason:");
    // 202 reports the end of an order, so it must not be classed with the purely informational
    // codes.
    EXPECT_FALSE(err.informational());
    // Seconds since the Unix epoch: 1704205800 is 14:30:00 UTC on 2 January 2024, the same instant
    // as 09:30:00 EST in the recorded handshake reply.
    EXPECT_EQ(decode_as<CurrentTime>(load("current_time.bin"), v).time, 1704205800);
}

TEST_P(TwsDecodeCaptures, PositionsAndSummary) {
    int v = GetParam();
    auto p = decode_as<PositionData>(load("position_option.bin"), v);
    EXPECT_EQ(p.account, "DU111");
    EXPECT_EQ(p.contract.con_id, 684367811);
    EXPECT_EQ(p.contract.symbol, "AAPL");
    EXPECT_EQ(p.contract.sec_type, "OPT");
    EXPECT_EQ(p.contract.last_trade_date_or_contract_month, "20260116");
    EXPECT_EQ(p.contract.strike, 200.0);
    EXPECT_EQ(p.contract.right, "C");
    EXPECT_EQ(p.contract.multiplier, "100");
    // The two spaces after the symbol belong to the option's name, which pads the root to six
    // characters. Trimming or collapsing blanks while decoding would break this comparison.
    EXPECT_EQ(p.contract.local_symbol, "AAPL  260116C00200000");
    EXPECT_EQ(p.contract.trading_class, "AAPL");
    EXPECT_EQ(p.position, 2.0);
    // Compared with a tolerance of a few units in the last place, while the values above must
    // match exactly.
    EXPECT_DOUBLE_EQ(p.avg_cost, 1512.34);
    // The returned value is not needed: decode_as itself checks that the message decodes and has
    // the right type.
    decode_as<PositionEnd>(load("position_end.bin"), v);

    auto a = decode_as<AccountSummary>(load("account_summary.bin"), v);
    // The summary value stays text, so its digits are compared as sent and no rounding can creep
    // in.
    EXPECT_EQ(a, (AccountSummary{9001, "DU111", "NetLiquidation", "1012345.67", "USD"}));
    EXPECT_EQ(decode_as<AccountSummaryEnd>(load("account_summary_end.bin"), v).req_id, 9001);

    auto pnl = decode_as<Pnl>(load("pnl.bin"), v);
    EXPECT_EQ(pnl.req_id, 9002);
    EXPECT_EQ(pnl.daily_pnl, 123.45);
    EXPECT_EQ(pnl.unrealized_pnl, 2345.67);
    // A zero that was sent is a real value here. It must differ from std::nullopt, which the gate
    // tests expect when the field is empty or absent.
    EXPECT_EQ(pnl.realized_pnl, 0.0);
}

TEST_P(TwsDecodeCaptures, PlainOpenOrderAndStatus) {
    int v = GetParam();
    // The plain order covers the absent values: a price that does not apply to a limit order has
    // to come out as std::nullopt, not as zero.
    auto o = decode_as<OpenOrder>(load("open_order_plain.bin"), v);
    EXPECT_EQ(o.order_id, 42);
    EXPECT_EQ(o.contract.con_id, 265598);
    EXPECT_EQ(o.contract.symbol, "AAPL");
    EXPECT_EQ(o.contract.sec_type, "STK");
    EXPECT_EQ(o.contract.exchange, "SMART");
    EXPECT_EQ(o.contract.currency, "USD");
    EXPECT_EQ(o.contract.trading_class, "NMS");
    EXPECT_EQ(o.order.action, "SELL");
    EXPECT_EQ(o.order.total_quantity, 50.0);
    EXPECT_EQ(o.order.order_type, "LMT");
    EXPECT_EQ(o.order.lmt_price, 187.25);
    EXPECT_EQ(o.order.aux_price, std::nullopt);
    EXPECT_EQ(o.order.tif, "GTC");
    EXPECT_EQ(o.order.account, "DU111");
    EXPECT_EQ(o.order.order_ref, "seed");
    EXPECT_EQ(o.order.perm_id, 1888888888);
    EXPECT_EQ(o.order.trail_stop_price, std::nullopt);
    EXPECT_EQ(o.state.status, "Submitted");
    EXPECT_EQ(o.state.init_margin_before, std::nullopt); // the server's "no value" maximum
    EXPECT_EQ(o.state.commission, std::nullopt);
    // False means that the decode ran through the whole message. The hostile tests cover the case
    // where it stops at the conditions.
    EXPECT_FALSE(o.conditions_skipped);

    auto s = decode_as<OrderStatus>(load("order_status.bin"), v);
    // Comparing the whole struct also covers the members that are zero or empty. The values 0 and
    // 50 after the status are the filled and the remaining quantity.
    EXPECT_EQ(s, (OrderStatus{42, "Submitted", 0, 50, 0, 1888888888, 0, 0, 0, "", 0}));
    decode_as<OpenOrderEnd>(load("open_order_end.bin"), v);
}

TEST_P(TwsDecodeCaptures, OpenOrderWithEveryConditionalGroup) {
    int v = GetParam();
    auto payload = load("open_order_all_groups.bin");
    // Pins the shape of the capture first, because the positions dropped at the end of this test
    // count from it: 166 is the last field, 70 lies in the middle.
    ASSERT_EQ(fields_of(payload).size(), 166u);
    auto o = decode_as<OpenOrder>(payload, v);
    EXPECT_EQ(o.order.order_type, "PEG BENCH");
    EXPECT_EQ(o.order.algo_strategy, "Adaptive");
    // The algo parameters are a counted list of tag and value pairs. Reading the wrong number of
    // pairs would shift the fields after them, which the next checks would show.
    EXPECT_EQ(o.order.algo_params, (std::vector<TagValue>{{"adaptivePriority", "Normal"}}));
    // Fields after every group are still in place.
    EXPECT_EQ(o.state.status, "Submitted");
    EXPECT_EQ(o.order.trail_stop_price, 180.5); // the adjusted-block copy wins
    EXPECT_EQ(o.order.cash_qty, 5000.0);
    // The decoder reads every field: one missing anywhere is a truncation.
    EXPECT_FALSE(decode_message(without_field(payload, 166), v).ok());
    // Losing a middle field moves the later ones up by one place, so either a shifted text fails
    // to parse as a number or the last read finds nothing left.
    EXPECT_FALSE(decode_message(without_field(payload, 70), v).ok());
}

TEST_P(TwsDecodeCaptures, SymbolSamplesAndContractData) {
    int v = GetParam();
    auto s = decode_as<SymbolSamples>(load("symbol_samples.bin"), v);
    EXPECT_EQ(s.req_id, 9003);
    // Stops here if the count is wrong, since both entries are indexed below.
    ASSERT_EQ(s.descriptions.size(), 2u);
    EXPECT_EQ(s.descriptions[0].contract.con_id, 265598);
    EXPECT_EQ(s.descriptions[0].contract.primary_exchange, "NASDAQ");
    // Each description carries its own counted list of types. The description text checked next
    // comes after that list, so it also shows that the list was read to its exact end.
    EXPECT_EQ(s.descriptions[0].derivative_sec_types,
              (std::vector<std::string>{"BAG", "CFD", "IOPT", "OPT", "WAR"}));
    EXPECT_EQ(s.descriptions[0].contract.description, "APPLE INC");
    EXPECT_EQ(s.descriptions[1].contract.symbol, "AAP");
    EXPECT_EQ(s.descriptions[1].contract.description, "ADVANCE AUTO PARTS INC");

    auto c = decode_as<ContractData>(load("contract_data.bin"), v);
    EXPECT_EQ(c.req_id, 9004);
    const auto& d = c.details;
    EXPECT_EQ(d.contract.symbol, "AAPL");
    EXPECT_EQ(d.contract.con_id, 265598);
    EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
    // A stock has no multiplier. The empty text is kept as it is and not replaced by a number.
    EXPECT_EQ(d.contract.multiplier, "");
    EXPECT_EQ(d.min_tick, 0.01);
    EXPECT_EQ(d.long_name, "APPLE INC");
    EXPECT_EQ(d.time_zone_id, "US/Eastern");
    EXPECT_EQ(d.trading_hours, "20240102:0400-20240102:2000;20240103:0400-20240103:2000");
    EXPECT_EQ(d.sec_id_list, (std::vector<TagValue>{{"ISIN", "US0378331005"}}));
    EXPECT_EQ(d.stock_type, "COMMON");
    EXPECT_EQ(d.min_size, 0.0001);
    EXPECT_EQ(d.suggested_size_increment, 100.0);
    EXPECT_EQ(decode_as<ContractDataEnd>(load("contract_data_end.bin"), v).req_id, 9004);
}

TEST_P(TwsDecodeCaptures, MarketDataMessages) {
    int v = GetParam();
    // The last two members are the size, 300, and the attribute mask, 1. The size travels inside
    // the price message, so one decoded message yields both.
    EXPECT_EQ(decode_as<TickPrice>(load("tick_price.bin"), v),
              (TickPrice{900000001, tick::kBid, 187.12, 300.0, 1}));
    // No bid at the moment: the price is -1, the size 0.
    EXPECT_EQ(decode_as<TickPrice>(load("tick_price_no_bid.bin"), v),
              (TickPrice{900000001, tick::kBid, -1.0, 0.0, 0}));
    EXPECT_EQ(decode_as<TickSize>(load("tick_size.bin"), v),
              (TickSize{900000001, tick::kVolume, 1234567.0}));
    EXPECT_EQ(decode_as<TickGeneric>(load("tick_generic.bin"), v),
              (TickGeneric{900000001, tick::kHalted, 1.0}));
    // The timestamp tick is delivered as text; turning it into a number is left to whoever uses
    // it.
    EXPECT_EQ(decode_as<TickString>(load("tick_string.bin"), v),
              (TickString{900000001, tick::kLastTimestamp, "1765809062"}));
    EXPECT_EQ(decode_as<MarketDataType>(load("market_data_type.bin"), v),
              (MarketDataType{900000001, market_data_type::kDelayed}));
    EXPECT_EQ(decode_as<TickReqParams>(load("tick_req_params.bin"), v),
              (TickReqParams{900000001, 0.01, "9c0001", 3}));
    auto err = decode_as<ErrorMessage>(load("err_msg_10167.bin"), v);
    EXPECT_EQ(err.id, 900000001);
    EXPECT_EQ(err.code, 10167);
    EXPECT_EQ(err.message,
              "Requested market data is not subscribed. Displaying delayed market data.");
    // Delayed data still arrives after this code, yet it is classed as a real error and not as
    // informational, so callers have to look at the code itself.
    EXPECT_FALSE(err.informational());
}

TEST_P(TwsDecodeCaptures, ExecutionDataAndEnd) {
    int v = GetParam();
    auto payload = load("execution_data.bin");
    // Fixes the layout before the truncation checks below, where 31 has to be the last field.
    ASSERT_EQ(fields_of(payload).size(), 31u);
    auto m = decode_as<ExecutionData>(payload, v);
    // A negative request id is a normal value in this message and must decode without an error.
    EXPECT_EQ(m.req_id, -1);
    EXPECT_EQ(m.order_id, 1001);
    // The expected contract and execution are built from defaults plus the fields listed here and
    // compared whole. A decoder that put a value into some other member would fail, which separate
    // member checks would miss.
    Contract c;
    c.con_id = 265598;
    c.symbol = "AAPL";
    c.sec_type = "STK";
    c.strike = 0.0;
    c.exchange = "ISLAND";
    c.currency = "USD";
    c.local_symbol = "AAPL";
    c.trading_class = "NMS";
    EXPECT_EQ(m.contract, c);
    Execution e;
    e.exec_id = "0000e0d5.6763a3b1.01.01";
    e.time = "20261215 09:31:02 US/Eastern";
    e.account = "DU111";
    e.exchange = "ISLAND";
    e.side = "BOT";
    e.shares = 40;
    e.price = 187.05;
    e.perm_id = 1888888889;
    e.client_id = 7;
    e.liquidation = 0;
    e.cum_qty = 100;
    e.avg_price = 187.03;
    e.last_liquidity = 1;
    EXPECT_EQ(m.execution, e);
    // Every field is read: one missing anywhere is a truncation.
    EXPECT_FALSE(decode_message(without_field(payload, 31), v).ok());
    // Field 16 is the time, a text. Without it the account is taken for the time and so on down
    // the message, so the loss is noticed only further along.
    EXPECT_FALSE(decode_message(without_field(payload, 16), v).ok());
    EXPECT_EQ(decode_as<ExecutionDataEnd>(load("execution_data_end.bin"), v).req_id, 900000002);
}

// The version gates our notes pin, on captures changed the way those versions send them.
TEST(TwsDecodeGates, PnlBeforeUnrealizedAndRealized) {
    // The capture has five fields: message id, request id, daily, unrealized and realized. Cutting
    // from the end gives the shorter layouts of the older versions.
    auto full = load("pnl.bin");
    auto at134 = decode_as<Pnl>(without_field(full, 5), 134);
    EXPECT_EQ(at134.unrealized_pnl, 2345.67);
    EXPECT_EQ(at134.realized_pnl, std::nullopt);
    // The inner call runs first and removes field 5, then the outer one removes field 4. In the
    // opposite order field 5 would no longer exist when its turn came.
    auto at128 = decode_as<Pnl>(without_field(without_field(full, 5), 4), 128);
    EXPECT_EQ(at128.daily_pnl, 123.45);
    EXPECT_EQ(at128.unrealized_pnl, std::nullopt);
    // An empty value is "no value", not zero.
    auto empty = decode_as<Pnl>(join_fields({"94", "1", "", "", ""}), 176);
    // The message still has its five fields, so the decoder must tell an empty field, which is
    // allowed, from a missing one, which is a truncation.
    EXPECT_EQ(empty.daily_pnl, std::nullopt);
}

TEST(TwsDecodeGates, OlderLayouts) {
    // ERR_MSG before 166 has no advanced-reject field.
    auto err = decode_as<ErrorMessage>(without_field(load("err_msg_202.bin"), 6), 165);
    EXPECT_EQ(err.message, "Order Canceled - reason:");

    // ORDER_STATUS before 131 carries a version field.
    auto fields = load_fields("order_status.bin");
    // The version goes to index 1, because the message id has to stay first for the decoder to
    // recognise the message.
    fields.insert(fields.begin() + 1, "6");
    EXPECT_EQ(decode_as<OrderStatus>(join_fields(fields), 130).remaining, 50.0);

    // SYMBOL_SAMPLES before 176: no description and issuer id.
    auto samples = load_fields("symbol_samples.bin");
    // The later pair goes first. The second entry's two fields sit at 25 and 26 and the first
    // entry's at 14 and 15; erasing the first pair beforehand would move the later one down to 23
    // and 24.
    samples.erase(samples.begin() + 25, samples.begin() + 27);
    samples.erase(samples.begin() + 14, samples.begin() + 16);
    auto s = decode_as<SymbolSamples>(join_fields(samples), 175);
    ASSERT_EQ(s.descriptions.size(), 2u);
    // The second entry is the telling one: if a decoder still expected the two removed fields, it
    // would start reading this entry in the wrong place.
    EXPECT_EQ(s.descriptions[1].contract.symbol, "AAP");
    EXPECT_EQ(s.descriptions[1].contract.description, "");
}

TEST(TwsDecodeGates, TickPriceVersionsAndLaterExecutionData) {
    // A version-1 TICK_PRICE carries no size, a version-2 one no attribute mask.
    EXPECT_EQ(decode_as<TickPrice>(join_fields({"1", "1", "5", "4", "187.5"}), 176),
              (TickPrice{5, tick::kLast, 187.5, std::nullopt, 0}));
    EXPECT_EQ(decode_as<TickPrice>(join_fields({"1", "2", "5", "4", "187.5", "100"}), 176),
              (TickPrice{5, tick::kLast, 187.5, 100.0, 0}));
    // An empty size is "no size", not zero.
    EXPECT_EQ(decode_as<TickSize>(join_fields({"2", "6", "5", "0", ""}), 176).size, std::nullopt);

    // From 178 EXECUTION_DATA ends with pendingPriceRevision.
    auto fields = load_fields("execution_data.bin");
    auto at176 = decode_as<ExecutionData>(join_fields(fields), 176);
    fields.push_back("0");
    // The extra field must be consumed at 178, and its value 0 leaves the decoded result equal to
    // the one from 176.
    EXPECT_EQ(decode_as<ExecutionData>(join_fields(fields), 178), at176);
    // The encoder has to apply the same gate as the decoder, so that the longer list with its
    // closing 0 comes back.
    EXPECT_EQ(sim::tws_wire::encode_execution_data(178, at176), fields);
}

// Contract data through the gateway's encoder and back, at every version whose layout differs.
TEST(TwsDecodeGates, ContractDataAcrossVersions) {
    // The capture is from 176 and so lacks what later versions add. Filling in those two members
    // gives the round trips at 182 and 186 something that could get lost.
    auto original = decode_as<ContractData>(load("contract_data.bin"), 176);
    original.details.last_trade_date = "20260116";
    original.details.ineligibility_reasons = {{"1", "not allowed"}};
    // 163 and 164 lie on both sides of one layout change; 176, 182 and 186 take in the two later
    // ones step by step, and 151 checks an old layout well below them.
    for (int v : {151, 163, 164, 176, 182, 186}) {
        auto expected = original;
        // The encoder always gets the full original. What a version cannot carry is dropped on the
        // wire, so the expected copy has to lose the same members: at 163 the three sizes, the
        // last trade date and the ineligibility reasons.
        if (v < 164) {
            expected.details.min_size.reset();
            expected.details.size_increment.reset();
            expected.details.suggested_size_increment.reset();
        }
        if (v < 182)
            expected.details.last_trade_date.clear();
        if (v < 186)
            expected.details.ineligibility_reasons.clear();
        auto wire = join_fields(sim::tws_wire::encode_contract_data(v, original));
        EXPECT_EQ(decode_as<ContractData>(wire, v), expected) << "v" << v;
    }
    // At 163 the message has a version field, mdSizeMultiplier and sizeMinTick: 42 - 3 + 3.
    EXPECT_EQ(sim::tws_wire::encode_contract_data(163, original).size(), 42u);
}

TEST(TwsDecodeHostile, BrokenMessagesAreErrorsNotCrashes) {
    struct Case {
        std::string name;
        std::string payload;
    };
    // The rows are built to break in one place each. The execution row, for instance, has the full
    // 31 fields and only the share count is not a number, so it cannot fail merely for being
    // short. The order id 99999999999 consists of digits but exceeds the 32-bit maximum
    // 2147483647.
    std::vector<Case> cases{
        {"empty", ""},
        {"non-numeric id", join_fields({"abc", "1"})},
        {"non-numeric order id", join_fields({"5", "abc"})},
        {"non-numeric quantity", join_fields({"61", "3", "DU1", "1", "X", "STK", "", "0", "", "",
                                              "", "USD", "X", "X", "lots", "1"})},
        {"huge count", join_fields({"79", "1", "999999999"})},
        {"negative count", join_fields({"79", "1", "-5"})},
        {"count beyond the data", join_fields({"79", "1", "3", "1", "A"})},
        {"order id out of range", join_fields({"9", "1", "99999999999"})},
        {"tick price not a number", join_fields({"1", "3", "5", "1", "abc", "1", "0"})},
        {"ticker id not a number", join_fields({"2", "1", "x", "0", "100"})},
        {"execution shares not a number",
         join_fields({"11",  "-1", "1", "1", "A", "STK", "",  "0",   "",     "",  "",
                      "USD", "A",  "A", "e", "t", "DU1", "X", "BOT", "lots", "1", "1",
                      "0",   "0",  "1", "1", "",  "",    "",  "",    "0"})},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(decode_message(c.payload, 176).ok()) << c.name;

    // Every truncation of a message fails cleanly.
    for (const char* name :
         {"open_order_plain.bin", "execution_data.bin", "tick_price.bin", "tick_req_params.bin"}) {
        auto fields = load_fields(name);
        // Starts with the message id alone and stops one field short, because the complete message
        // would decode. A shortened tick price is not mistaken for an older layout: its version
        // field still promises the size and the mask.
        for (std::size_t n = 1; n < fields.size(); ++n) {
            Fields prefix(fields.begin(), fields.begin() + static_cast<long>(n));
            EXPECT_FALSE(decode_message(join_fields(prefix), 176).ok())
                << name << ", " << n << " fields";
        }
    }

    // An unknown id is skipped, not an error.
    auto unknown = decode_message(join_fields({"999", "1", "x"}), 176);
    ASSERT_TRUE(unknown.ok());
    // The id is kept in the Unhandled alternative, so a caller can report or ignore the message
    // and carry on with the stream.
    EXPECT_EQ(std::get<Unhandled>(*unknown).msg_id, 999);
}

TEST(TwsDecodeHostile, OrderConditionsStopTheDecodeButKeepTheOrder) {
    // Index 103 is zero-based, so the list is cut right after the condition count and only an
    // invented condition follows. The values checked below must therefore come from the first 103
    // fields, and the decode succeeds although the recorded tail is gone.
    auto fields = load_fields("open_order_plain.bin");
    fields[103] = "1"; // conditions.count
    fields.resize(104);
    fields.insert(fields.end(), {"1", "a", "1", "265598", "SMART", "1", "0"});
    auto o = decode_as<OpenOrder>(join_fields(fields), 176);
    // The flag tells the caller that whatever would follow the conditions was not read and still
    // has its default value.
    EXPECT_TRUE(o.conditions_skipped);
    EXPECT_EQ(o.order_id, 42);
    EXPECT_EQ(o.state.status, "Submitted");
    EXPECT_EQ(o.order.lmt_price, 187.25);
}

TEST(TwsDecodeHostile, RandomCorruptionNeverCrashes) {
    // A fixed seed, with plain remainders instead of the library's distributions, gives the same
    // edits on each run and platform, so a crash can be reproduced.
    std::mt19937 rng(7);
    std::vector<std::string> samples{
        load("open_order_plain.bin"), load("open_order_all_groups.bin"), load("contract_data.bin"),
        load("symbol_samples.bin"),   load("position_option.bin"),       load("execution_data.bin"),
        load("tick_price.bin"),       load("tick_req_params.bin")};
    for (int i = 0; i < 3000; ++i) {
        // Takes a fresh copy each round and goes through the eight samples in turn, 375 rounds for
        // each, so damage does not pile up from one round to the next.
        auto payload = samples[static_cast<std::size_t>(i) % samples.size()];
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            // The payload must not be empty here, as the remainder by a size of zero is undefined.
            auto at = rng() % payload.size();
            switch (rng() % 3) {
            case 0:
                // Any byte value may be written, including NUL, so this can split a field, join
                // two when it hits a separator, or spoil a number.
                payload[at] = static_cast<char>(rng() % 256);
                break;
            case 1:
                // Removes up to eight bytes. erase stops at the end of the string by itself, so a
                // position near the end needs no extra check.
                payload.erase(at, 1 + rng() % 8);
                break;
            default:
                // A further separator adds a field and shifts the ones behind it, which puts texts
                // where numbers or counts are expected.
                payload.insert(at, 1, '\0');
                break;
            }
            // Leaves the edit loop, not the switch, once an erase has taken the last byte. The
            // empty payload is still decoded. The result is ignored, because a damaged message may
            // well decode; the test only asks that the call returns.
            if (payload.empty())
                break;
        }
        (void)decode_message(payload, 176);
    }
}

// ---- requests ----

TEST(TwsEncode, SimpleRequestsMatchTheRecordedFields) {
    // The encoders return field lists, before joining and framing, so a mismatch shows the field
    // at fault and not a difference in raw bytes.
    EXPECT_EQ(encode_start_api(0), load_fields("request_start_api.bin"));
    EXPECT_EQ(encode_req_managed_accts(), load_fields("request_req_managed_accts.bin"));
    EXPECT_EQ(encode_req_positions(), load_fields("request_req_positions.bin"));
    EXPECT_EQ(encode_req_open_orders(), load_fields("request_req_open_orders.bin"));
    EXPECT_EQ(encode_req_all_open_orders(), load_fields("request_req_all_open_orders.bin"));
    // The adjacent literals form a single comma-separated text and so a single field. Both the
    // order of the tags and their spelling count in the comparison.
    EXPECT_EQ(encode_req_account_summary(
                  9001, "All",
                  "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
                  "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,"
                  "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,"
                  "Cushion,FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,"
                  "FullExcessLiquidity,LookAheadNextChange,LookAheadInitMarginReq,"
                  "LookAheadMaintMarginReq,LookAheadAvailableFunds,LookAheadExcessLiquidity,"
                  "HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL"),
              load_fields("request_req_account_summary.bin"));
    EXPECT_EQ(encode_cancel_account_summary(9001),
              load_fields("request_cancel_account_summary.bin"));
    EXPECT_EQ(encode_req_pnl(9002, "DU111", ""), load_fields("request_req_pnl.bin"));
    EXPECT_EQ(encode_req_matching_symbols(9003, "AAP"),
              load_fields("request_req_matching_symbols.bin"));
    EXPECT_EQ(encode_req_contract_data(9004, stock_contract("AAPL")),
              load_fields("request_req_contract_data.bin"));
    EXPECT_EQ(encode_cancel_order(2), load_fields("request_cancel_order.bin"));
}

TEST(TwsEncode, MarketDataAndExecutionRequestsMatchTheRecordedFields) {
    auto aapl = stock_contract("AAPL");
    // The recorded request names the contract by id, so the id is added to the symbol-only
    // contract that stock_contract returns.
    aapl.con_id = 265598;
    EXPECT_EQ(encode_req_mkt_data(900000001, aapl), load_fields("request_req_mkt_data.bin"));
    EXPECT_EQ(encode_cancel_mkt_data(900000001), load_fields("request_cancel_mkt_data.bin"));
    EXPECT_EQ(encode_req_market_data_type(market_data_type::kDelayed),
              load_fields("request_req_market_data_type.bin"));
    // Only account and time are set. The remaining members keep their defaults, and the recording
    // shows what an unset filter looks like on the wire.
    ExecutionFilter filter;
    filter.account = "DU111";
    filter.time = "20261215-05:00:00";
    EXPECT_EQ(encode_req_executions(900000002, filter), load_fields("request_req_executions.bin"));
    // Without a contract id the field says 0 and the gateway goes by symbol.
    EXPECT_EQ(encode_req_mkt_data(1, stock_contract("AAPL"))[3], "0");
}

// Sets the six members that the order tests vary and leaves the rest at the defaults of Order. An
// empty price stands for an order type without one, such as MKT.
Order make_order(std::string action, double qty, std::string type, std::optional<double> price,
                 std::string tif, std::string account) {
    Order o;
    o.action = std::move(action);
    o.total_quantity = qty;
    o.order_type = std::move(type);
    o.lmt_price = price;
    o.tif = std::move(tif);
    o.account = std::move(account);
    return o;
}

TEST(TwsEncode, PlaceOrderMatchesTheRecordedFields) {
    auto aapl = stock_contract("AAPL");
    // Between them the three orders cover a missing price, a fractional one (187.25), a whole one
    // (10) and an empty account. The fields are compared as text, so the formatting of numbers has
    // to match too.
    EXPECT_EQ(encode_place_order(1, aapl, make_order("BUY", 100, "MKT", {}, "DAY", "DU111")),
              load_fields("request_place_order_a.bin"));
    EXPECT_EQ(encode_place_order(2, aapl, make_order("SELL", 50, "LMT", 187.25, "GTC", "DU111")),
              load_fields("request_place_order_b.bin"));
    EXPECT_EQ(encode_place_order(3, aapl, make_order("BUY", 1, "LMT", 10, "IOC", "")),
              load_fields("request_place_order_c.bin"));
}

// ---- the gateway's mirror ----

TEST(TwsGatewayWire, DecodedCapturesReencodeToTheSameFields) {
    namespace w = sim::tws_wire;
    const int v = 176;
    // Decodes a capture, encodes the result and compares it with the recorded fields as text. That
    // catches a lost value, a number written differently, and an empty field turned into zero. The
    // fatal check leaves only this lambda, so the captures after a failing one are still tried.
    auto same = [&](const std::string& name, auto encode) {
        auto payload = load(name);
        auto m = decode_message(payload, v);
        ASSERT_TRUE(m.ok()) << name;
        EXPECT_EQ(encode(*m), fields_of(payload)) << name;
    };
    same("next_valid_id.bin",
         [](auto& m) { return w::encode_next_valid_id(std::get<NextValidId>(m).order_id); });
    same("managed_accts.bin",
         [](auto& m) { return w::encode_managed_accounts(std::get<ManagedAccounts>(m).accounts); });
    // The version is passed on because the last field, the advanced reject text, is left out
    // before 166; at 176 it has to be written even when empty.
    same("err_msg_202.bin", [&](auto& m) {
        auto& e = std::get<ErrorMessage>(m);
        return w::encode_error(v, e.id, e.code, e.message, e.advanced_order_reject_json);
    });
    same("position_option.bin",
         [](auto& m) { return w::encode_position(std::get<PositionData>(m)); });
    same("position_end.bin", [](auto&) { return w::encode_position_end(); });
    same("open_order_plain.bin",
         [&](auto& m) { return w::encode_open_order(v, std::get<OpenOrder>(m)); });
    same("order_status.bin",
         [&](auto& m) { return w::encode_order_status(v, std::get<OrderStatus>(m)); });
    same("open_order_end.bin", [](auto&) { return w::encode_open_order_end(); });
    same("account_summary.bin",
         [](auto& m) { return w::encode_account_summary(std::get<AccountSummary>(m)); });
    same("account_summary_end.bin", [](auto& m) {
        return w::encode_account_summary_end(std::get<AccountSummaryEnd>(m).req_id);
    });
    same("pnl.bin", [&](auto& m) { return w::encode_pnl(v, std::get<Pnl>(m)); });
    same("symbol_samples.bin",
         [&](auto& m) { return w::encode_symbol_samples(v, std::get<SymbolSamples>(m)); });
    same("contract_data.bin",
         [&](auto& m) { return w::encode_contract_data(v, std::get<ContractData>(m)); });
    same("contract_data_end.bin",
         [](auto& m) { return w::encode_contract_data_end(std::get<ContractDataEnd>(m).req_id); });
    same("current_time.bin",
         [](auto& m) { return w::encode_current_time(std::get<CurrentTime>(m).time); });
    same("tick_price.bin", [](auto& m) { return w::encode_tick_price(std::get<TickPrice>(m)); });
    // The price of -1 and the size of 0 have to come back as they were, not as empty fields.
    same("tick_price_no_bid.bin",
         [](auto& m) { return w::encode_tick_price(std::get<TickPrice>(m)); });
    same("tick_size.bin", [](auto& m) { return w::encode_tick_size(std::get<TickSize>(m)); });
    same("tick_generic.bin",
         [](auto& m) { return w::encode_tick_generic(std::get<TickGeneric>(m)); });
    same("tick_string.bin", [](auto& m) { return w::encode_tick_string(std::get<TickString>(m)); });
    same("market_data_type.bin",
         [](auto& m) { return w::encode_market_data_type(std::get<MarketDataType>(m)); });
    same("tick_req_params.bin",
         [](auto& m) { return w::encode_tick_req_params(std::get<TickReqParams>(m)); });
    same("err_msg_10167.bin", [&](auto& m) {
        auto& e = std::get<ErrorMessage>(m);
        return w::encode_error(v, e.id, e.code, e.message, e.advanced_order_reject_json);
    });
    same("execution_data.bin",
         [&](auto& m) { return w::encode_execution_data(v, std::get<ExecutionData>(m)); });
    same("execution_data_end.bin", [](auto& m) {
        return w::encode_execution_data_end(std::get<ExecutionDataEnd>(m).req_id);
    });
}

TEST(TwsGatewayWire, RequestsDecodeBack) {
    namespace w = sim::tws_wire;
    // Sets members beyond those of make_order, so that the counted algo list and a flag also pass
    // through the encoder and back.
    auto order = make_order("SELL", 50, "LMT", 187.25, "GTC", "DU111");
    order.algo_strategy = "Adaptive";
    order.algo_params = {{"adaptivePriority", "Urgent"}};
    order.outside_rth = true;
    auto placed =
        w::decode_request(join_fields(encode_place_order(7, stock_contract("MSFT"), order)));
    ASSERT_TRUE(placed.ok()) << placed.error();
    auto& p = std::get<w::PlaceOrder>(*placed);
    EXPECT_EQ(p.order_id, 7);
    EXPECT_EQ(p.contract, stock_contract("MSFT"));
    // The encoder takes the id as a separate argument, while the gateway's decoder also stores it
    // in the order. The local order gets it only now, so that the two can be compared whole.
    order.order_id = 7;
    EXPECT_EQ(p.order, order);

    auto details =
        w::decode_request(join_fields(encode_req_contract_data(5, stock_contract("AAPL"))));
    ASSERT_TRUE(details.ok());
    EXPECT_EQ(std::get<w::ReqContractData>(*details).contract, stock_contract("AAPL"));
    auto start = w::decode_request(join_fields(encode_start_api(2001)));
    ASSERT_TRUE(start.ok());
    EXPECT_EQ(std::get<w::StartApi>(*start).client_id, 2001);
    // The request breaks off after a field that is not a number, and the gateway side must report
    // that as an error just as the client's decoder does.
    EXPECT_FALSE(w::decode_request(join_fields({"3", "x"})).ok());

    auto aapl = stock_contract("AAPL");
    aapl.con_id = 265598;
    // Generic ticks and the snapshot flag are given values other than the defaults, so a decoder
    // that skipped them would be noticed. The regulatory snapshot is not passed and must come back
    // false.
    auto market = w::decode_request(join_fields(encode_req_mkt_data(9, aapl, "233", true)));
    ASSERT_TRUE(market.ok()) << market.error();
    auto& m = std::get<w::ReqMktData>(*market);
    EXPECT_EQ(m.ticker_id, 9);
    EXPECT_EQ(m.contract, aapl);
    EXPECT_EQ(m.generic_ticks, "233");
    EXPECT_TRUE(m.snapshot);
    EXPECT_FALSE(m.regulatory_snapshot);
    auto cancel = w::decode_request(join_fields(encode_cancel_mkt_data(9)));
    ASSERT_TRUE(cancel.ok());
    EXPECT_EQ(std::get<w::CancelMktData>(*cancel).ticker_id, 9);
    auto type = w::decode_request(join_fields(encode_req_market_data_type(4)));
    ASSERT_TRUE(type.ok());
    EXPECT_EQ(std::get<w::ReqMarketDataType>(*type).market_data_type, 4);
    // The six text members are all filled and all differ, so two swapped fields would show up in
    // the comparison of the whole filter.
    ExecutionFilter filter{0, "DU111", "20261215-05:00:00", "AAPL", "STK", "SMART", "BUY"};
    auto executions = w::decode_request(join_fields(encode_req_executions(3, filter)));
    ASSERT_TRUE(executions.ok());
    EXPECT_EQ(std::get<w::ReqExecutions>(*executions).req_id, 3);
    EXPECT_EQ(std::get<w::ReqExecutions>(*executions).filter, filter);
}

} // namespace
} // namespace brisklot::tws
