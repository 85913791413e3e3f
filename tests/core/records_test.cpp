// Reading the records from broker JSON in every mode, writing them back, and the time text and
// borrow status rules.
#include "json_inputs.hpp"
#include "trading/records.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace brisklot {
namespace {

using testing_support::error_of;
using testing_support::json;

// A missing key is no error: each field keeps the value it has in a default Order.
TEST(ReadOrder, EmptyObjectIsAnOrderWithNothing) {
    auto order = read_order(json("{}"));
    ASSERT_TRUE(order.ok());
    EXPECT_EQ(*order, Order{});
}

TEST(ReadOrder, ReadsEveryField) {
    // The input mixes the reading modes: orderId and orderChainId are numbers that become text,
    // the leg's quantity "x" is dropped without an error, and the key "unknown" is ignored.
    auto order = read_order(json(R"({
        "account": "ACC1", "orderId": 12345, "orderCode": "OC", "version": 3,
        "clientOrderId": "c1", "actionCode": "NEW", "legCount": 1, "type": "LIMIT",
        "instrument": "AAPL", "status": "WORKING", "finalStatus": false, "side": "BUY",
        "tif": "DAY", "legs": [{"instrument": "AAPL", "positionEffect": "OPENING", "price": 187.25,
        "legRatio": 1, "quantity": "x", "filledQuantity": 0, "remainingQuantity": 100,
        "averagePrice": null}], "issueTime": "t1", "transactionTime": "t2",
        "orderChainId": 777, "quantity": 100, "limitPrice": 187.25, "averagePrice": 0,
        "filledQuantity": 0, "remainingQuantity": 100, "timeInForce": "DAY",
        "instruments": {"1": "AAPL"}, "createdTime": 1700000000000, "modifiedTime": -1,
        "lastFillTime": 0, "unknown": [1, 2]})"));
    ASSERT_TRUE(order.ok()) << order.error();
    const Order& o = *order;
    EXPECT_EQ(o.account, "ACC1");
    EXPECT_EQ(o.order_id, "12345");
    EXPECT_EQ(o.version, 3);
    EXPECT_EQ(o.leg_count, 1);
    EXPECT_EQ(o.order_type, "LIMIT");
    EXPECT_EQ(o.final_status, false);
    // The optional list and its size are asserted before front() is called, which would be
    // undefined on an absent or empty list.
    ASSERT_TRUE(o.legs);
    ASSERT_EQ(o.legs->size(), 1u);
    const OrderLeg& leg = o.legs->front();
    EXPECT_EQ(leg.position_effect, "OPENING");
    EXPECT_EQ(leg.price, 187.25);
    EXPECT_EQ(leg.leg_ratio, 1.0);
    // A string in a lenient number field reads the same as null: no value, and the rest of the leg
    // is kept.
    EXPECT_EQ(leg.quantity, std::nullopt);
    EXPECT_EQ(leg.remaining_quantity, 100.0);
    EXPECT_EQ(leg.average_price, std::nullopt);
    EXPECT_EQ(o.order_chain_id, "777");
    EXPECT_EQ(o.quantity, 100.0);
    EXPECT_EQ(o.time_in_force, "DAY");
    // This field is kept as parsed JSON, so the comparison is by structure and not by text.
    EXPECT_EQ(o.instruments, json(R"({"1":"AAPL"})"));
    EXPECT_EQ(o.created_time, 1700000000000);
    EXPECT_EQ(o.modified_time, -1);
    EXPECT_EQ(o.last_fill_time, 0);
}

// A lenient text field takes any JSON kind and renders what is not a string, so true becomes
// "true" and an object becomes compact JSON with sorted keys. A lenient number field takes numbers
// and turns the other kinds into no value.
TEST(ReadOrder, LenientFieldsNeverFail) {
    struct Case {
        const char* json;
        OptText order_id;
        OptText chain_id;
        OptNumber quantity;
    };
    const Case cases[] = {
        {R"({"orderId": 12345, "quantity": "100"})", "12345", {}, {}},
        {R"({"orderId": true, "quantity": true})", "true", {}, {}},
        {R"({"orderChainId": {"b": 1, "a": 2}})", {}, R"({"a":2,"b":1})", {}},
        {R"({"orderChainId": [1, "x"], "quantity": [1]})", {}, R"([1,"x"])", {}},
        {R"({"orderId": null, "quantity": null})", {}, {}, {}},
        {R"({"orderId": 1.5, "quantity": 5})", "1.5", {}, 5.0},
        {R"({"orderId": "A-1", "quantity": -18446744073709551615})",
         "A-1",
         {},
         -18446744073709551615.0},
        {R"({"quantity": 18446744073709551615})", {}, {}, 18446744073709551615.0},
    };
    for (const auto& c : cases) {
        auto order = read_order(json(c.json));
        ASSERT_TRUE(order.ok()) << c.json << ": " << order.error();
        EXPECT_EQ(order->order_id, c.order_id) << c.json;
        EXPECT_EQ(order->order_chain_id, c.chain_id) << c.json;
        EXPECT_EQ(order->quantity, c.quantity) << c.json;
    }
}

// A wrong type in a strict field fails the whole order, and the message names the kind found, the
// kind expected and the key. Integer fields refuse 1.0 and 1e3 although both are whole numbers,
// because they are written as floating point.
TEST(ReadOrder, StrictFieldsRefuseOtherTypes) {
    struct Case {
        const char* json;
        const char* error; // a part of the error text
    };
    // 9223372036854775808 is 2^63, one past the largest i64, and is reported as an invalid value,
    // not an invalid type. Legs are counted from zero, so the fault in the second leg is reported
    // as element 1.
    const Case cases[] = {
        {R"({"account": 5})", "invalid type: integer `5`, expected a string at key `account`"},
        {R"({"status": {}})", "expected a string at key `status`"},
        {R"({"finalStatus": "true"})",
         "invalid type: string \"true\", expected a boolean at key `finalStatus`"},
        {R"({"finalStatus": 1})", "at key `finalStatus`"},
        {R"({"version": 1.0})",
         "invalid type: floating point `1.0`, expected i64 at key `version`"},
        {R"({"version": "3"})", "at key `version`"},
        {R"({"version": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at key `version`"},
        {R"({"createdTime": 1e3})", "at key `createdTime`"},
        {R"({"legCount": true})", "at key `legCount`"},
        {R"({"legs": {}})", "expected a sequence in `legs`"},
        {R"({"legs": "x"})", "in `legs`"},
        {R"({"legs": [{}, {"positionEffect": 1}]})", "at key `positionEffect` (element 1"},
        {R"({"legs": [null]})", "expected struct OrderLeg"},
        {R"({"timeInForce": false})", "at key `timeInForce`"},
    };
    for (const auto& c : cases) {
        std::string error = error_of(read_order, c.json);
        // The expected text is searched for as a part, so some cases fix the complete wording and
        // others just the place of the error.
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave: " << error;
    }
    // Both ends of the i64 range must be read; error_of gives an empty string when the reader
    // succeeds.
    EXPECT_EQ(error_of(read_order,
                       R"({"version": 9223372036854775807, "createdTime": -9223372036854775808})"),
              "");
}

// Null leaves the list absent, while [] gives a list that is present and empty. Code using the
// order can tell the two apart, so the reader must not merge them.
TEST(ReadOrder, NullLegsAndEmptyLegs) {
    auto order = read_order(json(R"({"legs": null})"));
    ASSERT_TRUE(order.ok());
    EXPECT_FALSE(order->legs);
    order = read_order(json(R"({"legs": []})"));
    ASSERT_TRUE(order.ok());
    ASSERT_TRUE(order->legs);
    EXPECT_TRUE(order->legs->empty());
}

TEST(ReadOrder, LongStringsAreCutInErrors) {
    // The offending value is quoted in the message, so without a cut the error would carry 100000
    // characters. The cut shows as three dots before the closing quote.
    std::string big(100000, 'x');
    auto order = read_order(Json{{"account", 1}, {"status", Json::array()}});
    ASSERT_FALSE(order.ok());
    auto position = read_position(Json{{"quantity", big}});
    ASSERT_FALSE(position.ok());
    EXPECT_LT(position.error().size(), 200u);
    EXPECT_NE(position.error().find("xxx...\""), std::string::npos) << position.error();
}

TEST(ReadOrders, ListFailsAsAWhole) {
    auto orders = read_orders(json(R"([{"orderId": 1}, {"orderId": 2}])"));
    ASSERT_TRUE(orders.ok());
    ASSERT_EQ(orders->size(), 2u);
    EXPECT_EQ((*orders)[1].order_id, "2");

    // One bad element refuses the whole list, and the good orders around it are not returned. The
    // index in the message starts at zero, so the second entry is element 1.
    auto bad = read_orders(json(R"([{"orderId": 1}, {"side": 2}, {}])"));
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("(element 1 of the list)"), std::string::npos) << bad.error();

