// TWS API client figures: how fast the wire layer decodes a mixed OPEN_ORDER / ORDER_STATUS
// stream and a top-of-book tick stream (messages/s), how long place_order takes to reach the
// gateway on a warm connection, and how long a tick takes from the gateway to the state-update
// event of brisklot-gui --headless (the simulated gateway runs in this process, over real
// 127.0.0.1 sockets).
#include "child_process.hpp"
#include "ibkr/market_data.hpp"
#include "test_support.hpp"
#include "tws/client.hpp"
#include "tws/gateway.hpp"
#include "tws/gateway_wire.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cmath>
#include <map>
#include <thread>

namespace {

using namespace brisklot;
using namespace brisklot::tws;

// Two framed messages per order, the open order and then its status, so 500 orders make a stream
// of 1000 messages.
std::string order_stream(int orders) {
    std::string stream;
    for (int i = 0; i < orders; ++i) {
        OpenOrder o;
        o.order_id = 1000 + i;
        o.contract = stock_contract(i % 2 ? "AAPL" : "MSFT");
        // Follows the same odd and even split as the symbol above, so that each contract keeps one
        // id throughout.
        o.contract.con_id = i % 2 ? 265598 : 272093;
        o.order.action = i % 3 ? "BUY" : "SELL";
        o.order.total_quantity = 100 + i;
        o.order.order_type = "LMT";
        o.order.lmt_price = 187.25 + i * 0.01;
        o.order.tif = "DAY";
        o.order.account = "DU111";
        o.order.perm_id = 1888888888 + i;
        o.state.status = "Submitted";
        // Encoded for the same server version that the benchmark hands to decode_message; the two
        // must agree, since the layout of the fields depends on it.
        stream += frame_fields(sim::tws_wire::encode_open_order(kMaxServerVersion, o));
        // Repeats the order_id, total_quantity and perm_id of the open order just written, so that
        // both messages speak of the same order.
        OrderStatus s{o.order_id, "Submitted", 0, o.order.total_quantity, 0, o.order.perm_id, 0, 0,
                      0,          "",          0};
        stream += frame_fields(sim::tws_wire::encode_order_status(kMaxServerVersion, s));
    }
    return stream;
}

void BM_DecodeOrderStream(benchmark::State& state) {
    const std::string stream = order_stream(500);
    std::int64_t messages = 0;
    for (auto _ : state) {
        // A new buffer per iteration, so each pass takes the stream from its first byte; copying
        // the stream in is part of the time.
        FrameBuffer buffer;
        buffer.append(stream);
        for (;;) {
            auto payload = buffer.next();
            // An empty payload means that no complete frame is left, the normal end of the pass.
            // An error ends it too.
            if (!payload.ok() || !*payload)
                break;
            auto message = decode_message(**payload, kMaxServerVersion);
            benchmark::DoNotOptimize(message);
            ++messages;
        }
    }
    // The count already runs over all iterations, so unlike the bytes it is not multiplied.
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeOrderStream)->Unit(benchmark::kMicrosecond);

void BM_PlaceOrderToGateway(benchmark::State& state) {
    sim::TwsGatewayOptions options;
    sim::TwsGateway gateway(options);
    // Raised by the gateway's observer and polled by the benchmark; atomic because the two run on
    // different threads.
    std::atomic<int> received{0};
    // Set before the gateway starts, so no request can be missed. Only place-order messages count,
    // which keeps the warming positions request out of the total.
    gateway.set_request_observer([&](int msg_id, std::string_view) {
        if (msg_id == out::kPlaceOrder)
            received.fetch_add(1, std::memory_order_release);
    });
    auto port = gateway.start();
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    auto client = Client::connect("127.0.0.1", *port, 1);
    if (!client) {
        state.SkipWithError(client.error().text.c_str());
        return;
    }
    tws::Order order;
    order.action = "BUY";
    order.total_quantity = 1;
    order.order_type = "LMT";
    order.lmt_price = 1.0; // rests: the gateway only books it
    order.tif = "DAY";
    order.account = "DU111";
    auto contract = stock_contract("AAPL");
    // Warm the connection and both threads.
    (void)(*client)->positions();

    std::vector<double> samples;
    for (auto _ : state) {
        // Read before the order is sent. Taken afterwards, it might already include this order,
        // and the wait below would not end.
        int before = received.load(std::memory_order_acquire);
        auto start = std::chrono::steady_clock::now();
        // The sample runs from this call until the gateway's observer has seen the order, not just
        // until place_order returns.
        auto id = (*client)->place_order(contract, order);
        while (received.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        auto elapsed = std::chrono::steady_clock::now() - start;
        samples.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        // Under UseManualTime this is the time the framework reports, and it wants seconds, while
        // the samples are kept in microseconds.
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        benchmark::DoNotOptimize(id);
    }
    std::sort(samples.begin(), samples.end());
    // Picks from the sorted samples, cutting the index down to a whole number: for 2000 samples,
    // 0.50 gives index 999 and 0.99 gives 1979.
    auto at = [&](double q) {
        return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(q * (samples.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    // Destroys the client while the gateway is still running, so the connection is closed from the
    // client's side first.
    client->reset();
    gateway.stop();
}
BENCHMARK(BM_PlaceOrderToGateway)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

// What a gateway sends for four subscribed symbols over `steps` price moves: bid, ask and last
// with their sizes, the volume and the last trade's time, per symbol and move.
std::string tick_stream(int steps) {
    namespace w = sim::tws_wire;
    std::string stream;
    for (int step = 0; step < steps; ++step) {
        for (int ticker = 1; ticker <= 4; ++ticker) {
            // Each symbol keeps to its own range: ticker 2 at step 50 has a last of 200.50, a bid
            // of 200.49 and an ask of 200.51.
            double price = 100.0 * ticker + step * 0.01;
            stream +=
                frame_fields(w::encode_tick_price({ticker, tick::kBid, price - 0.01, 300.0, 1}));
            stream +=
                frame_fields(w::encode_tick_price({ticker, tick::kAsk, price + 0.01, 200.0, 1}));
            stream += frame_fields(w::encode_tick_price({ticker, tick::kLast, price, 100.0, 0}));
            // Volume and trade time both grow by one per step, so neither value repeats for a
            // symbol. With the three prices that makes five messages per symbol and move, 10000
            // for 500 steps.
            stream += frame_fields(w::encode_tick_size({ticker, tick::kVolume, 1e6 + step}));
            stream += frame_fields(w::encode_tick_string(
                {ticker, tick::kLastTimestamp, std::to_string(1797345062 + step)}));
        }
    }
    return stream;
}

// Frames to messages to the price updates the connector sends: the per-tick work before the
// host's.
void BM_DecodeAndMapTicks(benchmark::State& state) {
    const std::string stream = tick_stream(500);
    // Needs an entry for each ticker number in the stream, since the lookup by at() throws on an
    // unknown one.
    const std::map<int, std::string> symbols{{1, "AAPL"}, {2, "MSFT"}, {3, "TSLA"}, {4, "SPY"}};
    std::int64_t messages = 0;
    for (auto _ : state) {
        FrameBuffer buffer;
        buffer.append(stream);
        for (;;) {
            auto payload = buffer.next();
            if (!payload.ok() || !*payload)
                break;
            auto message = decode_message(**payload, kMaxServerVersion);
            // Only price and string ticks are mapped. Size ticks leave the quote empty, yet they
            // count as messages because they have been decoded.
            if (message.ok()) {
                std::optional<PriceQuote> quote;
                if (auto* t = std::get_if<TickPrice>(&*message))
                    quote = ibkr::map_tick(symbols.at(t->ticker_id), *t);
                else if (auto* s = std::get_if<TickString>(&*message))
                    quote = ibkr::map_tick(symbols.at(s->ticker_id), *s);
                benchmark::DoNotOptimize(quote);
            }
            ++messages;
        }
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeAndMapTicks)->Unit(benchmark::kMicrosecond);

// A price set at the gateway until the host writes the state-update that carries it as AAPL's
// last: the gateway's ticks, our client's reader, the connector's market-data thread, the host's
// event pump and its JSON on standard output.
void BM_TickToStateUpdate(benchmark::State& state) {
    sim::TwsGateway gateway(sim::TwsGatewayOptions{});
    auto port = gateway.start();
    if (!port) {
        state.SkipWithError(port.error().c_str());
        return;
    }
    testing_support::ScratchDir appdata;
    // Written before the host starts, with the port the gateway has just been given; broker_type
    // picks the connector under test.
    testing_support::write_file(appdata / "brisklot/config.toml",
                                "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                                "gateway_address = \"127.0.0.1:" +
                                    std::to_string(*port) + "\"\n");
    // Declared after the gateway and the scratch directory, so it is destroyed before them and
    // does not outlive what it uses.
    test::ChildProcess host({BRISKLOT_GUI_EXE, "--headless"},
                            {{"APPDATA", appdata.path().string()}, {"BRISKLOT_KEYRING", "memory"}});
    // Waits for the reply with the given id and returns its "ok". Events and replies to other
    // commands are dropped on the way, and 30 seconds without a line count as failure.
    auto answered = [&](int id) {
        while (auto line = host.read_line(std::chrono::seconds(30))) {
            if (line->starts_with("{\"event\""))
                continue;
            auto reply = parse_json(*line);
            if (reply && reply->value("id", -1) == id)
                return reply->value("ok", false);
        }
        return false;
    };
    host.write("{\"id\": 1, \"cmd\": \"connect\"}\n");
    if (!answered(1)) {
        state.SkipWithError("connect failed");
        return;
    }
    // Sent only once the connect has been confirmed, as the subscription needs the connection.
    host.write("{\"id\": 2, \"cmd\": \"subscribe_quotes\", \"args\": {\"symbols\": [\"AAPL\"]}}\n");
    if (!answered(2)) {
        state.SkipWithError("subscribe_quotes failed");
        return;
    }
    // Let the first quotes and the refresh settle.
    auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Keeps emptying the pipe, so that the first sample does not have to read through old states.
    while (std::chrono::steady_clock::now() < settle)
        host.read_line(std::chrono::milliseconds(200));

    std::vector<double> samples;
    int step = 0;
    for (auto _ : state) {
        // Cents between 120 and 140: unique per step, and below the resting sell at 187.25.
        double price = 120.0 + (++step % 2000) * 0.01;
        // Takes off the error of the floating-point sum, so the number prints as plain cents.
        price = std::round(price * 100) / 100;
        // The closing comma makes the match exact: without it, a search for 120.1 would also hit
        // 120.15. The number must be formatted the way the host writes it in its JSON.
        std::string needle = "\"last\":" + format_double(price) + ",";
        // Started before the price is set, so the sample includes the gateway's own sending as
        // well as the host's work.
        auto start = std::chrono::steady_clock::now();
        gateway.set_price("AAPL", price);
        bool seen = false;
        // States written before the price arrived do not hold the needle and are passed over; the
        // sample ends at the first that does.
        while (auto line = host.read_line(std::chrono::seconds(10))) {
            if (line->starts_with("{\"event\":\"state-update\"") &&
                line->find(needle) != std::string::npos) {
                seen = true;
                break;
            }
        }
        if (!seen) {
            // Ten seconds without any line end the run, since a missing sample would make the
            // percentiles meaningless.
            state.SkipWithError("the price never reached a state-update");
            return;
        }
        auto elapsed = std::chrono::steady_clock::now() - start;
        samples.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    std::sort(samples.begin(), samples.end());
    // Same rule as in the order benchmark: for 500 samples p50 is at index 249 and p99 at 494.
    auto at = [&](double q) {
        return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(q * (samples.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    // The reply is awaited so that the host has dealt with the disconnect before it and the
    // gateway are torn down; its result no longer matters.
    host.write("{\"id\": 3, \"cmd\": \"disconnect\"}\n");
    (void)answered(3);
}
// Manual time, because only the span from setting the price to reading it back should count. With
// 500 steps the prices run from 120.01 to 125.00.
BENCHMARK(BM_TickToStateUpdate)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

} // namespace

BENCHMARK_MAIN();
