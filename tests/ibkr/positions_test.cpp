// Positions that follow the fills and name their contract: contract labels as a table, the
// position book against every order in which a poll answer and an execution can meet, and against
// the simulated gateway (in this process, over real 127.0.0.1 sockets) a buy followed at once by a
// close of the whole new size, and an option position shown, quoted and closed as the option.
#include "ibkr/connector.hpp"
#include "ibkr/mapping.hpp"
#include "ibkr/market_data.hpp"
#include "ibkr/positions.hpp"
#include "order_requests.hpp"
#include "recording_gateway.hpp"
#include "tws/client.hpp"
#include "util/debug_log.hpp"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace brisklot::ibkr {
namespace {

using namespace std::chrono_literals;
using testing_support::order_request;

tws::Contract option(std::string symbol, std::string expiry, double strike, std::string right) {
    tws::Contract c;
    c.con_id = 684367811;
    c.symbol = std::move(symbol);
    c.sec_type = "OPT";
    c.last_trade_date_or_contract_month = std::move(expiry);
    c.strike = strike;
    c.right = std::move(right);
    c.multiplier = "100";
    c.currency = "USD";
    return c;
}

TEST(IbkrContracts, LabelsNameTheContract) {
    auto with = [](std::string symbol, std::string sec_type, std::string expiry,
                   std::optional<double> strike, std::string right, std::string local = {}) {
        tws::Contract c;
        c.symbol = std::move(symbol);
        c.sec_type = std::move(sec_type);
        c.last_trade_date_or_contract_month = std::move(expiry);
        c.strike = strike;
        c.right = std::move(right);
        c.local_symbol = std::move(local);
        return c;
    };
    struct Case {
        tws::Contract contract;
        const char* label;
    };
    for (const auto& c : std::vector<Case>{
             {option("AAPL", "20260116", 200, "C"), "AAPL 16 Jan 26 200 C"},
             {option("AAPL", "20260116", 180, "P"), "AAPL 16 Jan 26 180 P"},
             {option("SPY", "20250305", 512.5, "PUT"), "SPY 05 Mar 25 512.5 P"},
             {option("F", "20261218", 12.125, "CALL"), "F 18 Dec 26 12.125 C"},
             {option("AAPL", "202601", 200, "C"), "AAPL Jan 26 200 C"}, // a month only
             {option("AAPL", "20260116 16:00:00 US/Eastern", 200, "C"), "AAPL 16 Jan 26 200 C"},
             {option("AAPL", "next week", 200, "C"), "AAPL next week 200 C"},
             {with("ES", "FOP", "20260320", 5000, "C"), "ES 20 Mar 26 5000 C"},
             {with("ES", "FUT", "20260320", 0.0, ""), "ES Mar 26"},
             {with("CL", "FUT", "202607", std::nullopt, ""), "CL Jul 26"},
             {with("EUR", "CASH", "", 0.0, "", "EUR.USD"), "EUR.USD"},
             {with("SPX", "IND", "", 0.0, "", "SPX"), "SPX IND"},
             {with("AAPL", "STK", "", 0.0, "", "AAPL"), "AAPL"},
             {with("AAPL", "", "", std::nullopt, ""), "AAPL"},
         })
        EXPECT_EQ(contract_label(c.contract), c.label) << c.label;
}

TEST(IbkrContracts, AnOptionPositionIsTheOptionPricedPerUnit) {
    tws::PositionData p;
    p.account = "U222";
    p.contract = option("AAPL", "20260116", 200, "C");
    p.position = 2;
    p.avg_cost = 1512.34; // IBKR's: per contract, the multiplier included
    auto position = map_position(p);
    EXPECT_EQ(position.symbol, "AAPL 16 Jan 26 200 C");
    EXPECT_EQ(position.position_key, (PositionKey{"684367811", "AAPL 16 Jan 26 200 C"}));
    EXPECT_EQ(position.uid, "U222-684367811");
    EXPECT_EQ(position.quantity, 2);
    ASSERT_TRUE(position.cost_basis);
    EXPECT_NEAR(*position.cost_basis, 15.1234, 1e-12);
    EXPECT_NEAR(*position.cost, 3024.68, 1e-9);

    auto instrument = contract_instrument(p.contract);
    EXPECT_EQ(instrument.id, "684367811");
    EXPECT_EQ(instrument.symbol, "AAPL 16 Jan 26 200 C");
    EXPECT_EQ(instrument.multiplier, 100);
    EXPECT_EQ(instrument.instrument_type, "Option");
    EXPECT_EQ(instrument.description, "AAPL 200 Call, expiring 16 Jan 2026");

    // An order for the label goes out for that contract by its id; a stock stays a stock.
    ContractMemory contracts;
    contracts.learn(p.contract);
    auto ordered = contract_for_symbol(contracts, "AAPL 16 Jan 26 200 C");
    EXPECT_EQ(ordered.con_id, 684367811);
    EXPECT_EQ(ordered.sec_type, "OPT");
    EXPECT_EQ(ordered.exchange, "SMART");
    EXPECT_EQ(contract_for_symbol(contracts, "AAPL"), tws::stock_contract("AAPL"));
    EXPECT_EQ(contracts.instruments(), std::vector<Instrument>{instrument});
}

// ---- the book ----

tws::PositionData held(std::string account, long long con_id, double quantity, double avg) {
    tws::PositionData p;
    p.account = std::move(account);
    p.contract = tws::stock_contract("S" + std::to_string(con_id));
    p.contract.con_id = con_id;
    p.position = quantity;
    p.avg_cost = avg;
    return p;
}

tws::ExecutionData fill(std::string id, std::string account, long long con_id, std::string side,
                        double shares, double price) {
    tws::ExecutionData e;
    e.contract = tws::stock_contract("S" + std::to_string(con_id));
    e.contract.con_id = con_id;
    e.execution.exec_id = std::move(id);
    e.execution.account = std::move(account);
    e.execution.side = std::move(side);
    e.execution.shares = shares;
    e.execution.price = price;
    return e;
}

TEST(IbkrPositionBook, AnExecutionMovesTheAverageCostAsTheGatewayDoes) {
    struct Case {
        const char* name;
        double quantity, avg; // before
        const char* side;
        double shares, price;
        double after, after_avg;
    };
    for (const auto& c : std::vector<Case>{
             {"opens", 0, 0, "BOT", 10, 5, 10, 5},
             {"adds", 10, 5, "BOT", 30, 7, 40, 6.5},
             {"adds short", -10, 5, "SLD", 10, 7, -20, 6},
             {"reduces", 40, 6.5, "SLD", 15, 9, 25, 6.5},
             {"closes", 25, 6.5, "SLD", 25, 9, 0, 6.5},
             {"turns through zero", 10, 5, "SLD", 30, 8, -20, 8},
             {"no shares", 10, 5, "BOT", 0, 8, 10, 5},
         }) {
        SCOPED_TRACE(c.name);
        auto p = held("DU1", 1, c.quantity, c.avg);
        apply_execution(p, fill("x", "DU1", 1, c.side, c.shares, c.price));
        EXPECT_EQ(p.position, c.after);
        EXPECT_NEAR(p.avg_cost, c.after_avg, 1e-12);
    }
    // An option's average cost holds the multiplier.
    tws::PositionData p;
    p.contract = option("AAPL", "20260116", 200, "C");
    auto e = fill("o", "U2", 684367811, "BOT", 2, 15.1234);
    e.contract = p.contract;
    apply_execution(p, e);
    EXPECT_NEAR(p.avg_cost, 1512.34, 1e-9);
}

// The lists the book sends, in the order they reach the channel.
struct BookUnderTest {
    std::shared_ptr<UpdateOutlet> outlet = std::make_shared<UpdateOutlet>();
    std::shared_ptr<ContractMemory> contracts = std::make_shared<ContractMemory>();
    PositionBook book{contracts};
    Receiver<StateUpdate> updates;

