// TWS API client figures: how fast the wire layer decodes a mixed OPEN_ORDER / ORDER_STATUS
// stream (messages/s), and how long place_order takes to reach the gateway on a warm connection
// (the simulated gateway runs in this process, over a real 127.0.0.1 socket).
#include "tws/client.hpp"
#include "tws/gateway.hpp"
#include "tws/gateway_wire.hpp"

#include <algorithm>
#include <atomic>
#include <benchmark/benchmark.h>
#include <chrono>
#include <thread>

namespace {

using namespace brisklot;
using namespace brisklot::tws;

std::string order_stream(int orders) {
    std::string stream;
    for (int i = 0; i < orders; ++i) {
        OpenOrder o;
        o.order_id = 1000 + i;
        o.contract = stock_contract(i % 2 ? "AAPL" : "MSFT");
        o.contract.con_id = i % 2 ? 265598 : 272093;
        o.order.action = i % 3 ? "BUY" : "SELL";
        o.order.total_quantity = 100 + i;
        o.order.order_type = "LMT";
        o.order.lmt_price = 187.25 + i * 0.01;
        o.order.tif = "DAY";
        o.order.account = "DU111";
        o.order.perm_id = 1888888888 + i;
        o.state.status = "Submitted";
        stream += frame_fields(sim::tws_wire::encode_open_order(kMaxServerVersion, o));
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
        FrameBuffer buffer;
        buffer.append(stream);
        for (;;) {
            auto payload = buffer.next();
            if (!payload.ok() || !*payload)
                break;
            auto message = decode_message(**payload, kMaxServerVersion);
            benchmark::DoNotOptimize(message);
            ++messages;
        }
    }
    state.SetItemsProcessed(messages);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_DecodeOrderStream)->Unit(benchmark::kMicrosecond);

void BM_PlaceOrderToGateway(benchmark::State& state) {
    sim::TwsGatewayOptions options;
    sim::TwsGateway gateway(options);
    std::atomic<int> received{0};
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
    Order order;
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
        int before = received.load(std::memory_order_acquire);
        auto start = std::chrono::steady_clock::now();
        auto id = (*client)->place_order(contract, order);
        while (received.load(std::memory_order_acquire) == before)
            std::this_thread::yield();
        auto elapsed = std::chrono::steady_clock::now() - start;
        samples.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        benchmark::DoNotOptimize(id);
    }
    std::sort(samples.begin(), samples.end());
    auto at = [&](double q) {
        return samples.empty() ? 0.0 : samples[static_cast<std::size_t>(q * (samples.size() - 1))];
    };
    state.counters["p50_us"] = at(0.50);
    state.counters["p99_us"] = at(0.99);
    client->reset();
    gateway.stop();
}
BENCHMARK(BM_PlaceOrderToGateway)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