    // The top level must be an array of objects: a single order, null or a bare number as an
    // element is refused, while an empty array is a valid list.
    EXPECT_FALSE(read_orders(json(R"({"orderId": 1})")).ok());
    EXPECT_FALSE(read_orders(json("null")).ok());
    EXPECT_FALSE(read_orders(json(R"([1])")).ok());
    EXPECT_TRUE(read_orders(json("[]")).ok());
}

// Unlike an order's quantity, which drops a string, a position's quantity fails on one. A wrong
// type here must not pass silently as a missing amount. Whole numbers are still accepted for the
// floating-point fields, so 5 reads as 5.0.
TEST(ReadPosition, NumbersAreStrict) {
    auto position = read_position(json(R"({"uid": "u1", "accountId": "A",
        "positionKey": {"instrumentId": 42, "positionCode": "PC"}, "quantity": 5, "cost": -1.5,
        "costBasis": 1, "openCost": 2, "marginRate": 0.25, "time": 1, "modifiedTime": 2,
        "userLogin": "me", "takeProfit": {"p": 1}, "stopLoss": null, "symbol": "AAPL"})"));
    ASSERT_TRUE(position.ok()) << position.error();
    EXPECT_EQ(position->quantity, 5.0);
    EXPECT_EQ(position->cost, -1.5);
    ASSERT_TRUE(position->position_key);
    // Inside the key the two parts follow different rules: instrumentId takes a number and turns
    // it into text, while positionCode must already be a string, as the refused cases below show.
    EXPECT_EQ(position->position_key->instrument_id, "42");
    EXPECT_EQ(position->position_key->position_code, "PC");
    // An object here is kept as JSON without looking into it, and null counts as absent.
    EXPECT_EQ(position->take_profit, json(R"({"p":1})"));
    EXPECT_EQ(position->stop_loss, std::nullopt);

    const char* unreadable[] = {
        R"({"quantity": "5"})",
        R"({"cost": true})",
        R"({"time": 1.5})",
        R"({"positionKey": 7})",
        R"({"positionKey": {"positionCode": 1}})",
        R"({"symbol": 1})",
    };
    for (const char* text : unreadable)
        EXPECT_FALSE(read_position(json(text)).ok()) << text;
    EXPECT_NE(
        error_of(read_position, R"({"quantity": "5"})").find("expected f64 at key `quantity`"),
        std::string::npos);

    // The strict rule carries over to lists: the valid first position does not save the second.
    auto list = read_positions(json(R"([{"quantity": 5}, {"quantity": "5"}])"));
    EXPECT_FALSE(list.ok());
}