    BookUnderTest() {
        auto [sender, receiver] = make_channel<StateUpdate>();
        updates = std::move(receiver);
        outlet->attach(std::move(sender));
        contracts->attach(outlet);
        book.attach(outlet);
    }
    // Quantities of the current account's list in each Positions update sent so far, by contract
    // id ("1:57").
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        RecvStatus status;
        while (auto update = updates.recv_for(0ms, status)) {
            auto* positions = std::get_if<update::Positions>(&*update);
            if (!positions)
                continue;
            std::string line;
            for (const auto& p : positions->positions)
                line += (line.empty() ? "" : " ") + *p.position_key->instrument_id + ":" +
                        fmt::format("{}", *p.quantity);
            out.push_back(line);
        }
        return out;
    }
};

tws::PositionSnapshot answer(std::vector<tws::PositionData> positions, std::uint64_t arrival) {
    return {std::move(positions), arrival};
}

// Long 57, a buy of 2 fills (message 20): each answer is dated by the arrival of its end marker,
// and whichever thread gets to the book first, the list never goes back to 57 once it said 59.
TEST(IbkrPositionBook, APollTakenBeforeTheFillNeverPutsTheOldQuantityBack) {
    const auto before = answer({held("DU1", 1, 57, 185), held("DU1", 2, -20, 410)}, 10);
    const auto also_before = answer({held("DU1", 1, 57, 185), held("DU1", 2, -20, 410)}, 15);
    const auto after = answer({held("DU1", 1, 59, 185.1), held("DU1", 2, -20, 410)}, 25);
    const auto buy = fill("e1", "DU1", 1, "BOT", 2, 187);
    struct Step {
        enum { Answer, Execution } kind;
        const tws::PositionSnapshot* snapshot = nullptr;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps; // after `before` was applied
        std::vector<std::string> sent;
    };
    using S = Step;
    for (const auto& c : std::vector<Case>{
             {"the fill, then a poll answered before it", // the poll thread was slow to hand over
              {{S::Execution}, {S::Answer, &also_before}},
              {"1:59 2:-20", "1:59 2:-20"}},
             {"the fill, then a poll answered after it",
              {{S::Execution}, {S::Answer, &after}},
              {"1:59 2:-20", "1:59 2:-20"}},
             {"a poll answered after the fill gets there first", // the order thread was slow
              {{S::Answer, &after}, {S::Execution}},
              {"1:59 2:-20"}},
             {"an older answer after a newer one",
              {{S::Answer, &after}, {S::Answer, &also_before}},
              {"1:59 2:-20"}},
             {"the same execution twice", {{S::Execution}, {S::Execution}}, {"1:59 2:-20"}},
         }) {
        SCOPED_TRACE(c.name);
        BookUnderTest t;
        t.book.answer(before, "DU1");
        EXPECT_EQ(t.sent(), (std::vector<std::string>{"1:57 2:-20"}));
        for (const auto& step : c.steps) {
            if (step.kind == Step::Answer)
                t.book.answer(*step.snapshot, "DU1");
            else
                t.book.execution(buy, 20, "DU1");
        }
        EXPECT_EQ(t.sent(), c.sent);
        auto now = t.book.positions("DU1");
        ASSERT_EQ(now.size(), 2u);
        EXPECT_EQ(now[0].quantity, 59);
    }

    // A fill before any answer moves nothing yet (no position is known); the first answer takes
    // it on top when it is older than the fill, and as it is when newer.
    for (const auto* first : {&before, &after}) {
        BookUnderTest early;
        early.book.execution(buy, 20, "DU1");
        EXPECT_TRUE(early.sent().empty());
        early.book.answer(*first, "DU1");
        EXPECT_EQ(early.sent(), (std::vector<std::string>{"1:59 2:-20"}));
    }

    // A fill that closes a position takes it off the list; one of a contract not held opens
    // one; another account's fill moves its own position and sends nothing.
    BookUnderTest t;
    t.book.answer(before, "DU1");
    t.book.execution(fill("e2", "DU1", 2, "BOT", 20, 400), 30, "DU1");
    t.book.execution(fill("e3", "DU1", 3, "SLD", 5, 12), 31, "DU1");
    t.book.execution(fill("e4", "U2", 1, "BOT", 1, 187), 32, "DU1");
    EXPECT_EQ(t.sent(), (std::vector<std::string>{"1:57 2:-20", "1:57", "1:57 3:-5"}));
    EXPECT_EQ(t.book.positions("U2").size(), 1u);
}

