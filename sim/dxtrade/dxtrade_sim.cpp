// brisklot-sim dxtrade: command line and main loop of the simulated DXtrade platform.
#include "dxtrade_sim.hpp"

#include "sim_options.hpp"
#include "sim_server.hpp"
#include "util/debug_log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string_view>

namespace brisklot::sim {

namespace {

// Turns the command line into a SimOptions value, starts a SimServer with it and runs the event
// loop until a signal or an exception ends it. run_dxtrade_sim calls parse_sim_options, which
// hands list values to parse_accounts and parse_positions, and those rest on split and
// parse_number. Parse errors travel up as Result texts and are printed only in run_dxtrade_sim,
// which also picks the exit code: 2 for a bad command line, 1 for a failed start or an exception
// in the loop, 0 for help or a stop by signal.
constexpr const char* kUsage =
    R"(usage: brisklot-sim dxtrade [options]

  --port N            listen on 127.0.0.1:N (0 = any free port; the port is printed first)
  --username NAME     login user name (default trader)
  --password TEXT     login password (default secret)
  --accounts LIST     accounts as ID:paper|live|none, comma-separated
                      (default PAPER1:paper,LIVE1:live; the first one is current at login)
  --mode MODE         scripted (default: quotes move only through the control API)
                      or live (quotes move by random walk)
  --seed N            seed of every random choice (default 1)
  --quote-rate N      live mode: quote ticks per second, all symbols together (default 10)
  --watchlist LIST    symbols streamed to every session (default AAPL,MSFT,TSLA,NVDA,AMD,SPY)
  --positions LIST    positions opened at start in the first account, e.g. AAPL:100,MSFT:-50
                      (default: none in scripted mode, AAPL:100,MSFT:-50 in live mode)
  --catalogue-size N  pad the instrument catalogue to N with synthetic symbols S001, S002, ...
  --day-orders N      seed N orders into the first account's day: filled buy/sell round trips
                      over the watchlist (an odd last one rests as a limit buy)
  --locate-delay-ms N short locate: delay from issue to quote (default 300)
  --locate-ttl-ms N   short locate: quote lifetime (default 60000)
  --no-auth-check     accept API calls without session cookie and CSRF token
  --tls-cert FILE     serve https/wss with this PEM certificate chain ...
  --tls-key FILE      ... and this PEM private key
)";

// Keeps empty pieces, so "a,,b" gives three pieces and an empty text gives one empty piece, never
// an empty vector. Callers rely on this to reject stray separators or must filter the empties
// themselves.
std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : text) {
        if (c == sep) {
            out.push_back(piece);
            piece.clear();
        } else {
            piece.push_back(c);
        }
    }
    out.push_back(piece);
    return out;
}

