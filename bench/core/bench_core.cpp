// Speed of the hot paths of the core: reading a broker order list, and applying a quote followed
// by writing the whole state JSON, from scratch and from the parts kept since the last write
// (done for every state the window is sent).
#include "trading/app_state.hpp"
#include "trading/records.hpp"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace brisklot {
namespace {

std::string symbol_of(int i) {
    return "SYM" + std::to_string(i);
}

Order make_order(int i) {
    Order o;
    o.account = "ACC-100200";
    o.order_id = std::to_string(1000000 + i);
    o.order_code = "OC" + std::to_string(i);
    o.version = i % 5 + 1;
    o.client_order_id = "client-" + std::to_string(i);
    o.action_code = "NEW";
    o.leg_count = 1;
    o.order_type = i % 3 == 0 ? "MARKET" : "LIMIT";
    o.instrument = symbol_of(i % 200);
    o.status = i % 4 == 0 ? "COMPLETED" : "WORKING";
    o.final_status = i % 4 == 0;
    o.side = i % 2 == 0 ? "BUY" : "SELL";
    o.tif = "DAY";
    o.legs = std::vector<OrderLeg>{
        OrderLeg{o.instrument, "OPENING", 187.25 + i * 0.01, 1.0, 100.0, 0.0, 100.0, 0.0}};
    o.issue_time = "2024-03-01T14:30:00Z";
    o.transaction_time = "2024-03-01T14:30:01Z";
    o.order_chain_id = std::to_string(5000000 + i);
    o.quantity = 100;
    o.limit_price = 187.25 + i * 0.01;
    o.average_price = 0;
    o.filled_quantity = 0;
    o.remaining_quantity = 100;
    o.time_in_force = "DAY";
    return o;
}

// The broker's form of an order list: the window's keys plus the fields only the broker sends.
std::string order_list_text(int count) {
    std::string text;
    JsonWriter out(text);
    out.begin_array();
    for (int i = 0; i < count; ++i) {
        std::string one = to_json_text(make_order(i));
        one.pop_back();
        one +=
            R"(,"instruments":{"1001":")" + symbol_of(i % 200) +
            R"("},"createdTime":1709303400000,"modifiedTime":1709303401000,"lastFillTime":null})";
        out.raw(one);
    }
    out.end_array();
    return text;
}

void BM_ReadOrderList(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    const std::string text = order_list_text(count);
    for (auto _ : state) {
        auto parsed = parse_json(text);
        auto orders = read_orders(*parsed);
        benchmark::DoNotOptimize(orders);
        if (!orders.ok() || orders->size() != static_cast<std::size_t>(count))
            state.SkipWithError("order list did not read");
    }
    state.SetItemsProcessed(state.iterations() * count);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadOrderList)->Arg(500);

AppState realistic_state() {
    AppState s;
    s.connected = true;
    s.status = "Connected";
    Account account{"ACC-100200", "ACC", true, "MARGIN", std::vector<std::string>{"STOCK"}, "USD"};
    s.current_account = account;
    s.accounts = {account};
    AccountMetrics m;
    m.available_funds = 250000;
    m.equity = 100000.5;
    m.stock_buying_power = 400000;
    m.open_pl = -125.75;
    s.metrics = m;
    for (int i = 0; i < 200; ++i) {
        Instrument in;
        in.id = std::to_string(1000 + i);
        in.symbol = symbol_of(i);
        in.description = "Instrument number " + std::to_string(i);
        in.instrument_type = "STOCK";
        in.currency = "USD";
        in.precision = 2;
        in.lot_size = 1;
        in.price_increment = 0.01;
        in.open = true;
        in.additional_fields = AdditionalFields{{"EASY_TO_BORROW", i % 2 ? "true" : "false"}};
        s.instruments.push_back(std::move(in));
    }
    for (int i = 0; i < 50; ++i) {
        Position p;
        p.uid = "pos-" + std::to_string(i);
        p.account_id = "ACC-100200";
        p.position_key = PositionKey{std::to_string(1000 + i), "PC" + std::to_string(i)};
        p.quantity = i % 2 ? 100 : -50;
        p.cost = 18725.0;
        p.open_cost = 18725.0;
        p.time = 1709303400000;
        p.symbol = symbol_of(i);
        s.positions.push_back(std::move(p));
    }
    for (int i = 0; i < 500; ++i)
        s.orders.push_back(make_order(i));
    for (int i = 0; i < 100; ++i)
        s.prices.emplace(symbol_of(i), PriceQuote{symbol_of(i), 100.0 + i, 100.05 + i, 100.02 + i,
                                                  1709303400000});
    return s;
}

void BM_PriceUpdateAndStateJson(benchmark::State& state) {
    AppState s = realistic_state();
    std::string text;
    int tick = 0;
    for (auto _ : state) {
        const int i = tick++ % 100;
        apply_update(s, update::PriceUpdate{PriceQuote{symbol_of(i),
                                                       100.0 + tick * 0.01,
                                                       100.05 + tick * 0.01,
                                                       {},
                                                       1709303400000 + tick}});
        text.clear();
        JsonWriter out(text);
        write_json(out, s);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
    state.counters["state_json_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_PriceUpdateAndStateJson);

// The state text after a quote, written from the parts kept since the last write (the host's
// way: copy what changed, write it, join the kept texts), timed side by side with one memcpy of
// the same number of bytes. `x_memcpy` is the ratio of the two: it should stay at 3 or below.
void BM_StateTextAfterQuoteVsMemcpy(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    AppState s = realistic_state();
    StateText kept;
    std::string first;
    kept.write(kept.copy_stale(s), first);
    std::vector<char> target(first.size() + 4096);
    double text_ns = 0;
    double memcpy_ns = 0;
    std::size_t bytes = 0;
    int tick = 0;
    for (auto _ : state) {
        const int i = tick++ % 100;
        apply_update(s, update::PriceUpdate{PriceQuote{symbol_of(i),
                                                       100.0 + tick * 0.01,
                                                       100.05 + tick * 0.01,
                                                       {},
                                                       1709303400000 + tick}});
        auto t0 = Clock::now();
        std::string text; // write() reserves what the last text needed
        kept.write(kept.copy_stale(s), text);
        benchmark::DoNotOptimize(text.data());
        auto t1 = Clock::now();
        std::memcpy(target.data(), text.data(), text.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
        auto t2 = Clock::now();
        text_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
        memcpy_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
        bytes = text.size();
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["state_json_bytes"] = static_cast<double>(bytes);
    state.counters["text_us"] = text_ns / n / 1000;
    state.counters["memcpy_us"] = memcpy_ns / n / 1000;
    state.counters["x_memcpy"] = memcpy_ns > 0 ? text_ns / memcpy_ns : 0;
}
BENCHMARK(BM_StateTextAfterQuoteVsMemcpy);

// What the host does per quote in addition: a deep copy of the state taken under its lock.
void BM_StateCopy(benchmark::State& state) {
    const AppState s = realistic_state();
    for (auto _ : state) {
        AppState copy = s;
        benchmark::DoNotOptimize(copy);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StateCopy);

} // namespace
} // namespace brisklot

BENCHMARK_MAIN();