// An execution of an option the book has never held names the option, and its instrument
// reaches the channel before the position that needs its multiplier.
TEST(IbkrPositionBook, ANewOptionsInstrumentComesBeforeItsPosition) {
    BookUnderTest t;
    t.book.answer(answer({}, 1), "U2");
    auto e = fill("o1", "U2", 684367811, "BOT", 3, 15);
    e.contract = option("AAPL", "20260116", 200, "C");
    e.contract.exchange = "ISLAND";
    t.book.execution(e, 2, "U2");
    std::vector<std::string> kinds;
    RecvStatus status;
    while (auto update = t.updates.recv_for(0ms, status)) {
        if (auto* i = std::get_if<update::Instruments>(&*update))
            kinds.push_back("instrument " + *i->instruments.at(0).symbol);
        else if (auto* p = std::get_if<update::Positions>(&*update))
            kinds.push_back(fmt::format("positions {}", p->positions.size()));
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"positions 0", "instrument AAPL 16 Jan 26 200 C",
                                               "positions 1"}));
    auto now = t.book.positions("U2");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].symbol, "AAPL 16 Jan 26 200 C");
    EXPECT_NEAR(*now[0].cost_basis, 15, 1e-12);
}

// ---- against the simulated gateway ----

class Gateway : public testing_support::RecordingGateway {
public:
    Gateway() : RecordingGateway({}, {}) {}
    Config config(std::string account) const {
        Config c;
        c.broker.broker_type = "ibkr";
        c.broker.gateway_address = "127.0.0.1:" + std::to_string(port());
        c.broker.client_id = 31;
        c.account.id = account;
        c.account.allow_live = true; // U222 holds the option
        return c;
    }
    // Every account's positions as the gateway holds them, asked on a connection of its own.
    std::vector<tws::PositionData> book() {
        auto client = tws::Client::connect("127.0.0.1", port(), 77);
        EXPECT_TRUE(client.ok());
        if (!client.ok())
            return {};
        auto positions = (*client)->positions();
        EXPECT_TRUE(positions.ok());
        return positions.ok() ? *positions : std::vector<tws::PositionData>{};
    }
};