// Accepts a number only when the conversion consumes the whole text: "80x" stops after 2 of 3
// characters and yields nullopt. Empty, non-numeric and out-of-range texts make the std::sto*
// functions throw, and the catch turns that into nullopt too.
template <class T>
std::optional<T> parse_number(const std::string& text) {
    try {
        std::size_t used = 0;
        if constexpr (std::is_floating_point_v<T>) {
            double v = std::stod(text, &used);
            if (used == text.size())
                return static_cast<T>(v);
        } else if constexpr (std::is_unsigned_v<T>) {
            // std::stoull accepts a minus sign and wraps the value, so without this test "-1"
            // would become the largest 64-bit number and pass as a seed.
            if (!text.empty() && text[0] == '-')
                return std::nullopt;
            unsigned long long v = std::stoull(text, &used);
            // The conversion is done in the widest type, so the limit of T is checked before the
            // cast: 65536 for a 16-bit port is refused instead of turning into 0.
            if (used == text.size() && v <= std::numeric_limits<T>::max())
                return static_cast<T>(v);
        } else {
            // The signed calls in this file use std::int64_t; a narrower signed type would need a
            // range check like the one in the unsigned branch.
            long long v = std::stoll(text, &used);
            if (used == text.size())
                return static_cast<T>(v);
        }
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

} // namespace

// Stops at the first bad item and returns its error, so no partial list gets out. The order of the
// text is kept, which matters because the first account has a special role. An empty text is an
// error, since split gives one empty item without a colon.
Result<std::vector<SimAccountSpec>> parse_accounts(const std::string& text) {
    std::vector<SimAccountSpec> out;
    for (const auto& item : split(text, ',')) {
        auto parts = split(item, ':');
        if (parts.size() != 2 || parts[0].empty())
            return Err("--accounts: expected ID:paper|live|none, got \"" + item + "\"");
        // paper_money starts absent and stays so for "none"; only "paper" and "live" set it.
        SimAccountSpec spec{parts[0], std::nullopt};
        if (parts[1] == "paper")
            spec.paper_money = true;
        else if (parts[1] == "live")
            spec.paper_money = false;
        else if (parts[1] != "none")
            return Err("--accounts: kind must be paper, live or none, got \"" + parts[1] + "\"");
        for (const auto& seen : out)
            if (seen.id == spec.id)
                return Err("--accounts: account " + spec.id + " given twice");
        out.push_back(spec);
    }
    return out;
}

Result<std::vector<SimPositionSpec>> parse_positions(const std::string& text) {
    std::vector<SimPositionSpec> out;
    // Without this early return, split would give one empty item and the loop would report an
    // error; here an empty text means no positions.
    if (text.empty())
        return out;
    for (const auto& item : split(text, ',')) {
        auto parts = split(item, ':');
        // A wrong number of parts and a bad quantity both end as nullopt and share one error.
        // Negative quantities pass, so "MSFT:-50" gives -50; zero and repeated symbols are
        // accepted as well.
        auto quantity = parts.size() == 2 ? parse_number<std::int64_t>(parts[1]) : std::nullopt;
        if (!quantity || parts[0].empty())
            return Err("--positions: expected SYMBOL:QUANTITY, got \"" + item + "\"");
        out.push_back({parts[0], *quantity});
    }
    return out;
}

Result<ParsedOptions> parse_sim_options(int argc, char** argv) {
    ParsedOptions parsed;
    SimOptions& o = parsed.options;
    // Held back until all arguments are read, because the default depends on the mode and --mode
    // may come later.
    std::optional<std::string> positions;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        // Splits "--name=value" at the first equals sign only, so "--password=a=b" keeps "a=b" as
        // the value. Arguments without the leading dashes are left whole.
        if (auto eq = arg.find('='); arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg = arg.substr(0, eq);
            has_value = true;
        }
        // Takes the inline value if there is one, even an empty one, else the next argument. It
        // advances the loop's own index, so call it at most once per option.
        auto need = [&]() -> Result<std::string> {
            if (has_value)
                return value;
            if (i + 1 >= argc)
                return Err(arg + " needs a value");
            return std::string(argv[++i]);
        };
        // Help counts as success with the flag set, and later arguments are not looked at. An
        // error in an earlier argument is still reported first.
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            return parsed;
        }
        // Options without a value must be handled before need() runs, or they would swallow the
        // argument after them.
        if (arg == "--no-auth-check") {
            o.auth_check = false;
            continue;
        }
        auto v = need();
        if (!v)
            return Err(v.error());
        const std::string& text = *v;
        if (arg == "--port") {
            auto port = parse_number<std::uint16_t>(text);
            if (!port)
                return Err("--port: not a port number: " + text);
            o.port = *port;
        } else if (arg == "--username") {
            o.username = text;
        } else if (arg == "--password") {
            o.password = text;
        } else if (arg == "--accounts") {
            auto accounts = parse_accounts(text);
            if (!accounts)
                return Err(accounts.error());
            o.accounts = *accounts;
        } else if (arg == "--mode") {
            if (text != "scripted" && text != "live")
                return Err("--mode: scripted or live, not " + text);
            o.live = text == "live";
        } else if (arg == "--seed") {
            auto seed = parse_number<std::uint64_t>(text);
            if (!seed)
                return Err("--seed: not a number: " + text);
            o.seed = *seed;
        } else if (arg == "--quote-rate") {
            auto rate = parse_number<double>(text);
            if (!rate || *rate < 0 || *rate > 1e6)
                return Err("--quote-rate: a number from 0 to 1000000, not " + text);
            o.quote_rate = *rate;
        } else if (arg == "--watchlist") {
            // The list is replaced, not extended, so the last --watchlist wins. Empty pieces are
            // dropped: "AAPL,,MSFT" gives two symbols.
            o.watchlist.clear();
            for (const auto& s : split(text, ','))
                if (!s.empty())
                    o.watchlist.push_back(s);
        } else if (arg == "--positions") {
            positions = text;
        } else if (arg == "--catalogue-size" || arg == "--day-orders") {
            // The upper bound also guarantees that the 64-bit count fits the int fields it is cast
            // to.
            auto count = parse_number<std::int64_t>(text);
            if (!count || *count < 0 || *count > 100000)
                return Err(arg + ": a count from 0 to 100000, not " + text);
            (arg == "--catalogue-size" ? o.catalogue_size : o.day_orders) =
                static_cast<int>(*count);
        } else if (arg == "--locate-delay-ms" || arg == "--locate-ttl-ms") {
            auto ms = parse_number<std::int64_t>(text);
            if (!ms || *ms < 0)
                return Err(arg + ": milliseconds, not " + text);
            (arg == "--locate-delay-ms" ? o.locate_delay_ms : o.locate_ttl_ms) = *ms;
        } else if (arg == "--tls-cert") {
            o.tls_cert = text;
        } else if (arg == "--tls-key") {
            o.tls_key = text;
        } else {
            return Err("unknown option " + arg + " (see --help)");
        }
    }
    // An explicit empty --positions still counts as given, so it turns off the live-mode default;
    // only a missing option selects it.
    auto specs = parse_positions(positions.value_or(o.live ? "AAPL:100,MSFT:-50" : ""));
    if (!specs)
        return Err(specs.error());
    o.positions = *specs;
    return parsed;
}