TEST(ReadInstrument, ThirtyTwoBitIntegersAndAdditionalFields) {
    // Both precisions sit at the ends of the 32-bit range. The cases below go one step beyond each
    // end, 2147483648 and -2147483649, and must be refused rather than wrapped.
    auto instrument = read_instrument(json(R"({"id": 1001, "symbol": "AAPL", "type": "STOCK",
        "currencyPrecision": 2147483647, "precision": -2147483648, "quantityPrecision": 0,
        "pipsSize": 0.01, "lotSize": 1, "open": true,
        "additionalFields": {"EASY_TO_BORROW": "true", "X": ""}})"));
    ASSERT_TRUE(instrument.ok()) << instrument.error();
    EXPECT_EQ(instrument->id, "1001");
    EXPECT_EQ(instrument->instrument_type, "STOCK");
    EXPECT_EQ(instrument->currency_precision, 2147483647);
    EXPECT_EQ(instrument->precision, -2147483648);
    EXPECT_EQ(instrument->lot_size, 1.0);
    EXPECT_EQ(instrument->open, true);
    ASSERT_TRUE(instrument->additional_fields);
    EXPECT_EQ(instrument->additional_fields->at("EASY_TO_BORROW"), "true");

    struct Case {
        const char* json;
        const char* error;
    };
    // The values in additionalFields must be strings, null included among the refused kinds, and
    // the message joins map and entry with a dot, as in additionalFields.B, so that the bad entry
    // can be found.
    const Case cases[] = {
        {R"({"precision": 2147483648})", "expected i32 at key `precision`"},
        {R"({"currencyPrecision": -2147483649})", "expected i32 at key `currencyPrecision`"},
        {R"({"quantityPrecision": 2.0})", "at key `quantityPrecision`"},
        {R"({"additionalFields": {"A": "x", "B": true}})", "at key `additionalFields.B`"},
        {R"({"additionalFields": {"A": null}})", "at key `additionalFields.A`"},
        {R"({"additionalFields": ["A"]})", "expected a map at key `additionalFields`"},
        {R"({"pipsSize": "0.01"})", "at key `pipsSize`"},
        {R"({"open": "yes"})", "at key `open`"},
    };
    for (const auto& c : cases) {
        std::string error = error_of(read_instrument, c.json);
        EXPECT_NE(error.find(c.error), std::string::npos) << c.json << " gave: " << error;
    }
    // Null for the whole map means absent, although null for one entry in it is an error.
    auto no_fields = read_instrument(json(R"({"additionalFields": null})"));
    ASSERT_TRUE(no_fields.ok());
    EXPECT_FALSE(no_fields->additional_fields);
    EXPECT_FALSE(read_instruments(json(R"([{}, {"precision": 1e10}])")).ok());
}