// The connection's state, kept by applying every update the stream sends.
class Follower {
public:
    Follower(AppState state, UpdateFeed feed)
        : m_state(std::move(state)), m_feed(std::move(feed)) {}

    // Applies updates until `done` holds for the state (bounded; false when it never did).
    template <class Done>
    bool until(Done done) {
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done(m_state)) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            RecvStatus status;
            auto update = m_feed.updates.recv_for(200ms, status);
            if (status == RecvStatus::Closed)
                return false;
            if (!update)
                continue;
            if (auto* price = std::get_if<update::PriceUpdate>(&*update))
                m_quotes.push_back(price->quote);
            (void)apply_update(m_state, std::move(*update));
        }
        return true;
    }
    const AppState& state() const { return m_state; }
    const std::vector<PriceQuote>& quotes() const { return m_quotes; }

private:
    AppState m_state;
    UpdateFeed m_feed;
    std::vector<PriceQuote> m_quotes;
};

std::optional<double> quantity_of(const AppState& state, const std::string& symbol) {
    for (const auto& p : state.positions)
        if (p.symbol == symbol)
            return p.quantity;
    return std::nullopt;
}

const Order* order_of(const AppState& state, const std::string& id) {
    for (const auto& o : state.orders)
        if (o.order_id == id)
            return &o;
    return nullptr;
}

// AAPL long 100: a market buy of 2, and once the state shows 102 a close of that size. The
// position moved with each execution, before any poll asked the gateway again.
TEST(IbkrPositionsLive, AMarketBuyThenACloseSellsTheNewSize) {
    Gateway gateway;
    auto connected = connect(gateway.config("DU111"));
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto client = connected->client;
    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    Follower follower(connected->state, std::move(*feed));
    ASSERT_EQ(quantity_of(follower.state(), "AAPL"), 100);
    const auto polls = gateway.received(tws::out::kReqPositions).size();

    ASSERT_TRUE(
        client->place_order(order_request("AAPL", OrderSide::Buy, OrderKind::Market, 2)).ok());
    ASSERT_TRUE(follower.until([](const AppState& s) { return quantity_of(s, "AAPL") == 102; }));
    EXPECT_EQ(gateway.received(tws::out::kReqPositions).size(), polls); // no poll in between

    auto size = *quantity_of(follower.state(), "AAPL");
    ASSERT_TRUE(client
                    ->place_order(order_request("AAPL", OrderSide::Sell, OrderKind::Market, size,
                                                {}, TimeInForce::Day, "CLOSING"))
                    .ok());
    ASSERT_TRUE(follower.until([](const AppState& s) {
        const Order* close = order_of(s, "1001");
        return !quantity_of(s, "AAPL") && close && close->status == "FILLED";
    }));
    EXPECT_EQ(quantity_of(follower.state(), "MSFT"), -20);
    EXPECT_EQ(gateway.received(tws::out::kReqPositions).size(), polls);
    for (const auto& p : gateway.book()) {
        if (p.account == "DU111" && p.contract.symbol == "AAPL") {
            EXPECT_EQ(p.position, 0); // flat at the gateway too
        }
    }
    client->disconnect();
}

