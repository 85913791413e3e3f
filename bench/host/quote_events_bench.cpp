// Quotes pushed by the DXtrade simulator against state-update events written by the host on
// standard output through --headless, with the state a trader has by mid-day (50 positions,
// 500 orders, 200 instruments, 100 prices): does the host keep up with the quote stream, how
// old is the newest quote a written state shows, and what does it cost in CPU?
#include "child_process.hpp"
#include "net/http_client.hpp"
#include "test_support.hpp"
#include "util/json.hpp"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <charconv>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <unistd.h>

using namespace brisklot;
using namespace brisklot::test;
using namespace brisklot::testing_support;

namespace {

constexpr int kInstruments = 200;
// Splits the catalogue: the first 100 symbols form the watchlist, and the rest are posted to the
// simulator after the connect. It may not exceed kInstruments.
constexpr int kQuoted = 100;
// Positions are held in the first 50 catalogue symbols, all of them inside the quoted part.
constexpr int kPositions = 50;
constexpr int kOrders = 500;

// The simulator's catalogue: its 16 real symbols, then S001, S002, ... up to kInstruments.
std::vector<std::string> catalogue() {
    std::vector<std::string> symbols = {"AAPL", "MSFT", "TSLA", "NVDA",  "AMD",  "SPY",
                                        "QQQ",  "AMZN", "META", "GOOGL", "NFLX", "INTC",
                                        "GME",  "AMC",  "PLTR", "BYND"};
    // n runs from 1 to 184, which with the 16 names above makes 200; the last one is S184.
    for (int n = 1; static_cast<int>(symbols.size()) < kInstruments; ++n)
        symbols.push_back(fmt::format("S{:03}", n));
    return symbols;
}

// Comma-separated list of the first count items. The count is not checked against the size, so
// callers must keep it within the list.
std::string joined(const std::vector<std::string>& items, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += (i ? "," : "") + items[i];
    return out;
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The second field is the program name in parentheses, which may itself hold spaces or
    // brackets. Cutting after the last ')' and the space behind it leaves text that starts at
    // field 3.
    auto fields = text.substr(text.rfind(')') + 2);
    std::istringstream in(fields);
    std::string field;
    long long utime = 0, stime = 0;
    // i is the field's number as /proc counts it, starting at 3 because the first two were cut
    // off; utime is field 14 and stime field 15.
    for (int i = 3; in >> field; ++i) {
        if (i == 14)
            utime = std::stoll(field);
        if (i == 15) {
            stime = std::stoll(field);
            break;
        }
    }
    // The kernel reports clock ticks: at 100 ticks per second, 250 of utime and 50 of stime make 3
    // seconds.
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The system clock, not the steady one, because the result is subtracted from time stamps made in
// another process.
std::int64_t wall_millis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The newest quote time in a state-update line: the largest "timestamp" inside its "prices"
// object (the simulator stamps each quote with its wall-clock time). Scanned, not parsed: the
// reader must not be the slow part.
std::optional<std::int64_t> newest_quote_millis(std::string_view line) {
    auto begin = line.find("\"prices\":{");
    if (begin == std::string_view::npos)
        return std::nullopt;
    // The section ends at the "connected" key, so this relies on the host writing that key after
    // "prices". If the order changed, no age would be taken, though the events would still be
    // counted.
    auto end = line.find("\"connected\":", begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string_view prices = line.substr(begin, end - begin);
    constexpr std::string_view kKey = "\"timestamp\":";
    std::optional<std::int64_t> newest;
    for (auto at = prices.find(kKey); at != std::string_view::npos;
         at = prices.find(kKey, at + kKey.size())) {
        std::int64_t value = 0;
        const char* first = prices.data() + at + kKey.size();
        auto [ptr, ec] = std::from_chars(first, prices.data() + prices.size(), value);
        // A value without digits is passed over. The first number read starts the maximum: 1000,
        // 1005, 1002 gives 1005, and a section without time stamps gives no value.
        if (ec == std::errc() && ptr != first)
            newest = std::max(newest.value_or(value), value);
    }
    return newest;
}

// The simulator's running total of quotes, read before and after the measured span so that the
// difference counts only that span. Empty if the request fails or the reply is not JSON; a reply
// without the key counts as 0.
std::optional<std::int64_t> quotes_pushed(const net::HttpClient& http, const std::string& base) {
    auto reply = http.get(base + "/__sim/state", {});
    if (!reply)
        return std::nullopt;
    auto state = parse_json(reply->body);
    if (!state)
        return std::nullopt;
    return state->value("quotesPushed", std::int64_t{0});
}

void BM_QuoteToStateUpdate(benchmark::State& state) {
    const int quote_rate = static_cast<int>(state.range(0));
    ScratchDir appdata;
    const auto symbols = catalogue();
    std::string positions;
    // Sides alternate, giving "AAPL:100,MSFT:-100,TSLA:100" and so on.
    for (int i = 0; i < kPositions; ++i)
        positions += fmt::format("{}{}:{}", i ? "," : "", symbols[static_cast<std::size_t>(i)],
                                 i % 2 ? -100 : 100);
    // Only 450 day orders are asked for, kOrders less kPositions; the "orders" counter at the end
    // shows how many the state really held.
    ChildProcess sim({BRISKLOT_SIM, "dxtrade", "--mode", "live", "--port", "0", "--quote-rate",
                      std::to_string(quote_rate), "--catalogue-size", std::to_string(kInstruments),
                      "--watchlist", joined(symbols, kQuoted), "--positions", positions,
                      "--day-orders", std::to_string(kOrders - kPositions)},
                     {});
    auto port = sim.read_line();
    if (!port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    const std::string base = "http://127.0.0.1:" + *port;
    // Has to be in place before the host starts, and carries the port the simulator has just
    // printed.
    write_file(appdata / "brisklot/config.toml",
               "[broker]\nbase_url = \"" + base +
                   "\"\nusername = \"trader\"\npassword = \"secret\"\n");
    // APPDATA points at the scratch directory, so the host works with the file written above and
    // not with the user's own settings.
    ChildProcess host({BRISKLOT_GUI_EXE, "--headless"},
                      {{"APPDATA", appdata.path().string()}, {"BRISKLOT_KEYRING", "memory"}});
    host.write(R"({"id": 1, "cmd": "connect"})"
               "\n");
    bool connected = false;
    while (auto line = host.read_line(std::chrono::seconds(30))) {
        Json message = Json::parse(*line);
        // Lines without an id, such as events, yield null here, which never equals 1, so they are
        // skipped until the reply to the connect arrives.
        if (message.value("id", Json()) == 1) {
            connected = message.value("ok", false);
            if (!connected)
                state.SkipWithError(message.value("error", "connect failed").c_str());
            break;
        }
    }
    if (!connected)
        return;
    // The other 100 instruments, as when the trader has looked them up during the day.
    net::HttpClient http;
    Json listed = {{"symbols", std::vector<std::string>(symbols.begin() + kQuoted, symbols.end())}};
    if (!http.post(base + "/__sim/instruments", {}, listed.dump())) {
        state.SkipWithError("the simulator refused the instrument list");
        return;
    }
    // Let the first state and the subscriptions settle before counting.
    auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Reading goes on during the wait: lines left in the pipe would be counted later as fresh
    // events, and a full pipe would block the host.
    while (std::chrono::steady_clock::now() < settle)
        host.read_line(std::chrono::milliseconds(200));

    std::int64_t events = 0;
    std::int64_t bytes = 0;
    std::string last_state;
    // Age of the newest quote of each state when it was read.
    std::int64_t lag_sum = 0, lag_max = 0, lag_last = 0, lag_count = 0;
    auto pushed_before = quotes_pushed(http, base);
    double cpu_before = cpu_seconds(host.pid());
    // Runs once, for a fixed five seconds; the CPU percentage below divides by the same five.
    for (auto _ : state) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            // The short timeout lets the loop look at its end time even when the host is silent,
            // so the span can overrun by about half a second at most.
            auto line = host.read_line(std::chrono::milliseconds(500));
            if (!line)
                continue;
            if (line->starts_with("{\"event\":\"state-update\"")) {
                if (auto newest = newest_quote_millis(*line)) {
                    // Age at the moment of reading: a newest quote stamped 12 ms before the line
                    // is handled gives 12. It therefore includes the time spent in the pipe.
                    lag_last = wall_millis() - *newest;
                    lag_sum += lag_last;
                    lag_max = std::max(lag_max, lag_last);
                    ++lag_count;
                }
                ++events;
                bytes += static_cast<std::int64_t>(line->size());
                // Moved last, after the age and the size have been taken from the line.
                last_state = std::move(*line);
            }
        }
    }
    // Taken before the HTTP query, so that the host's CPU time during that query is left out.
    double cpu_used = cpu_seconds(host.pid()) - cpu_before;
    auto pushed_after = quotes_pushed(http, base);
    if (!pushed_before || !pushed_after) {
        state.SkipWithError("the simulator did not report its quote count");
        return;
    }
    const auto quotes = static_cast<double>(*pushed_after - *pushed_before);
    state.counters["quotes_per_s"] = benchmark::Counter(quotes, benchmark::Counter::kIsRate);
    state.counters["state_updates_per_s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["kb_per_update"] = events ? static_cast<double>(bytes) / events / 1000 : 0;
    // Seconds to milliseconds, then per thousand quotes: 0.5 s over 5000 quotes is 500 ms, or 100
    // ms per 1000.
    state.counters["host_cpu_ms_per_1k_quotes"] = quotes > 0 ? cpu_used * 1e3 / quotes * 1e3 : 0;
    // Relative to one core, 1.5 s of CPU in the five seconds being 30; several busy threads can
    // take it above 100.
    state.counters["host_cpu_percent"] = cpu_used / 5.0 * 100;
    state.counters["quote_age_ms_mean"] =
        lag_count ? static_cast<double>(lag_sum) / static_cast<double>(lag_count) : 0;
    state.counters["quote_age_ms_max"] = static_cast<double>(lag_max);
    // A last age far above the mean points to a host falling further behind as the run goes on.
    state.counters["quote_age_ms_last"] = static_cast<double>(lag_last);
    // The state the figures were taken with.
    if (auto last = parse_json(last_state)) {
        const Json& payload = (*last)["payload"]["state"];
        state.counters["positions"] = static_cast<double>(payload["positions"].size());
        state.counters["orders"] = static_cast<double>(payload["orders"].size());
        state.counters["instruments"] = static_cast<double>(payload["instruments"].size());
        state.counters["prices"] = static_cast<double>(payload["prices"].size());
    }
}

// The arguments are quote rates handed to the simulator. A single iteration is fixed because each
// one lasts five seconds, and the rate counters divide by real time, since the work happens in
// other processes.
BENCHMARK(BM_QuoteToStateUpdate)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
