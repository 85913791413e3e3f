// Quotes pushed by the DXtrade simulator against state-update events written by the host on
// standard output through --headless: does the host keep up with the quote stream, one whole
// state per quote?
#include "../../tests/host/child_process.hpp"
#include "json.hpp"

#include <benchmark/benchmark.h>
#include <filesystem>
#include <fstream>

using namespace brisklot;
using namespace brisklot::test;

namespace {

void BM_QuoteToStateUpdate(benchmark::State& state) {
    const int quote_rate = static_cast<int>(state.range(0));
    std::string pattern =
        (std::filesystem::temp_directory_path() / "brisklot-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        state.SkipWithError("mkdtemp failed");
        return;
    }
    std::filesystem::path appdata = pattern;
    ChildProcess sim({BRISKLOT_SIM, "dxtrade", "--mode", "live", "--port", "0", "--quote-rate",
                      std::to_string(quote_rate)},
                     {});
    auto port = sim.read_line();
    if (!port) {
        state.SkipWithError("the simulator did not start");
        return;
    }
    std::filesystem::create_directories(appdata / "brisklot");
    std::ofstream(appdata / "brisklot" / "config.toml")
        << "[broker]\nbase_url = \"http://127.0.0.1:" << *port
        << "\"\nusername = \"trader\"\npassword = \"secret\"\n";
    ChildProcess host({BRISKLOT_GUI_EXE, "--headless"},
                      {{"APPDATA", appdata.string()}, {"BRISKLOT_KEYRING", "memory"}});
    host.write(R"({"id": 1, "cmd": "connect"})"
               "\n");
    bool connected = false;
    while (auto line = host.read_line(std::chrono::seconds(30))) {
        Json message = Json::parse(*line);
        if (message.value("id", Json()) == 1) {
            connected = message.value("ok", false);
            if (!connected)
                state.SkipWithError(message.value("error", "connect failed").c_str());
            break;
        }
    }
    if (!connected) {
        std::filesystem::remove_all(appdata);
        return;
    }

    std::int64_t events = 0;
    std::int64_t bytes = 0;
    for (auto _ : state) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < end) {
            auto line = host.read_line(std::chrono::milliseconds(500));
            if (!line)
                continue;
            if (line->starts_with("{\"event\":\"state-update\"")) {
                ++events;
                bytes += static_cast<std::int64_t>(line->size());
            }
        }
    }
    state.counters["quotes_per_s_pushed"] = quote_rate;
    state.counters["state_updates_per_s"] =
        benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
    state.counters["bytes_per_update"] = events ? static_cast<double>(bytes) / events : 0;
    std::filesystem::remove_all(appdata);
}

BENCHMARK(BM_QuoteToStateUpdate)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