// U222 holds 2 AAPL 16 Jan 26 200 C at 15.1234 beside its TSLA shares: shown, quoted and closed
// as the option, by its contract id on the wire, never as AAPL stock.
TEST(IbkrPositionsLive, AnOptionPositionIsShownQuotedAndClosedAsTheOption) {
    const std::string label = "AAPL 16 Jan 26 200 C";
    Gateway gateway;
    auto connected = connect(gateway.config("U222"));
    ASSERT_TRUE(connected.ok()) << connected.error().display();
    auto client = connected->client;
    const auto& initial = connected->state;
    ASSERT_EQ(initial.positions.size(), 2u);
    const Position& held = initial.positions[1];
    EXPECT_EQ(held.symbol, label);
    EXPECT_EQ(held.position_key, (PositionKey{"684367811", label}));
    EXPECT_EQ(held.quantity, 2);
    EXPECT_NEAR(*held.cost_basis, 15.1234, 1e-12);
    EXPECT_NEAR(*held.cost, 3024.68, 1e-9);
    EXPECT_EQ(initial.positions[0].symbol, "TSLA");
    ASSERT_EQ(initial.instruments.size(), 1u);
    EXPECT_EQ(initial.instruments[0].symbol, label);
    EXPECT_EQ(initial.instruments[0].multiplier, 100);
    EXPECT_EQ(initial.instruments[0].id, "684367811");

    auto feed = std::move(*connected->stream).start();
    ASSERT_TRUE(feed);
    Follower follower(connected->state, std::move(*feed));

    // Quotes: requested by the option's contract id, back under the label, moving with it.
    ASSERT_TRUE(client->subscribe_quotes({label}).ok());
    auto last_is = [&](double last) {
        return [&, last](const AppState& s) {
            auto it = s.prices.find(label);
            return it != s.prices.end() && it->second.last == last;
        };
    };
    ASSERT_TRUE(follower.until(last_is(15.12)));
    EXPECT_EQ(follower.state().prices.at(label).bid, 15.11);
    gateway.gateway().set_contract_price(684367811, 16.4);
    ASSERT_TRUE(follower.until(last_is(16.4)));
    for (const auto& quote : follower.quotes())
        EXPECT_EQ(quote.symbol, label); // no AAPL stock quote was asked for
    auto requests = gateway.received(tws::out::kReqMktData);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0][3], "684367811");
    EXPECT_EQ(requests[0][5], "OPT");
    EXPECT_TRUE(gateway.received(tws::out::kReqContractData).empty());

    // The close: the label, the opposite side, CLOSING.
    ASSERT_TRUE(client
                    ->place_order(order_request(label, OrderSide::Sell, OrderKind::Market, 2, {},
                                                TimeInForce::Day, "CLOSING"))
                    .ok());
    ASSERT_TRUE(follower.until([&](const AppState& s) {
        const Order* close = order_of(s, "1000");
        return !quantity_of(s, label) && close && close->status == "FILLED" && close->legs;
    }));
    auto sent = gateway.received(tws::out::kPlaceOrder);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][2], "684367811"); // contract.conId
    EXPECT_EQ(sent[0][4], "OPT");       // contract.secType
    EXPECT_EQ(sent[0][16], "SELL");     // order.action
    EXPECT_EQ(sent[0][17], "2");        // order.totalQuantity
    const Order* close = order_of(follower.state(), "1000");
    EXPECT_EQ(close->instrument, label);
    EXPECT_EQ(close->legs->front().instrument, label);
    EXPECT_EQ(close->legs->front().position_effect, "CLOSING");
    EXPECT_EQ(quantity_of(follower.state(), "TSLA"), 5);
    EXPECT_FALSE(quantity_of(follower.state(), "AAPL"));

    // At the gateway: the option is flat, no AAPL shares were sold in U222, DU111's are as they
    // were.
    for (const auto& p : gateway.book()) {
        if (p.contract.con_id == 684367811) {
            EXPECT_EQ(p.position, 0);
        } else if (p.contract.symbol == "AAPL") {
            EXPECT_EQ(p.account + " " + fmt::format("{}", p.position), "DU111 100");
        }
    }
    client->disconnect();
}

} // namespace
} // namespace brisklot::ibkr
