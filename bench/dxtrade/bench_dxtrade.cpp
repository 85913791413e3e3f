// DXtrade connector figures: push-frame decoding on a quote-heavy corpus (messages/s, MB/s), and
// the order path (pre-check + order through the session) against the floor of the same two HTTP
// round trips made directly on a warm connection, both against brisklot-sim dxtrade.
#include "dxtrade/connector.hpp"
#include "dxtrade/push_wire.hpp"
#include "dxtrade/rest_wire.hpp"
#include "dxtrade/session.hpp"
#include "order_requests.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fmt/format.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

using namespace brisklot;
using namespace brisklot::dxtrade;
using brisklot::testing_support::order_request;

namespace {

// Frames of 1 to 20 QUOTE/TRADE messages, as the platform sends them with size tracking.
struct Corpus {
    std::vector<std::string> frames;
    // Counts single QUOTE and TRADE messages, not frames, so the messages/s figure does not depend
    // on how many messages share a frame.
    std::size_t messages = 0;
    // Whole frame text, with the length prefixes and bars as well as the JSON.
    std::size_t bytes = 0;
};

// Built on the first call and kept for the whole run. The benchmark calls it ahead of its timed
// loop, so generating the text is not part of the decoding time.
const Corpus& corpus() {
    static const Corpus c = [] {
        Corpus out;
        // The fixed seed gives the same frames on every run with the same standard library, so
        // figures from two runs compare the same work.
        std::mt19937 rng(42);
        const char* symbols[] = {"AAPL", "MSFT", "TSLA", "NVDA", "AMD", "SPY", "QQQ", "META"};
        // The bounds are inclusive: pick(0, 7) has to match the eight symbols above, and kind is 0
        // one time in four, which makes about a quarter of the messages TRADE. With 10.5 messages
        // per frame on average, 2000 frames hold about 21000.
        std::uniform_int_distribution<int> count(1, 20), pick(0, 7), kind(0, 3);
        std::uniform_real_distribution<double> price(10, 900);
        std::int64_t t = 1700000000000;
        for (int f = 0; f < 2000; ++f) {
            std::string frame;
            int n = count(rng);
            for (int i = 0; i < n; ++i) {
                const char* s = symbols[pick(rng)];
                double p = std::round(price(rng) * 100) / 100;
                std::string m =
                    kind(rng) == 0
                        ? fmt::format(
                              R"({{"type":"TRADE","accountId":null,"body":[{{"symbol":"{}","last":{},"volume":100,"quantity":100,"time":{},"lastDirection":1}}]}})",
                              s, p, t++)
                        : fmt::format(
                              R"({{"type":"QUOTE","accountId":null,"body":[{{"symbol":"{}","bid":{},"ask":{},"markPrice":{},"date":{}}}]}})",
                              s, p, p + 0.01, p + 0.005, t++);
                // Each message is framed as its byte length, a bar, the JSON and a closing bar.
                // The length covers the JSON alone: a 120-byte message goes in as "120|", the text
                // and "|", 125 bytes in all.
                frame += std::to_string(m.size()) + "|" + m + "|";
                ++out.messages;
            }
            // Has to come before the move below, after which the frame's size is unspecified.
            out.bytes += frame.size();
            out.frames.push_back(std::move(frame));
        }
        return out;
    }();
    return c;
}

void BM_DecodeFrame(benchmark::State& state) {
    const Corpus& c = corpus();
    std::size_t updates = 0;
    for (auto _ : state) {
        // One iteration decodes the entire corpus, so the reported time is for 2000 frames, not
        // for one.
        for (const auto& frame : c.frames) {
            FrameResult r = decode_frame(frame);
            updates += r.updates.size();
            benchmark::DoNotOptimize(r);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes));
    state.counters["messages/s"] = benchmark::Counter(
        static_cast<double>(state.iterations() * c.messages), benchmark::Counter::kIsRate);
    // Every iteration decodes the same frames, so dividing by the iterations gives the updates
    // found in one pass over the corpus.
    state.counters["updates"] = static_cast<double>(updates) / state.iterations();
}
BENCHMARK(BM_DecodeFrame)->Unit(benchmark::kMillisecond);

// ---- order path against the simulator ----

struct Sim {
    pid_t pid = -1;
    // Stays 0 unless the child reported a port; the benchmarks test it to learn whether the
    // simulator started.
    int port = 0;
    Sim() {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // The child's standard output becomes the pipe, through which the parent learns the
            // port.
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2);
            execl(BRISKLOT_SIM, BRISKLOT_SIM, "dxtrade", "--port", "0", "--no-auth-check",
                  static_cast<char*>(nullptr));
            // Reached only if execl fails. _exit leaves without running the exit handlers and
            // stdio flushes inherited from the parent, and the closed pipe then leaves port at 0.
            _exit(127);
        }
        // The parent must drop its own write end, or the read below would never see end of file if
        // the child died without printing.
        close(out[1]);
        char line[64] = {};
        // Reading one byte less than the buffer keeps the last zero as terminator; atoi stops at
        // the newline, so "41873\n" gives 41873.
        if (read(out[0], line, sizeof line - 1) > 0)
            port = std::atoi(line);
        close(out[0]);
    }
    ~Sim() {
        // pid is -1 when pipe or fork failed, and kill(-1, ...) would signal every process this
        // user may signal.
        if (pid > 0) {
            kill(pid, SIGTERM);
            // Reaps the child, so that no zombie stays behind and this simulator is gone before
            // the next benchmark begins.
            waitpid(pid, nullptr, 0);
        }
    }
};