TEST(ReadAccountMetrics, StrictNumbers) {
    // Whole numbers are fine for these floating-point figures, but a numeric string is refused,
    // and so is an array in place of the object.
    auto metrics = read_account_metrics(json(R"({"availableFunds": 1, "openPl": -2.5,
        "equity": 3, "initialMargin": 4, "maintenanceMargin": 5, "netLiquidation": 6,
        "cashWithoutLoan": 7, "stockBuyingPower": 8, "settledFunds": 9, "dayClosedPl": 10,
        "dayNetPl": 11, "dayOpenPl": 12})"));
    ASSERT_TRUE(metrics.ok());
    EXPECT_EQ(metrics->open_pl, -2.5);
    EXPECT_EQ(metrics->day_open_pl, 12.0);
    EXPECT_FALSE(read_account_metrics(json(R"({"equity": "3"})")).ok());
    EXPECT_FALSE(read_account_metrics(json("[]")).ok());
}

TEST(WriteOrder, WritesExactly23KeysInOrder) {
    Order order;
    order.order_id = "1";
    // NaN has no JSON form, so a quantity that is set must still come out as null.
    order.quantity = std::nan("");
    order.limit_price = 187.25;
    order.version = 2;
    order.legs = std::vector<OrderLeg>{OrderLeg{"AAPL", "OPENING", 1.0, {}, 100.0, {}, {}, {}}};
    // The instruments and the three times are set on purpose: they belong to the record but must
    // not show up in the written text.
    order.instruments = Json{{"1", "AAPL"}};
    order.created_time = 1;
    order.modified_time = 2;
    order.last_fill_time = 3;
    const std::string text = to_json_text(order);
    // The text is compared whole, so key order, nulls for unset fields and float forms such as 1.0
    // and 100.0 are part of the contract. Reordering the writer's fields breaks this test.
    EXPECT_EQ(text,
              R"({"account":null,"orderId":"1","orderCode":null,"version":2,"clientOrderId":null,)"
              R"("actionCode":null,"legCount":null,"type":null,"instrument":null,"status":null,)"
              R"("finalStatus":null,"side":null,"tif":null,"legs":[{"instrument":"AAPL",)"
              R"("positionEffect":"OPENING","price":1.0,"legRatio":null,"quantity":100.0,)"
              R"("filledQuantity":null,"remainingQuantity":null,"averagePrice":null}],)"
              R"("issueTime":null,"transactionTime":null,"orderChainId":null,"quantity":null,)"
              R"("limitPrice":187.25,"averagePrice":null,"filledQuantity":null,)"
              R"("remainingQuantity":null,"timeInForce":null})");
    // Parsing also proves that no key is written twice, since parse_json refuses duplicates; the
    // size then counts distinct keys.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->size(), 23u);
}

