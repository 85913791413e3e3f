// brisklot-sim tws: the simulated TWS API gateway as a process. Prints the bound port as the
// first line of standard output, then serves until SIGINT or SIGTERM.
#include "tws_sim.hpp"

#include "gateway.hpp"
#include "tws/wire.hpp"

#include <csignal>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::sim {

namespace {

// Printed to standard output with exit status 0 for --help, and to standard error with status 2
// for a bad argument.
constexpr const char* kUsage =
    "usage: brisklot-sim tws [--port N] [--server-version N] [--accounts DU111,U222]\n"
    "                        [--script FILE] [--live] [--quote-ms N]\n"
    "                        [--market-data live|delayed|none] [--echo]\n"
    "  --port N            port on 127.0.0.1 (0: any free port; printed first on stdout)\n"
    "  --server-version N  highest server version offered (default 176)\n"
    "  --accounts LIST     managed accounts, comma-separated (DU... are paper accounts)\n"
    "  --script FILE       scripted conversation for tests (see sim/tws/gateway.hpp)\n"
    "  --live              move prices every second, tick them to market-data requests,\n"
    "                      fill resting orders, push P&L\n"
    "  --quote-ms N        live mode: a price step (and its ticks) every N ms (default 1000)\n"
    "  --market-data KIND  live (default); delayed: as an account without market-data\n"
    "                      subscriptions (354, or 10167 and delayed ticks after\n"
    "                      REQ_MARKET_DATA_TYPE 3); none: no quotes at all (354, 10168)\n"
    "  --echo              print every request received as 'recv f1|f2|...' on stdout\n";

// Splits at commas and drops empty items: "DU111,,U222," gives DU111 and U222, and "," gives an
// empty list. Blanks around an item are kept.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        // Without a further comma find returns npos, which substr cuts to the rest of the text, so
        // the last item needs no case of its own.
        if (auto item = text.substr(0, comma); !item.empty())
            out.emplace_back(item);
        if (comma == std::string_view::npos)
            break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

} // namespace

// Returns 0 after a stop signal or --help, 1 when the gateway cannot start or restart, and 2 for a
// bad argument. Options are applied from left to right, so a repeated one overrides the earlier
// value.
int run_tws_sim(int argc, char** argv) {
    TwsGatewayOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        // Takes the next argument as the option's value and advances the loop's own i, so that the
        // loop does not read it again as an option. At the end of argv it returns nothing and
        // leaves i alone.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // A missing value, text that is no integer and a number outside low..high all give
        // nullopt. The range is checked before the cast, and both bounds are ints, so the cast
        // keeps the value.
        auto number = [&](int low, int high) -> std::optional<int> {
            auto text = value();
            if (!text)
                return std::nullopt;
            auto n = tws::parse_integer(*text);
            if (!n || *n < low || *n > high)
                return std::nullopt;
            return static_cast<int>(*n);
        };
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (arg == "--port") {
            // 65536 is refused here, so the cast to 16 bits below cannot wrap. The comma operator
            // in the return drops the result of fputs and yields 2.
            auto n = number(0, 65535);
            if (!n)
                return std::fputs(kUsage, stderr), 2;
            options.port = static_cast<std::uint16_t>(*n);
        } else if (arg == "--server-version") {
            auto n = number(1, 100000);
            if (!n)
                return std::fputs(kUsage, stderr), 2;
            options.server_version = *n;
        } else if (arg == "--accounts") {
            // A value without a single account, such as ",", is refused, so this option never sets
            // an empty list.
            auto text = value();
            if (!text || split_list(*text).empty())
                return std::fputs(kUsage, stderr), 2;
            options.accounts = split_list(*text);
        } else if (arg == "--script") {
            auto text = value();
            if (!text)
                return std::fputs(kUsage, stderr), 2;
            options.script_path = std::string(*text);
        } else if (arg == "--live") {
            options.live = true;
        } else if (arg == "--quote-ms") {
            auto n = number(1, 60000);
            if (!n)
                return std::fputs(kUsage, stderr), 2;
            options.quote_interval_ms = *n;
        } else if (arg == "--market-data") {
            auto text = value();
            using MarketData = TwsGatewayOptions::MarketData;
            // An empty optional equals none of these words, so a missing value ends in the last
            // branch like an unknown one.
            if (text == "live")
                options.market_data = MarketData::Live;
            else if (text == "delayed")
                options.market_data = MarketData::Delayed;
            else if (text == "none")
                options.market_data = MarketData::None;
            else
                return std::fputs(kUsage, stderr), 2;
        } else if (arg == "--echo") {
            options.echo = true;
        } else {
            // No option has consumed a value on this path, so argv[i] is still the argument that
            // arg views.
            std::fprintf(stderr, "brisklot-sim tws: unknown option '%s'\n%s", argv[i], kUsage);
            return 2;
        }
    }

    // Block the signals in every thread; the main thread waits for them below. Besides the stop
    // signals, four faults for tests: SIGUSR1 drops every connection, SIGUSR2 turns silence on
    // and off (requests are read, nothing is sent), SIGHUP restarts on the same port, SIGRTMIN
    // turns unanswered position requests on and off, SIGRTMIN+1 drops AAPL to 0.50 (its resting
    // buys fill, with or without a client connected). Each is said on stdout once in force.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    sigaddset(&stop_signals, SIGUSR2);
    sigaddset(&stop_signals, SIGHUP);
    sigaddset(&stop_signals, SIGRTMIN);
    sigaddset(&stop_signals, SIGRTMIN + 1);
    // Must come before the gateway starts: a new thread inherits the mask of its creator, and a
    // signal delivered to a thread that does not block it would take its default action instead of
    // reaching sigwait.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    TwsGateway gateway(options);
    auto port = gateway.start();
    if (!port) {
        std::fprintf(stderr, "brisklot-sim tws: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*port));
    // Standard output is fully buffered when it is a pipe, and the loop below blocks, so without
    // the flush a reader could wait for the port forever.
    std::fflush(stdout);
    bool silent = false;
    bool silent_positions = false;
    // Each fault is said on stdout once it is in force, so that a test can wait for it.
    auto said = [](const char* fault) {
        std::printf("%s\n", fault);
        std::fflush(stdout);
    };
    // Signals are taken one at a time. An ordinary signal sent again while still pending is
    // merged, so two quick SIGUSR2 may toggle once; waiting for the printed line avoids that.
    for (;;) {
        int received = 0;
        sigwait(&stop_signals, &received);
        if (received == SIGUSR1) {
            gateway.drop_connections();
            said("dropped");
        } else if (received == SIGUSR2) {
            silent = !silent;
            gateway.set_silent(silent);
            said(silent ? "silent on" : "silent off");
        } else if (received == SIGRTMIN) {
            // SIGRTMIN need not be a compile-time constant, so it cannot be relied on as a case
            // label.
            silent_positions = !silent_positions;
            gateway.set_silent_positions(silent_positions);
            said(silent_positions ? "silent positions on" : "silent positions off");
        } else if (received == SIGRTMIN + 1) {
            (void)gateway.set_price("AAPL", 0.50);
            said("AAPL at 0.50");
        } else if (received == SIGHUP) {
            if (auto again = gateway.restart(); !again) {
                std::fprintf(stderr, "brisklot-sim tws: restart failed: %s\n",
                             again.error().c_str());
                return 1;
            }
            said("restarted");
        } else {
            // Of the blocked signals only SIGINT and SIGTERM are left for this branch.
            break;
        }
    }
    gateway.stop();
    return 0;
}

} // namespace brisklot::sim