// Sorts the caller's samples in place. With 500 samples p50 is the one at index 250 and p99 the
// one at index 495 (500 * 99 / 100).
void report(benchmark::State& state, std::vector<double>& micros) {
    if (micros.empty())
        return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

void BM_OrderPath(benchmark::State& state) {
    Sim sim;
    if (sim.port == 0) {
        state.SkipWithError("brisklot-sim did not start");
        return;
    }
    Config config;
    config.broker.base_url = "http://127.0.0.1:" + std::to_string(sim.port);
    ConnectOptions options;
    options.credentials = [] {
        return Result<LoginCredentials>(LoginCredentials{"trader", "secret"});
    };
    options.switch_wait = std::chrono::milliseconds(0);
    options.push.phase_two = std::chrono::milliseconds(100);
    auto connection = connect(config, options);
    if (!connection.ok()) {
        state.SkipWithError(connection.error().display().c_str());
        return;
    }
    // The "[order]" lines go to standard error on every order; keep them off the terminal.
    int saved = dup(2);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<double> micros;
    for (auto _ : state) {
        // The clock starts before the request is built, so each sample includes order_request as
        // well as place_order.
        auto start = std::chrono::steady_clock::now();
        auto r = connection->client->place_order(
            order_request("AAPL", OrderSide::Buy, OrderKind::Limit, 1, 1.0));
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        benchmark::DoNotOptimize(r);
    }
    // Standard error is put back before the copies are closed; descriptor 2 stays open by itself
    // after that.
    dup2(saved, 2);
    close(saved);
    close(null);
    report(state, micros);
}
BENCHMARK(BM_OrderPath)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TwoPlainRoundTrips(benchmark::State& state) {
    Sim sim;
    if (sim.port == 0) {
        state.SkipWithError("brisklot-sim did not start");
        return;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(sim.port);
    net::HttpClient http;
    OrderParams p;
    p.account_id = "PAPER1";
    p.symbol = "AAPL";
    p.side = "BUY";
    p.order_type = "LIMIT";
    p.quantity = 1;
    p.limit_price = 1.0;
    p.time_in_force = "DAY";
    p.request_id = "gwt-uid-1000-x";
    // Built once outside the loop and sent to both addresses, so the samples hold no JSON writing.
    const std::string body = order_body(p);
    const net::Headers headers = {{"Content-Type", "application/json; charset=UTF-8"}};
    (void)http.post(base + "/api/prospectiveMetrics/orders/single", headers, body); // warm
    std::vector<double> micros;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        // One sample spans both requests, the second sent only after the first has been answered.
        auto a = http.post(precheck_url(base), headers, body);
        auto b = http.post(order_url(base), headers, body);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        benchmark::DoNotOptimize(a);
        benchmark::DoNotOptimize(b);
    }
    report(state, micros);
}
// Same iteration count, unit and clock as BM_OrderPath, so the two p50 and p99 figures can be set
// against each other. Real time is needed because most of a round trip is waiting, which CPU time
// leaves out.
BENCHMARK(BM_TwoPlainRoundTrips)->Iterations(500)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