int run_dxtrade_sim(int argc, char** argv) {
    auto parsed = parse_sim_options(argc, argv);
    if (!parsed) {
        std::fprintf(stderr, "brisklot-sim dxtrade: %s\n", parsed.error().c_str());
        return 2;
    }
    if (parsed->help) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // With SIGPIPE ignored, writing to a connection or pipe closed at the other end returns an
    // error instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The hint of 1 tells Asio that one thread runs the loop. Declared before the server and the
    // signal set, the context outlives both, as they refer to it.
    boost::asio::io_context io(1);
    SimServer server(io, parsed->options);
    auto port = server.start();
    if (!port) {
        std::fprintf(stderr, "brisklot-sim dxtrade: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*port));
    // Output to a pipe is buffered in blocks, so without the flush a parent process that passed
    // port 0 could wait forever for the chosen port.
    std::fflush(stdout);
    const auto& o = parsed->options;
    log("[sim] dxtrade listening on {}://127.0.0.1:{} mode={} user={}",
        o.tls_cert.empty() ? "http" : "https", *port, o.live ? "live" : "scripted", o.username);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context makes io.run() return, which leads to exit code 0. The signal set must
    // stay alive while the loop runs, since destroying it cancels the wait.
    signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });
    // Exceptions thrown by handlers come out of io.run(), so this catch ends the whole simulator,
    // not just one connection.
    try {
        io.run();
    } catch (const std::exception& e) {
        log("[sim] dxtrade stopped: {}", e.what());
        return 1;
    }
    return 0;
}

} // namespace brisklot::sim