TEST(WriteRecords, RoundTripThroughTheReaders) {
    // Whatever is written reads back as the same record (for the fields that are written).
    Order order;
    // The quote and the line feed must be escaped on writing and restored on reading, or the
    // comparison below fails.
    order.account = "A\"\n";
    order.order_chain_id = "c";
    order.final_status = true;
    order.quantity = 0.1;
    auto back = read_order(json(to_json_text(order)));
    ASSERT_TRUE(back.ok());
    // Unset fields are written as null and read back as no value, which is what lets whole records
    // be compared. A field the writer leaves out would break the equality if it were set here.
    EXPECT_EQ(*back, order);

    Position position;
    position.position_key = PositionKey{"7", "PC"};
    // The position reader is strict about numbers, so this passes just when the writer emits a
    // JSON number and not a string.
    position.quantity = -100;
    position.take_profit = Json{{"a", 1}};
    position.symbol = "\xE2\x82\xAC";
    auto position_back = read_position(json(to_json_text(position)));
    ASSERT_TRUE(position_back.ok());
    EXPECT_EQ(*position_back, position);

    Instrument instrument;
    instrument.symbol = "AAPL";
    instrument.precision = -2;
    instrument.additional_fields = AdditionalFields{{"K", "V"}};
    auto instrument_back = read_instrument(json(to_json_text(instrument)));
    ASSERT_TRUE(instrument_back.ok());
    EXPECT_EQ(*instrument_back, instrument);
}

TEST(WriteRecords, KeysAndNulls) {
    // The records are filled by position, so the order of members in each struct matters here:
    // swapping two of the same type would compile and put values under the wrong keys.
    EXPECT_EQ(to_json_text(PriceQuote{"AAPL", 1.5, {}, 100.0, 17}),
              R"({"symbol":"AAPL","bid":1.5,"ask":null,"last":100.0,"timestamp":17})");
    EXPECT_EQ(to_json_text(Account{"A", {}, false, {}, std::vector<std::string>{"S"}, "USD"}),
              R"({"id":"A","accountCode":null,"paperMoney":false,"cashType":null,)"
              R"("tradeAssetTypes":["S"],"currency":"USD"})");
    // borrow_status is written with an underscore, unlike the other keys. An empty description
    // stays an empty string, while a missing status becomes null.
    EXPECT_EQ(to_json_text(SymbolInfo{"AAPL", "Apple", "ETB"}),
              R"({"symbol":"AAPL","description":"Apple","borrow_status":"ETB"})");
    EXPECT_EQ(to_json_text(SymbolInfo{"X", "", {}}),
              R"({"symbol":"X","description":"","borrow_status":null})");
    // requestedQuantity is written as 100 and totalCost as 1.0: integer fields carry no decimal
    // point, and floating-point fields keep one even for whole amounts.
    ShortLocateRequest request{"L1",
                               "AAPL",
                               100,
                               "D",
                               ShortLocateStatus::Quoted,
                               ShortLocateQuote{100, 0.01, 1.0, "2024-01-01T00:00:00Z"},
                               ""};
    EXPECT_EQ(to_json_text(request),
              R"({"id":"L1","symbol":"AAPL","requestedQuantity":100,"destination":"D",)"
              R"("status":"QUOTED","quote":{"availableQuantity":100,"ratePerShare":0.01,)"
              R"("totalCost":1.0,"expiresAt":"2024-01-01T00:00:00Z"},"createdAt":""})");
    // Without a quote the key stays and holds null, so the set of keys does not depend on the
    // status.
    request.quote.reset();
    request.status = ShortLocateStatus::Failed;
    EXPECT_NE(to_json_text(request).find(R"("status":"FAILED","quote":null)"), std::string::npos);

    AccountMetrics metrics;
    metrics.equity = std::numeric_limits<double>::infinity();
    metrics.day_open_pl = -0.5;
    auto parsed = parse_json(to_json_text(metrics));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->size(), 12u);
    EXPECT_TRUE((*parsed)["equity"].is_null());
    EXPECT_EQ((*parsed)["dayOpenPl"], -0.5);
    // Parsed objects iterate in sorted order, so this shows the alphabetically first key and says
    // nothing about the order of writing.
    EXPECT_EQ(parsed->begin().key(), "availableFunds");

    Position position;
    // A position with nothing set still writes its 14 keys, and the instrument below its 17, with
    // null for what is absent.
    auto position_json = parse_json(to_json_text(position));
    ASSERT_TRUE(position_json.ok());
    EXPECT_EQ(position_json->size(), 14u);
    EXPECT_TRUE((*position_json)["positionKey"].is_null());
    Instrument instrument;
    auto instrument_json = parse_json(to_json_text(instrument));
    ASSERT_TRUE(instrument_json.ok());
    EXPECT_EQ(instrument_json->size(), 17u);
}

TEST(StatusTexts, EveryStatus) {
    // Each status has two spellings: the upper-case text, which is also what the request's JSON
    // carries, and the capitalised name. A new status needs a row here, as nothing in this table
    // notices a missing one.
    const std::pair<ShortLocateStatus, std::pair<const char*, const char*>> cases[] = {
        {ShortLocateStatus::Pending, {"PENDING", "Pending"}},
        {ShortLocateStatus::Quoted, {"QUOTED", "Quoted"}},
        {ShortLocateStatus::Accepted, {"ACCEPTED", "Accepted"}},
        {ShortLocateStatus::Declined, {"DECLINED", "Declined"}},
        {ShortLocateStatus::Expired, {"EXPIRED", "Expired"}},
        {ShortLocateStatus::Failed, {"FAILED", "Failed"}},
    };
    for (const auto& [status, texts] : cases) {
        EXPECT_STREQ(short_locate_status_text(status), texts.first);
        EXPECT_STREQ(short_locate_status_name(status), texts.second);
    }
}

// Seconds are found by rounding down, not toward zero: -1 ms belongs to the second before the
// epoch, 23:59:59, and -1001 ms to 23:59:58. Plain integer division would turn -1 into second 0.
TEST(FormatTimeMillis, UtcSecondsWithMillisDroppedTowardThePast) {
    struct Case {
        std::int64_t millis;
        const char* text;
    };
    // Years past 9999 get a plus sign, and years before 0000 a minus sign. The supported range
    // runs from year -262144 to +262143; one millisecond outside it gives an empty text, as do the
    // extremes of the 64-bit type.
    const Case cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {999, "1970-01-01T00:00:00Z"},
        {1000, "1970-01-01T00:00:01Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {-1000, "1969-12-31T23:59:59Z"},
        {-1001, "1969-12-31T23:59:58Z"},
        {1700000000123, "2023-11-14T22:13:20Z"},
        {951782400000, "2000-02-29T00:00:00Z"},
        {253402300799999, "9999-12-31T23:59:59Z"},
        {253402300800000, "+10000-01-01T00:00:00Z"},
        {-62167219200000, "0000-01-01T00:00:00Z"},
        {-62167219200001, "-0001-12-31T23:59:59Z"},
        {8210298412799999, "+262143-12-31T23:59:59Z"},
        {8210298412800000, ""},
        {-8334632851200000, "-262144-01-01T00:00:00Z"},
        {-8334632851200001, ""},
        {std::numeric_limits<std::int64_t>::max(), ""},
        {std::numeric_limits<std::int64_t>::min(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(format_time_millis(c.millis), c.text) << c.millis;
}

TEST(BorrowStatus, EasyToBorrowField) {
    struct Case {
        std::optional<AdditionalFields> fields;
        OptText status;
    };
    // The field is found when its name contains EASY_TO_BORROW, in exactly that case, so
    // IS_EASY_TO_BORROW_FLAG counts and easy_to_borrow does not. Once found, the exact value
    // "true" gives ETB and the other values tried, even "True" and the empty string, give HTB.
    // Without such a field there is no status.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {AdditionalFields{}, std::nullopt},
        {AdditionalFields{{"OTHER", "true"}}, std::nullopt},
        {AdditionalFields{{"EASY_TO_BORROW", "true"}}, "ETB"},
        {AdditionalFields{{"EASY_TO_BORROW", "True"}}, "HTB"},
        {AdditionalFields{{"EASY_TO_BORROW", "false"}}, "HTB"},
        {AdditionalFields{{"EASY_TO_BORROW", ""}}, "HTB"},
        {AdditionalFields{{"IS_EASY_TO_BORROW_FLAG", "true"}}, "ETB"},
        {AdditionalFields{{"EASY_TO_BORRO", "true"}}, std::nullopt},
        {AdditionalFields{{"easy_to_borrow", "true"}}, std::nullopt},
        {AdditionalFields{{"A", "x"}, {"EASY_TO_BORROW", "TRUE"}}, "HTB"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(borrow_status_of(c.fields), c.status);
}

} // namespace
} // namespace brisklot
