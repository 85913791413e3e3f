// The simulated TWS API gateway: one thread accepts, one thread per connection reads requests
// and answers them from the shared book under one lock, and in live mode a ticker thread moves
// prices, ticks them to market-data subscribers, fills resting orders and pushes P&L.
#include "gateway.hpp"

#include "gateway_wire.hpp"
#include "util/debug_log.hpp"
#include "util/write_all.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <date/tz.h>
#include <fstream>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <random>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace brisklot::sim {

using namespace brisklot::tws;
namespace w = tws_wire;
using Seconds = std::chrono::sys_seconds;

namespace {

// One client socket. Its session thread reads from it, while that thread, other sessions and the
// ticker may all write to it. The accept loop creates it and the session thread's cleanup closes
// it, except when a reset step has already done so.
struct Connection {
    int fd = -1;
    // Held for a whole write, so that frames from different threads never mix on the socket.
    // Script steps send without the book's lock, so that lock alone would not do.
    std::mutex write_mutex;
    // The gateway's silence fault: while set, nothing goes out.
    std::shared_ptr<std::atomic<bool>> silent;
    // Replaced by the handshake; the encoders take it to shape each message for this client.
    int version = kMaxServerVersion;
    // Stays -1 until START_API is accepted. State::audience skips negative ids, so a connection in
    // mid-handshake gets no order messages.
    int client_id = -1;
    // Cleared when a write fails or the session ends. A connection may sit in the list for a while
    // after that, so code that walks the list tests this flag.
    bool open = true;
    // The last REQ_MARKET_DATA_TYPE, and the market-data requests of this connection by ticker
    // id (both under the book's lock).
    int data_type = market_data_type::kLive;
    struct Ticker {
        long long con_id = 0; // the instrument's
        // Fixed when the request is accepted, so a later change of data type leaves running
        // tickers as they are.
        bool delayed = false;
    };
    std::map<int, Ticker> tickers;

    // Returns false once the socket is closed or a write fails; a false result ends the script
    // when a send step gets it.
    bool send_bytes(std::string_view bytes) {
        std::lock_guard lock(write_mutex);
        if (fd < 0)
            return false;
        // Claims success while silent, so the session goes on reading requests and changing the
        // book as if its answers had gone out.
        if (silent && silent->load())
            return true;
        if (!write_all(fd, bytes)) {
            open = false;
            return false;
        }
        return true;
    }
    bool send(const Fields& fields) { return send_bytes(frame_fields(fields)); }
};

// One catalogue entry: the contract's fixed details plus the moving price and trade figures. State
// owns these by value, and the session handlers and the ticker use them under its lock.
struct Instrument {
    Contract contract;
    std::string long_name;
    std::string industry;
    std::string category;
    std::vector<std::string> derivative_sec_types;
    std::string isin;
    double price = 0;
    // The day's traded volume and the last trade, for the ticks.
    double volume = 0;
    double last_size = 100;
    long long last_trade_time = 0;
};

// An order as the two messages that describe it, kept ready to send. The status text stands in
// both open.state and status, so each change of state must write both.
struct SimOrder {
    OpenOrder open;
    OrderStatus status;
    // The client id that placed it; none for the seeded book (placed outside the API).
    std::optional<int> placer;
};

// One fill of the session (or of the seeded day), as REQ_EXECUTIONS answers it.
struct SimExecution {
    // Stored with request id -1, the mark of a live fill; a query's answer is a copy carrying the
    // query's own id.
    ExecutionData data;
    // The same instant as the text in data, kept as a number so the time filter can compare it.
    Seconds time;
};

// Held weakly, so a subscription does not keep a finished connection alive; send_pnl drops entries
// whose connection is gone or no longer open.
struct PnlSubscription {
    std::weak_ptr<Connection> connection;
    int req_id = 0;
    std::string account;
};

Instrument make_instrument(long long con_id, std::string symbol, std::string primary,
                           std::string long_name, std::string industry, std::string category,
                           std::vector<std::string> derivatives, std::string isin, double price) {
    Instrument i;
    i.contract = stock_contract(std::move(symbol));
    i.contract.con_id = con_id;
    i.contract.primary_exchange = std::move(primary);
    i.contract.local_symbol = i.contract.symbol;
    // NASDAQ stocks get the class "NMS", others their own symbol, such as "AAP" for the NYSE
    // entry. This reads the contract's copy because the parameter was moved from above.
    i.contract.trading_class = i.contract.primary_exchange == "NASDAQ" ? "NMS" : i.contract.symbol;
    // Copies the name, and must come before the next line moves it away.
    i.contract.description = long_name;
    i.long_name = std::move(long_name);
    i.industry = std::move(industry);
    i.category = std::move(category);
    i.derivative_sec_types = std::move(derivatives);
    i.isin = std::move(isin);
    i.price = price;
    return i;
}

// An option on a catalogue stock: its own contract id, multiplier 100, a price of its own.
Instrument make_option(long long con_id, std::string underlying, std::string expiry, double strike,
                       std::string right, std::string local_symbol, double price) {
    Instrument i;
    auto& c = i.contract;
    c.con_id = con_id;
    c.symbol = std::move(underlying);
    c.sec_type = "OPT";
    c.last_trade_date_or_contract_month = std::move(expiry);
    c.strike = strike;
    c.right = std::move(right);
    c.multiplier = "100";
    c.exchange = "SMART";
    c.currency = "USD";
    c.local_symbol = std::move(local_symbol);
    // The class is the underlying's symbol, while the long name below is the full local symbol.
    // Industry, ISIN and derivative types stay empty for an option.
    c.trading_class = c.symbol;
    i.long_name = c.local_symbol;
    i.price = price;
    return i;
}

// Contracts per unit of price: "100" for the options here, and 1 when the text is empty,
// unreadable or not positive, as with a stock.
double multiplier_of(const Contract& c) {
    auto m = parse_number(c.multiplier);
    return m && *m > 0 ? *m : 1.0;
}

// Fixed two decimals, as the account summary sends its amounts as text: 1010600 becomes
// "1010600.00".
std::string money(double value) {
    return fmt::format("{:.2f}", value);
}

// The clock text that goes out with the server version in the hello.
std::string connection_time_text() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y%m%d %H:%M:%S UTC", &tm);
    return buf;
}

Seconds now_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// Execution times are New York wall-clock times with the zone's name, as gateways write them;
// UTC where the machine has no zone rules.
std::string execution_time_text(Seconds time) {
    try {
        return date::format("%Y%m%d %H:%M:%S US/Eastern",
                            date::make_zoned("America/New_York", time));
    } catch (const std::exception&) {
        return date::format("%Y%m%d %H:%M:%S UTC", time);
    }
}

// The UTC instant at which the New York day holding the given time began. For 03:00 UTC on 10
// January it is still the 9th there, so the result is 05:00 UTC on the 9th. Without zone rules it
// falls back to UTC midnight.
Seconds new_york_midnight(Seconds time) {
    try {
        const auto* zone = date::locate_zone("America/New_York");
        auto day = date::floor<date::days>(zone->to_local(time));
        // Converting a local time back can be ambiguous or fall in a gap; choosing the earliest
        // gives an answer instead of an exception.
        return std::chrono::floor<std::chrono::seconds>(zone->to_sys(day, date::choose::earliest));
    } catch (const std::exception&) {
        return date::floor<date::days>(time);
    }
}

// The execution filter's time, "yyyymmdd-hh:mm:ss" in UTC.
std::optional<Seconds> parse_filter_time(const std::string& text) {
    // The layout is fixed, as in "20240102-09:30:00": 17 characters with separators at positions
    // 8, 11 and 14. Checking the size first keeps the indexing in range.
    if (text.size() != 17 || text[8] != '-' || text[11] != ':' || text[14] != ':')
        return std::nullopt;
    auto part = [&](std::size_t at, std::size_t size) -> std::optional<int> {
        auto digits = std::string_view(text).substr(at, size);
        // Digits only, so signs and blanks are refused, and the short pieces then parse without
        // failing, which the dereference below relies on.
        if (digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        return static_cast<int>(*parse_integer(digits));
    };
    auto year = part(0, 4), month = part(4, 2), day = part(6, 2);
    auto hour = part(9, 2), minute = part(12, 2), second = part(15, 2);
    if (!year || !month || !day || !hour || !minute || !second || *hour > 23 || *minute > 59 ||
        *second > 59)
        return std::nullopt;
    date::year_month_day date{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                              date::day{static_cast<unsigned>(*day)}};
    // Refuses dates the calendar lacks, such as 20240230, which passed the digit checks.
    if (!date.ok())
        return std::nullopt;
    return date::sys_days{date} + std::chrono::hours{*hour} + std::chrono::minutes{*minute} +
           std::chrono::seconds{*second};
}

// Rounds to the nearest cent, halves away from zero: 187.126 becomes 187.13.
double cents(double value) {
    return std::round(value * 100) / 100;
}

// Changes ASCII letters alone, whatever the locale; the symbol search applies it to both the
// pattern and the names.
std::string upper(std::string text) {
    for (auto& ch : text)
        if (ch >= 'a' && ch <= 'z')
            ch = static_cast<char>(ch - 'a' + 'A');
    return text;
}

// The one test of whether an order can still fill, change or be cancelled. "Filled" and
// "Cancelled" fall outside it and are final.
bool is_working(const std::string& status) {
    return status == "Submitted" || status == "PreSubmitted" || status == "PendingSubmit";
}

enum class ReadResult { Ok, Closed };

// recv may hand over fewer bytes than asked, so this loops until the buffer is full. End of stream
// and any error but an interrupted call both count as closed, and bytes read so far are then of no
// use.
ReadResult read_exact(int fd, char* data, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::recv(fd, data + got, size - got, 0);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return ReadResult::Closed;
    }
    return ReadResult::Ok;
}

// Reads a four-byte length and then that many bytes. An empty result means the connection cannot
// go on, and callers end the session on it.
std::optional<std::string> read_frame(int fd) {
    unsigned char header[4];
    if (read_exact(fd, reinterpret_cast<char*>(header), 4) != ReadResult::Ok)
        return std::nullopt;
    auto length = frame_length(header);
    // A refused length ends the connection because nothing would then tell where the next frame
    // starts. The test also comes before the payload buffer is allocated.
    if (!length) {
        log("[tws-sim] {}; dropping the connection", length.error());
        return std::nullopt;
    }
    std::string payload(*length, '\0');
    if (read_exact(fd, payload.data(), payload.size()) != ReadResult::Ok)
        return std::nullopt;
    return payload;
}

// The request's fields joined by bars, for the echo on standard output.
std::string fields_text(std::string_view payload) {
    FieldReader r(payload);
    std::string out;
    // A flag rather than a test for empty output, since the first field may itself be empty: ""
    // and "a" must give "|a".
    bool first = true;
    while (!r.at_end()) {
        if (!first)
            out.push_back('|');
        out += r.view();
        first = false;
    }
    return out;
}

// Turns "7f ff" into two bytes. Tokens are split at white space and must be two characters long;
// blank text gives an empty string, not a failure.
std::optional<std::string> hex_bytes(std::string_view text) {
    std::string out;
    std::istringstream in{std::string(text)};
    std::string token;
    while (in >> token) {
        if (token.size() != 2)
            return std::nullopt;
        auto value = std::strtol(token.c_str(), nullptr, 16);
        out.push_back(static_cast<char>(value));
    }
    return out;
}

// Gives at least one field, and keeps empty ones: "a||b" is three fields, and a bar at the end
// adds an empty last field.
Fields split_bars(std::string_view text) {
    Fields out;
    std::size_t start = 0;
    for (;;) {
        auto bar = text.find('|', start);
        out.emplace_back(text.substr(start, bar == std::string_view::npos ? bar : bar - start));
        if (bar == std::string_view::npos)
            break;
        start = bar + 1;
    }
    return out;
}

} // namespace

// Reads one step per line and stops at the first bad one, so a script is taken whole or not at
// all. base_dir is where relative send-file paths start.
Result<std::vector<TwsScriptStep>> parse_tws_script(const std::string& text,
                                                    const std::string& base_dir) {
    std::vector<TwsScriptStep> steps;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        // Counts blank and comment lines too, so the number in an error matches the line in the
        // file.
        ++number;
        // A "#" starts a comment, except on lines beginning with "send", where it may be part of a
        // field or a file name.
        if (auto hash = line.find('#'); hash != std::string::npos && line.rfind("send", 0) != 0)
            line.erase(hash);
        // Trailing blanks go, as does the carriage return of a file with Windows line ends, which
        // would otherwise stick to the last word or field.
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r' || line.back() == '\t'))
            line.pop_back();
        auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos)
            continue;
        line.erase(0, start);
        // Only the first space separates; later ones stay in the rest, so fields may contain
        // spaces.
        auto space = line.find(' ');
        std::string word = line.substr(0, space);
        std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
        auto bad = [&](std::string why) {
            return Err(fmt::format("script line {}: {}", number, why));
        };
        TwsScriptStep step;
        // Reads the rest of the line as the step's number and reports whether it could; each
        // caller words its own error.
        auto need_number = [&]() -> bool {
            auto value = parse_integer(rest);
            if (!value)
                return false;
            step.number = static_cast<int>(*value);
            return true;
        };
        using K = TwsScriptStep::Kind;
        if (word == "handshake") {
            step.kind = K::Handshake;
            if (!rest.empty() && !need_number())
                return bad("handshake takes an optional version number");
        } else if (word == "welcome") {
            step.kind = K::Welcome;
        } else if (word == "expect") {
            step.kind = K::Expect;
            if (!need_number())
                return bad("expect takes a message id");
        } else if (word == "send") {
            step.kind = K::Send;
            step.fields = split_bars(rest);
        } else if (word == "partial") {
            step.kind = K::Partial;
            step.fields = split_bars(rest);
        } else if (word == "send-file") {
            step.kind = K::SendFile;
            // Files are read while parsing, so a missing one makes start() fail instead of
            // breaking a session half way. An absolute path ignores base_dir.
            std::ifstream file(rest.starts_with("/") ? rest : base_dir + "/" + rest,
                               std::ios::binary);
            if (!file)
                return bad(fmt::format("cannot read '{}'", rest));
            step.bytes.assign(std::istreambuf_iterator<char>(file), {});
        } else if (word == "raw") {
            step.kind = K::Raw;
            auto bytes = hex_bytes(rest);
            if (!bytes)
                return bad("raw takes hex bytes like 7f ff");
            step.bytes = *bytes;
        } else if (word == "drop" || word == "refuse") {
            // Two words for one step: "refuse" reads better as a first line, "drop" after others.
            step.kind = K::Drop;
        } else if (word == "reset") {
            step.kind = K::Reset;
        } else if (word == "sleep") {
            step.kind = K::Sleep;
            if (!need_number())
                return bad("sleep takes milliseconds");
        } else if (word == "serve") {
            step.kind = K::Serve;
        } else {
            return bad(fmt::format("unknown step '{}'", word));
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

// The shared book: instruments, positions, cash, orders, subscribers and connections. Its methods
// do not lock; callers hold the mutex, which is not recursive, so locking inside them would
// deadlock. Session threads share ownership of it.
struct TwsGateway::State {
    std::mutex mutex;
    TwsGatewayOptions options;
    std::vector<Instrument> catalog;
    std::vector<PositionData> positions;
    std::map<std::string, double> cash;
    std::map<std::string, double> realized;
    std::map<int, SimOrder> orders;
    std::vector<SimExecution> executions;
    // Numbers executions across seeded and live fills, so no two share an execution id.
    long long next_exec_id = 1;
    std::vector<PnlSubscription> pnl_subscriptions;
    // The accept loop adds to this and each session thread removes its own entry as it ends.
    std::vector<std::shared_ptr<Connection>> connections;
    // One per accepted connection. A finished thread stays here, still to be joined, until stop()
    // takes the list.
    std::vector<std::thread> threads;
    TwsGateway::RequestObserver observer;
    // The id the welcome offers. The constructor sets it from the options, and placing an order
    // with that id or a higher one raises it.
    int next_order_id = 1000;
    long long next_perm_id = 1888888889;
    bool silent_cancels = false;   // cancels are read and never answered (a gateway gone quiet)
    bool silent_positions = false; // position requests are read and never answered
    // Sent about every order placed from now on, after its first status (warnings, say).
    std::vector<std::pair<int, std::string>> order_notices;
    // Answers every order placed from now on in place of its first status.
    std::optional<std::pair<int, std::string>> order_refusal;
    // A fixed seed gives the same price steps on each run.
    std::mt19937 rng{20240102};
    std::mt19937 size_rng{7};    // quote sizes, apart from the walk so the walk repeats as before
    std::mt19937 option_rng{11}; // the options' walk, apart from the stocks' for the same reason
    // Keeps echoed lines whole between sessions without holding up the book while text is printed.
    std::mutex echo_mutex;

    // The catalogue must be complete before seed() runs, because seeding dereferences what its
    // look-ups return. It does not grow afterwards, so pointers into it stay valid.
    explicit State(TwsGatewayOptions opts) : options(std::move(opts)) {
        next_order_id = options.first_order_id;
        catalog.push_back(make_instrument(265598, "AAPL", "NASDAQ", "APPLE INC", "Technology",
                                          "Computers", {"BAG", "CFD", "IOPT", "OPT", "WAR"},
                                          "US0378331005", 187.00));
        catalog.push_back(make_instrument(36285627, "AAP", "NYSE", "ADVANCE AUTO PARTS INC",
                                          "Consumer, Cyclical", "Retail", {"BAG", "CFD", "OPT"},
                                          "US00751Y1064", 61.50));
        catalog.push_back(make_instrument(272093, "MSFT", "NASDAQ", "MICROSOFT CORP", "Technology",
                                          "Software", {"BAG", "CFD", "OPT", "WAR"}, "US5949181045",
                                          405.00));
        catalog.push_back(make_instrument(76792991, "TSLA", "NASDAQ", "TESLA INC",
                                          "Consumer, Cyclical", "Auto Manufacturers",
                                          {"BAG", "CFD", "OPT", "WAR"}, "US88160R1014", 245.00));
        catalog.push_back(make_instrument(756733, "SPY", "ARCA", "SPDR S&P 500 ETF TRUST", "Funds",
                                          "Equity Fund", {"BAG", "CFD", "OPT"}, "US78462F1030",
                                          470.00));
        // Options after the stocks: a stock's symbol finds the stock.
        catalog.push_back(
            make_option(684367811, "AAPL", "20260116", 200, "C", "AAPL  260116C00200000", 15.12));
        catalog.push_back(
            make_option(684367822, "AAPL", "20260116", 180, "P", "AAPL  260116P00180000", 3.45));
        seed();
    }

    // The stock of that symbol.
    const Instrument* find(const std::string& symbol) const {
        for (const auto& i : catalog)
            if (i.contract.symbol == symbol && i.contract.sec_type == "STK")
                return &i;
        return nullptr;
    }
    Instrument* find(const std::string& symbol) {
        // Casting const away is sound here because this overload runs on a State that is not
        // const.
        return const_cast<Instrument*>(std::as_const(*this).find(symbol));
    }
    const Instrument* find_id(long long con_id) const {
        for (const auto& i : catalog)
            if (i.contract.con_id == con_id)
                return &i;
        return nullptr;
    }
    Instrument* find_id(long long con_id) {
        return const_cast<Instrument*>(std::as_const(*this).find_id(con_id));
    }
    // What a request's contract names: by contract id when it has one (and a security type, if
    // given, that agrees), else the stock of its symbol (secType STK, or none).
    const Instrument* find_contract(const Contract& c) const {
        // The id wins over the symbol. Id 684367811 with security type "STK" finds nothing, since
        // that id is an option.
        if (c.con_id) {
            const auto* i = find_id(c.con_id);
            return i && (c.sec_type.empty() || c.sec_type == i->contract.sec_type) ? i : nullptr;
        }
        return c.sec_type.empty() || c.sec_type == "STK" ? find(c.symbol) : nullptr;
    }

    // Appends without looking for an existing entry, so callers must know there is none. The
    // append may move the vector's elements, and earlier pointers into it are then dead.
    void add_position(const std::string& account, const Contract& c, double qty, double avg) {
        PositionData p;
        p.account = account;
        p.contract = c;
        p.contract.exchange.clear(); // positions carry no exchange
        if (!p.contract.strike)
            p.contract.strike = 0.0;
        p.position = qty;
        p.avg_cost = avg;
        positions.push_back(std::move(p));
    }

    // Gives the first account 1,000,000 in cash and each other one 250,000, then positions and
    // orders to the first two. Positions are put in directly, not through fill(), so the cash is
    // not charged for them.
    void seed() {
        const auto& accounts = options.accounts;
        for (std::size_t i = 0; i < accounts.size(); ++i)
            cash[accounts[i]] = i == 0 ? 1000000.0 : 250000.0;
        if (!accounts.empty()) {
            add_position(accounts[0], find("AAPL")->contract, 100, 185.50);
            add_position(accounts[0], find("MSFT")->contract, -20, 410.25);
            add_seed_order(42, accounts[0], "AAPL", "SELL", 50, 187.25, "GTC");
        }
        seed_day_fills();
        if (accounts.size() > 1) {
            add_position(accounts[1], find("TSLA")->contract, 5, 240.10);
            // IBKR's average cost of an option holds the multiplier: 15.1234 a share.
            add_position(accounts[1], find_id(684367811)->contract, 2, 1512.34);
            add_seed_order(43, accounts[1], "TSLA", "BUY", 10, 200.0, "DAY");
        }
    }

    // The day so far: the fills that opened the seeded stock positions, and a SPY round trip
    // in the first account that closed for +25.00. Times are minutes before start, kept inside
    // today's New York day and in this order.
    void seed_day_fills() {
        const auto& accounts = options.accounts;
        auto now = now_seconds();
        auto day_start = new_york_midnight(now);
        int step = 0;
        // The counter lives outside the lambda and is captured by reference, so it runs on from
        // one group of fills to the next, even though the lambda is passed by value.
        auto next_time = [&] {
            int i = step++;
            // The fills fall 50, 45, 40 minutes and so on before now. Shortly after midnight the
            // left side wins and they become seconds 1, 2, 3 of the day, still in order.
            return std::max(day_start + std::chrono::seconds(i + 1),
                            now - std::chrono::minutes(50 - 5 * i));
        };
        if (!accounts.empty()) {
            add_seed_fills(38, accounts[0], "AAPL", "BUY", {{60, 185.40}, {40, 185.65}}, next_time);
            add_seed_fills(39, accounts[0], "MSFT", "SELL", {{20, 410.25}}, next_time);
            add_seed_fills(40, accounts[0], "SPY", "BUY", {{50, 469.80}}, next_time);
            add_seed_fills(41, accounts[0], "SPY", "SELL", {{50, 470.30}}, next_time);
            // Matches the round trip above: 50 * (470.30 - 469.80) = 25.00. The recorded fills do
            // not compute it, as they touch neither positions nor profit.
            realized[accounts[0]] = 25.0;
        }
        if (accounts.size() > 1)
            add_seed_fills(37, accounts[1], "TSLA", "BUY", {{5, 240.10}}, next_time);
    }

    template <class NextTime>
    void add_seed_fills(int order_id, const std::string& account, const std::string& symbol,
                        const std::string& action,
                        const std::vector<std::pair<double, double>>& fills, NextTime next_time) {
        SimOrder o;
        o.open.order_id = order_id;
        o.open.contract = find(symbol)->contract;
        o.open.order.action = action;
        o.open.order.account = account;
        o.open.order.order_ref = "seed";
        o.open.order.perm_id = 1888888800 + order_id;
        // Running totals give each fill the average so far. For AAPL that is 185.40 after 60
        // shares, then (11124 + 7426) / 100 = 185.50, the average cost of the seeded position.
        double cum = 0, cost = 0;
        for (auto [shares, price] : fills) {
            cum += shares;
            cost += shares * price;
            record_execution(o, shares, price, cum, cost / cum, next_time());
        }
    }

    // Books one execution and sends it, as a live fill (request id -1), to the connections
    // that hear about the order.
    void record_execution(const SimOrder& o, double shares, double price, double cum_qty,
                          double avg_price, Seconds time, bool announce = false) {
        SimExecution x;
        x.time = time;
        auto& d = x.data;
        d.req_id = -1;
        d.order_id = o.open.order_id;
        d.contract = o.open.contract;
        // Replaces the order's routing exchange with the place of the fill; the description and
        // primary exchange are dropped from the copy as well.
        d.contract.exchange = "ISLAND";
        d.contract.primary_exchange.clear();
        d.contract.description.clear();
        if (!d.contract.strike)
            d.contract.strike = 0.0;
        auto& e = d.execution;
        // The counter is written as eight hex digits, so the first id is
        // "0000e0d5.00000001.01.01".
        e.exec_id = fmt::format("0000e0d5.{:08x}.01.01", next_exec_id++);
        e.time = execution_time_text(time);
        e.account = o.open.order.account;
        e.exchange = "ISLAND";
        // Executions name the side differently from orders: "BUY" becomes "BOT" and anything else
        // "SLD".
        e.side = o.open.order.action == "BUY" ? "BOT" : "SLD";
        e.shares = shares;
        e.price = price;
        e.perm_id = o.open.order.perm_id;
        e.client_id = o.open.order.client_id;
        e.cum_qty = cum_qty;
        e.avg_price = avg_price;
        e.order_ref = o.open.order.order_ref;
        e.last_liquidity = 1;
        // Seeding leaves this off: it runs in the constructor, before there are connections to
        // tell.
        if (announce)
            for (auto& c : audience(o))
                c->send(w::encode_execution_data(c->version, d));
        // Must come after the sends, because d refers into x and the move empties it.
        executions.push_back(std::move(x));
    }

    // Builds a resting limit order without checks or messages. It sets no placer, so any
    // connection with a client id hears of it and may cancel it.
    void add_seed_order(int id, const std::string& account, const std::string& symbol,
                        const std::string& action, double qty, double price,
                        const std::string& tif) {
        SimOrder o;
        o.open.order_id = id;
        o.open.contract = find(symbol)->contract;
        o.open.contract.description.clear();
        o.open.contract.primary_exchange.clear();
        auto& order = o.open.order;
        order.order_id = id;
        order.action = action;
        order.total_quantity = qty;
        order.order_type = "LMT";
        order.lmt_price = price;
        order.tif = tif;
        order.account = account;
        order.order_ref = "seed";
        order.perm_id = 1888888800 + id;
        o.open.state.status = "Submitted";
        // Nothing filled and the whole quantity remaining, in the same field order that PlaceOrder
        // uses.
        o.status = {id, "Submitted", 0, qty, 0, order.perm_id, 0, 0, 0, "", 0};
        orders[id] = std::move(o);
    }

    // Order messages go to the connections of the client id that placed the order (a new
    // connection with that id inherits them; one with another id never hears of them), or to
    // every connection for orders placed elsewhere (the seeded book).
    std::vector<std::shared_ptr<Connection>> audience(const SimOrder& order) {
        // Returns shared pointers to the open connections that have finished their handshake and
        // match the placer.
        std::vector<std::shared_ptr<Connection>> out;
        for (auto& c : connections)
            if (c->open && c->client_id >= 0 && (!order.placer || *order.placer == c->client_id))
                out.push_back(c);
        return out;
    }

    // The open order goes before its status, so a client learns what the order is before it reads
    // the state.
    void send_order_update(const SimOrder& order, bool with_open_order) {
        for (auto& c : audience(order)) {
            if (with_open_order)
                c->send(w::encode_open_order(c->version, order.open));
            c->send(w::encode_order_status(c->version, order.status));
        }
    }

    // What one unit of the position is worth now: the price times the multiplier.
    double value_of(const Contract& c) const {
        // For an option at 15.12 this is 1512. A contract that is not in the catalogue gives NaN,
        // which callers must test for, as one NaN would spoil a whole sum.
        if (auto* i = find_contract(c))
            return i->price * multiplier_of(c);
        return std::nan("");
    }

    // Adds position * (value - average cost). A short position's negative quantity turns a falling
    // price into a gain: -20 * (405 - 410.25) = 105.
    double unrealized(const std::string& account) const {
        double total = 0;
        for (const auto& p : positions) {
            double value = value_of(p.contract);
            if (p.account == account && !std::isnan(value))
                total += p.position * (value - p.avg_cost);
        }
        return total;
    }

    Pnl pnl_for(const std::string& account, int req_id) {
        Pnl p;
        p.req_id = req_id;
        double u = unrealized(account);
        // The look-up adds a zero for an account it has not met, so this method cannot be const
        // and an unknown account reports 0.
        double r = realized[account];
        // Rounds the exact sum, so it can differ by a cent from the two rounded parts below.
        p.daily_pnl = std::round((u + r) * 100) / 100;
        p.unrealized_pnl = std::round(u * 100) / 100;
        p.realized_pnl = std::round(r * 100) / 100;
        return p;
    }

    // Sends current figures to subscribers of one account, or to all of them when the filter is
    // empty, and clears out dead subscriptions on the way.
    void send_pnl(const std::string& account_filter) {
        for (auto it = pnl_subscriptions.begin(); it != pnl_subscriptions.end();) {
            auto c = it->connection.lock();
            if (!c || !c->open) {
                // erase returns the next entry, so this path must skip the increment at the end of
                // the loop.
                it = pnl_subscriptions.erase(it);
                continue;
            }
            if (account_filter.empty() || it->account == account_filter)
                c->send(w::encode_pnl(c->version, pnl_for(it->account, it->req_id)));
            ++it;
        }
    }

    // Fills the whole quantity at one price, then updates position, profit, cash and status before
    // telling anyone. The caller must have checked that the order is working; marketable() does
    // not look at the status.
    void fill(SimOrder& o, double price) {
        auto& order = o.open.order;
        // Signed quantity: buys are positive, sells negative. The arithmetic below depends on it
        // for both long and short positions.
        double qty = order.action == "BUY" ? order.total_quantity : -order.total_quantity;
        // Average costs and cash are per contract: the price times the multiplier.
        double cost = price * multiplier_of(o.open.contract);
        const std::string& account = order.account;
        PositionData* pos = nullptr;
        for (auto& p : positions)
            if (p.account == account && p.contract.con_id == o.open.contract.con_id)
                pos = &p;
        if (!pos) {
            add_position(account, o.open.contract, 0, 0);
            // Taken again after the append, which may have moved the vector's storage.
            pos = &positions.back();
        }
        double old = pos->position;
        // Opening or adding averages the costs: 100 at 185.50 plus 50 at 187 gives 27900 / 150 =
        // 186. For shorts both sums are negative and the signs cancel.
        if (old == 0 || (old > 0) == (qty > 0)) {
            pos->avg_cost = (old * pos->avg_cost + qty * cost) / (old + qty);
        } else {
            // Only the part that offsets the old position makes profit. Long 100 at 185.50,
            // selling 150 at 187 closes 100 and books 150.00.
            double closed = std::min(std::abs(old), std::abs(qty));
            realized[account] += closed * (cost - pos->avg_cost) * (old > 0 ? 1 : -1);
            // The order went through zero: in that example the 50 shares left short were opened at
            // this price, so they carry 187 as their cost. A plain reduction keeps the old
            // average.
            if (std::abs(qty) > std::abs(old))
                pos->avg_cost = cost;
        }
        // A position closed to zero stays in the list with quantity 0, and a later fill starts its
        // average afresh.
        pos->position = old + qty;
        // Buying lowers cash and selling raises it, as the quantity is signed.
        cash[account] -= qty * cost;
        o.open.state.status = "Filled";
        o.status.status = "Filled";
        o.status.filled = order.total_quantity;
        o.status.remaining = 0;
        o.status.avg_fill_price = price;
        o.status.last_fill_price = price;
        // Clients get the order with its status first, then the execution, then the account's new
        // profit and loss.
        send_order_update(o, true);
        record_execution(o, order.total_quantity, price, order.total_quantity, price, now_seconds(),
                         true);
        send_pnl(account);
    }

    // Compares with the instrument's price, not its bid or ask. A buy limit of 187.25 fills at
    // 187.00, and a limit equal to the price fills too. Types other than market and limit do not
    // fill.
    bool marketable(const SimOrder& o, double price) const {
        const auto& order = o.open.order;
        if (order.order_type == "MKT")
            return true;
        if (order.order_type != "LMT" || !order.lmt_price)
            return false;
        return order.action == "BUY" ? *order.lmt_price >= price : *order.lmt_price <= price;
    }

    // ---- market data ----

    // The quote around a price: one cent either side.
    static double bid_of(const Instrument& i) { return std::max(0.01, cents(i.price - 0.01)); }
    static double ask_of(const Instrument& i) { return cents(i.price + 0.01); }

    // A round lot from 100 to 1000. It has its own generator, so the number of quotes sent does
    // not shift the price walk.
    double quote_size() { return 100.0 * static_cast<double>(1 + size_rng() % 10); }

    // A trade at the instrument's price: volume and the last trade's size and time move.
    void trade(Instrument& i) {
        i.last_size = quote_size();
        i.volume += i.last_size;
        i.last_trade_time =
            std::chrono::duration_cast<std::chrono::seconds>(now_seconds().time_since_epoch())
                .count();
    }

    // The top-of-book ticks of one instrument to one request: bid, ask and last with their
    // sizes, the volume and the last trade's time, in the delayed tick types when delayed. The
    // first answer adds the halted state.
    void send_ticks(Connection& c, int ticker, const Instrument& i, bool delayed, bool first) {
        // Picks between a tick's live and delayed type, so both kinds of feed share the sends
        // below.
        auto type = [&](int live, int later) {
            return delayed ? later : live;
        };
        c.send(w::encode_tick_price(
            {ticker, type(tick::kBid, tick::kDelayedBid), bid_of(i), quote_size(), 1}));
        c.send(w::encode_tick_price(
            {ticker, type(tick::kAsk, tick::kDelayedAsk), ask_of(i), quote_size(), 1}));
        c.send(w::encode_tick_price(
            {ticker, type(tick::kLast, tick::kDelayedLast), i.price, i.last_size, 0}));
        // The day's volume goes out as a size without a price.
        c.send(w::encode_tick_size({ticker, type(tick::kVolume, tick::kDelayedVolume), i.volume}));
        c.send(
            w::encode_tick_string({ticker, type(tick::kLastTimestamp, tick::kDelayedLastTimestamp),
                                   std::to_string(i.last_trade_time)}));
        if (first)
            c.send(w::encode_tick_generic({ticker, tick::kHalted, 0}));
    }

    // Every request for the instrument gets its new ticks.
    void publish(const Instrument& i) {
        for (auto& c : connections) {
            if (!c->open)
                continue;
            // One connection may hold several ticker ids for the same instrument; each gets its
            // own set of ticks.
            for (const auto& [ticker, t] : c->tickers)
                if (t.con_id == i.contract.con_id)
                    send_ticks(*c, ticker, i, t.delayed, false);
        }
    }

    // Goes through the orders by ascending id. fill() changes an order in place and neither adds
    // nor removes entries, so the loop over the map stays valid.
    void fill_crossed(const Instrument& i) {
        for (auto& [id, o] : orders)
            if (is_working(o.status.status) && o.open.contract.con_id == i.contract.con_id &&
                marketable(o, i.price))
                fill(o, i.price);
    }

    // One step of the walk, scaled to the step's share of a second (0.15 % a second for a
    // stock, 1.5 % for an option, whose price moves several times its stock's in percent).
    void walk(int interval_ms) {
        // Spread grows with the square root of time: a 250 ms step has scale 0.5, so a stock moves
        // with a deviation of 0.075 %, and four such steps make up one second's worth.
        double scale = std::sqrt(interval_ms / 1000.0);
        std::normal_distribution<double> step(0.0, 0.0015 * scale);
        std::normal_distribution<double> option_step(0.0, 0.015 * scale);
        for (auto& i : catalog) {
            bool option = i.contract.sec_type == "OPT";
            // Draws from the generator that fits the instrument, so the options in the catalogue
            // do not alter the stocks' sequence.
            double move = option ? option_step(option_rng) : step(rng);
            // Rounded to a cent and never below one, so a price cannot reach zero and stay stuck
            // there.
            i.price = std::max(0.01, cents(i.price * (1 + move)));
        }
        // A second pass, so all prices have moved before any tick goes out, and all ticks are out
        // before the last pass fills orders. Profit sent with a fill then rests on one consistent
        // set of prices.
        for (auto& i : catalog) {
            trade(i);
            publish(i);
        }
        for (auto& i : catalog)
            fill_crossed(i);
    }

    // Does for one instrument what a step of the walk does for all: price, trade, ticks, then
    // fills. A null pointer, from a failed look-up, gives false.
    bool set_price(Instrument* i, double price) {
        if (!i)
            return false;
        i->price = std::max(0.01, cents(price));
        trade(*i);
        publish(*i);
        fill_crossed(*i);
        return true;
    }
};

// The book gets its own copy of the options; the port that start() later stores goes into the
// gateway's copy.
TwsGateway::TwsGateway(TwsGatewayOptions options)
    : m_options(std::move(options)), m_state(std::make_shared<State>(m_options)) {}

TwsGateway::~TwsGateway() {
    // The threads use this object, so they must be joined before its members go.
    stop();
}

void TwsGateway::set_request_observer(RequestObserver observer) {
    std::lock_guard lock(m_state->mutex);
    // Kept under the lock because sessions copy it out from their own threads; a new observer
    // takes effect with the next message read.
    m_state->observer = std::move(observer);
}

bool TwsGateway::set_price(const std::string& symbol, double price) {
    std::lock_guard lock(m_state->mutex);
    // The ticks and fills caused by the new price have been handed to the connections by the time
    // this returns.
    return m_state->set_price(m_state->find(symbol), price);
}

bool TwsGateway::set_contract_price(long long con_id, double price) {
    std::lock_guard lock(m_state->mutex);
    return m_state->set_price(m_state->find_id(con_id), price);
}

std::size_t TwsGateway::open_connections() const {
    std::lock_guard lock(m_state->mutex);
    // Counts from accept until the session thread removes itself, so connections still in their
    // handshake are included.
    return m_state->connections.size();
}

void TwsGateway::set_order_notices(std::vector<std::pair<int, std::string>> notices) {
    std::lock_guard lock(m_state->mutex);
    m_state->order_notices = std::move(notices);
}

void TwsGateway::set_order_refusal(std::optional<std::pair<int, std::string>> refusal) {
    std::lock_guard lock(m_state->mutex);
    m_state->order_refusal = std::move(refusal);
}

void TwsGateway::set_silent_positions(bool silent) {
    std::lock_guard lock(m_state->mutex);
    m_state->silent_positions = silent;
}

void TwsGateway::set_silent_cancels(bool silent) {
    std::lock_guard lock(m_state->mutex);
    m_state->silent_cancels = silent;
}

// Loads the script, binds the loopback address and starts the threads. The script must be in place
// first, because sessions read it without a lock.
Result<std::uint16_t> TwsGateway::start() {
    if (m_options.script_path) {
        std::ifstream file(*m_options.script_path);
        if (!file)
            return Err(fmt::format("cannot read script '{}'", *m_options.script_path));
        std::string text(std::istreambuf_iterator<char>(file), {});
        // Relative files in the script are found beside the script itself, or in the working
        // directory when its path has no slash.
        auto slash = m_options.script_path->rfind('/');
        std::string dir =
            slash == std::string::npos ? "." : m_options.script_path->substr(0, slash);
        auto steps = parse_tws_script(text, dir);
        if (!steps)
            return Err(steps.error());
        m_script = std::move(*steps);
    } else {
        // Without a script each connection gets a normal gateway: agree on a version, send the
        // greeting, then answer requests until the client leaves.
        m_script = {{TwsScriptStep::Kind::Handshake, 0, {}, {}},
                    {TwsScriptStep::Kind::Welcome, 0, {}, {}},
                    {TwsScriptStep::Kind::Serve, 0, {}, {}}};
    }
    m_listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_listen_fd < 0)
        return Err(fmt::format("socket: {}", std::strerror(errno)));
    int one = 1;
    ::setsockopt(m_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(m_options.port);
    if (::bind(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(m_listen_fd, 16) != 0)
        return Err(
            fmt::format("cannot listen on 127.0.0.1:{}: {}", m_options.port, std::strerror(errno)));
    // Port 0 lets the system choose, so the real number has to be read back after binding.
    socklen_t len = sizeof(addr);
    ::getsockname(m_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
    m_options.port = ntohs(addr.sin_port); // a restart comes back on the same port
    m_acceptor = std::thread([this] { accept_loop(); });
    if (m_options.live) {
        m_ticker = std::thread([this] {
            // At least 1 ms, because an interval of zero would skip the sleep and spin.
            const int interval = std::max(1, m_options.quote_interval_ms);
            // Adds up intervals so that profit and loss goes out about once a second: with 250 ms
            // steps, on each fourth one.
            int since_pnl = 0;
            while (!m_stopping) {
                // Sleep in slices, so stop() is noticed within 100 ms at any interval.
                for (int left = interval; left > 0 && !m_stopping; left -= 100)
                    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 100)));
                if (m_stopping)
                    break;
                // Taken after the sleep and released at the end of each turn, so sessions can work
                // between steps.
                std::lock_guard lock(m_state->mutex);
                m_state->walk(interval);
                since_pnl += interval;
                if (since_pnl >= 1000) {
                    since_pnl = 0;
                    m_state->send_pnl({});
                }
            }
        });
    }
    return static_cast<std::uint16_t>(ntohs(addr.sin_port));
}

void TwsGateway::drop_connections() {
    // Only shuts the sockets down. Each session thread then sees the end of its stream and does
    // its own closing, so no descriptor is closed while that thread still reads from it.
    std::lock_guard lock(m_state->mutex);
    for (auto& c : m_state->connections)
        if (c->fd >= 0)
            ::shutdown(c->fd, SHUT_RDWR);
}

void TwsGateway::set_silent(bool silent) {
    // The flag is shared with each connection, so this acts at once on open ones as well as on
    // those accepted later.
    m_silent->store(silent);
}

// Comes back on the same port with a fresh set of threads. The book is kept, so orders, positions,
// cash and prices carry over, while the silence fault is lifted.
Result<std::uint16_t> TwsGateway::restart() {
    stop();
    m_silent->store(false);
    // Must be cleared before start(), or the new accept loop and ticker would end straight away.
    m_stopping = false;
    return start();
}

void TwsGateway::stop() {
    // The exchange lets one caller do the work; a second call, such as the destructor's after an
    // explicit stop(), returns at once.
    if (m_stopping.exchange(true))
        return;
    // Shutting the listener down wakes the blocked accept, which then fails and ends the loop.
    if (m_listen_fd >= 0)
        ::shutdown(m_listen_fd, SHUT_RDWR);
    // The acceptor is joined first, so no connection or thread can be added after the lists are
    // handled below.
    if (m_acceptor.joinable())
        m_acceptor.join();
    if (m_ticker.joinable())
        m_ticker.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_state->mutex);
        for (auto& c : m_state->connections)
            ::shutdown(c->fd, SHUT_RDWR);
        // The threads are taken out here and joined without the lock, since each session needs
        // that lock for its own cleanup and joining under it would deadlock.
        threads.swap(m_state->threads);
    }
    for (auto& t : threads)
        t.join();
    // Closed last, when no thread can still be using the number.
    if (m_listen_fd >= 0)
        ::close(m_listen_fd);
    m_listen_fd = -1;
}

namespace {

// Plays the script for one connection on that connection's thread. It refers to the book and the
// script without owning them; both outlast it because stop() joins the session threads.
class Session {
public:
    Session(TwsGateway::State& state, std::shared_ptr<Connection> conn,
            const std::vector<TwsScriptStep>& script)
        : m_state(state), m_conn(std::move(conn)), m_script(script) {}

    // Runs the steps in order until one says to stop or the script ends. Either way the thread's
    // cleanup then closes the connection.
    void run() {
        for (const auto& step : m_script) {
            if (!run_step(step))
                return;
        }
    }

private:
    using Kind = TwsScriptStep::Kind;

    // True means go on with the next step, false ends the session. Steps that send pass on whether
    // the write worked.
    bool run_step(const TwsScriptStep& step) {
        switch (step.kind) {
        case Kind::Handshake:
            return handshake(step.number);
        case Kind::Welcome: {
            // welcome() reads the book and leaves the locking to its caller.
            std::lock_guard lock(m_state.mutex);
            welcome();
            return true;
        }
        case Kind::Expect:
            // Other messages are read, shown to the observer and left unanswered until the wanted
            // id arrives. A message whose id cannot be read does not match.
            for (;;) {
                auto payload = read_frame(m_conn->fd);
                if (!payload)
                    return false;
                auto id = peek_message_id(*payload);
                observe(*payload, id.value_or(-1));
                if (id == step.number)
                    return true;
            }
        case Kind::Send:
            return m_conn->send(step.fields);
        case Kind::SendFile:
            // The file's bytes are a payload and get a length header here; raw bytes in the next
            // case go out exactly as written.
            return m_conn->send_bytes(frame(step.bytes));
        case Kind::Raw:
            return m_conn->send_bytes(step.bytes);
        case Kind::Partial: {
            auto bytes = frame_fields(step.fields);
            // Sends the full header and half the payload: a frame of 24 bytes announces 20 but
            // delivers 10 before the stream ends.
            m_conn->send_bytes(std::string_view(bytes).substr(0, 4 + (bytes.size() - 4) / 2));
            close_gracefully();
            return false;
        }
        case Kind::Drop:
            close_gracefully();
            return false;
        case Kind::Reset: {
            // Under the book's lock because stop() and drop_connections() read the descriptor
            // there.
            std::lock_guard lock(m_state.mutex);
            // Lingering with a zero timeout makes close send a reset instead of a normal end of
            // stream.
            linger l{1, 0};
            ::setsockopt(m_conn->fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
            ::close(m_conn->fd);
            // Tells the thread's cleanup that the descriptor is already closed, so it is not
            // closed a second time.
            m_conn->fd = -1;
            return false;
        }
        case Kind::Sleep:
            // Sleeps without the lock, so other sessions carry on; stop() has to wait the sleep
            // out when it joins this thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(step.number));
            return true;
        case Kind::Serve:
            serve();
            // serve() returns once the connection can no longer be read, so steps after it have
            // nothing to act on.
            return false;
        }
        return false;
    }

    // Sends FIN and waits for the client to close its end, so the client reads a clean end
    // of stream (closing with unread input would turn it into a reset).
    void close_gracefully() {
        ::shutdown(m_conn->fd, SHUT_WR);
        // Each wait for input lasts two seconds at most, so a silent client that keeps its end
        // open cannot hold the thread.
        timeval tv{2, 0};
        ::setsockopt(m_conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        char sink[4096];
        // Throws away whatever still arrives, until the client closes, an error occurs or the
        // timeout runs out.
        while (::recv(m_conn->fd, sink, sizeof sink, 0) > 0) {
        }
    }

    void observe(std::string_view payload, int msg_id) {
        // Copied under the lock and called after its release, so the observer may call the
        // gateway's setters, which take the same lock.
        TwsGateway::RequestObserver observer;
        {
            std::lock_guard lock(m_state.mutex);
            observer = m_state.observer;
        }
        if (observer)
            observer(msg_id, payload);
        if (m_state.options.echo) {
            std::lock_guard lock(m_state.echo_mutex);
            std::fputs(fmt::format("recv {}\n", fields_text(payload)).c_str(), stdout);
            std::fflush(stdout);
        }
    }

    // Takes the API prefix, agrees on a version, sends the hello and then needs START_API. A
    // forced version of 0 means negotiate; any other number is used without regard to the client's
    // range.
    bool handshake(int forced_version) {
        char prefix[4];
        if (read_exact(m_conn->fd, prefix, 4) != ReadResult::Ok ||
            std::string_view(prefix, 4) != kApiPrefix)
            return false;
        auto payload = read_frame(m_conn->fd);
        if (!payload)
            return false;
        // Trailing NUL bytes would otherwise be read as part of the version text.
        while (!payload->empty() && payload->back() == '\0')
            payload->pop_back();
        auto range = parse_version_range(*payload);
        if (!range) {
            log("[tws-sim] {}; dropping the connection", range.error());
            return false;
        }
        int version = forced_version;
        if (version == 0) {
            // The lower of our version and the client's highest. Offering 150 to a client that
            // takes 100..170 settles on 150; a client that needs at least 160 is turned away.
            version = std::min(m_state.options.server_version, range->max_version);
            if (version < range->min_version) {
                log("[tws-sim] client wants v{}..{}, we offer up to {}; dropping the connection",
                    range->min_version, range->max_version, m_state.options.server_version);
                return false;
            }
        }
        // Set before the first message goes out, since later encoding for this client depends on
        // it.
        m_conn->version = version;
        if (!m_conn->send(w::encode_server_hello(version, connection_time_text())))
            return false;
        auto start = read_frame(m_conn->fd);
        if (!start)
            return false;
        observe(*start, peek_message_id(*start).value_or(-1));
        auto request = w::decode_request(*start);
        auto* api = request ? std::get_if<w::StartApi>(&*request) : nullptr;
        if (!api) {
            log("[tws-sim] expected START_API; dropping the connection");
            return false;
        }
        // Held over both the search and the assignment below, so two clients arriving together
        // cannot both take the same id.
        std::lock_guard lock(m_state.mutex);
        for (const auto& c : m_state.connections)
            if (c != m_conn && c->open && c->client_id == api->client_id) {
                m_conn->send(w::encode_error(
                    version, -1, 326,
                    "Unable to connect as the client id is already in use. Retry with a "
                    "unique client id."));
                return false;
            }
        // From here on the connection belongs to the audience of its client's orders, including
        // those placed over an earlier connection with this id.
        m_conn->client_id = api->client_id;
        return true;
    }

    // The greeting after START_API: the next free order id, the accounts and three notices that
    // data farms are up, sent as errors with id -1. The caller holds the lock.
    void welcome() {
        int v = m_conn->version;
        m_conn->send(w::encode_next_valid_id(m_state.next_order_id));
        m_conn->send(w::encode_managed_accounts(m_state.options.accounts));
        m_conn->send(w::encode_error(v, -1, 2104, "Market data farm connection is OK:usfarm"));
        m_conn->send(w::encode_error(v, -1, 2106, "HMDS data farm connection is OK:ushmds"));
        m_conn->send(w::encode_error(v, -1, 2158, "Sec-def data farm connection is OK:secdefnj"));
    }

    // Answers requests one at a time until the stream ends. The wait for the next frame happens
    // without the lock.
    void serve() {
        for (;;) {
            auto payload = read_frame(m_conn->fd);
            if (!payload)
                return;
            auto id = peek_message_id(*payload).value_or(-1);
            observe(*payload, id);
            auto request = w::decode_request(*payload);
            if (!request) {
                log("[tws-sim] {}", request.error());
                // An undecodable request is logged and passed over; its frame was read whole, so
                // the next one still starts in the right place.
                continue;
            }
            // Held for the complete answer, so fills and ticks from other threads cannot land
            // between its messages, and handlers may use the book freely but must not lock it
            // again.
            std::lock_guard lock(m_state.mutex);
            std::visit([&](auto& r) { handle(r); }, *request);
        }
    }

    int v() const { return m_conn->version; }

    // Already dealt with by the handshake; a repeat changes nothing.
    void handle(const w::StartApi&) {}
    void handle(const w::UnknownRequest& r) { log("[tws-sim] ignored request id {}", r.msg_id); }
    void handle(const w::CancelAccountSummary&) {}
    // Counts for market-data requests made after it.
    void handle(const w::ReqMarketDataType& r) { m_conn->data_type = r.market_data_type; }

    // Checks the contract, then the ticker id, then what the configured feed allows. A refused
    // request leaves no ticker behind, so its id can be used again.
    void handle(const w::ReqMktData& r) {
        const Instrument* i = m_state.find_contract(r.contract);
        if (!i) {
            m_conn->send(w::encode_error(v(), r.ticker_id, 200,
                                         "No security definition has been found for the request"));
            return;
        }
        if (m_conn->tickers.contains(r.ticker_id)) {
            m_conn->send(w::encode_error(v(), r.ticker_id, 322, "Duplicate ticker id"));
            return;
        }
        // Frozen delayed data is treated as plain delayed data.
        bool wants_delayed = m_conn->data_type == market_data_type::kDelayed ||
                             m_conn->data_type == market_data_type::kDelayedFrozen;
        bool delayed = false;
        using MarketData = TwsGatewayOptions::MarketData;
        switch (m_state.options.market_data) {
        case MarketData::Live:
            break;
        case MarketData::Delayed:
            if (!wants_delayed) {
                m_conn->send(w::encode_error(v(), r.ticker_id, 354,
                                             "Requested market data is not subscribed. Delayed "
                                             "market data is available."));
                return;
            }
            // A notice, not a refusal: the request carries on below with delayed ticks.
            m_conn->send(w::encode_error(
                v(), r.ticker_id, 10167,
                "Requested market data is not subscribed. Displaying delayed market data."));
            delayed = true;
            break;
        case MarketData::None:
            m_conn->send(
                wants_delayed
                    ? w::encode_error(v(), r.ticker_id, 10168,
                                      "Requested market data is not subscribed. Delayed market "
                                      "data is not enabled.")
                    : w::encode_error(v(), r.ticker_id, 354,
                                      "Requested market data is not subscribed."));
            return;
        }
        // From now on publish() finds this request at each price change, until it is cancelled or
        // the connection ends.
        m_conn->tickers[r.ticker_id] = {i->contract.con_id, delayed};
        m_conn->send(w::encode_tick_req_params({r.ticker_id, 0.01, "9c0001", 3}));
        m_conn->send(w::encode_market_data_type(
            {r.ticker_id, delayed ? market_data_type::kDelayed : market_data_type::kLive}));
        // A first full set of ticks at once, so the client need not wait for the price to move.
        m_state.send_ticks(*m_conn, r.ticker_id, *i, delayed, true);
    }

    void handle(const w::CancelMktData& r) {
        // erase returns how many entries went, so zero means the id was not in use on this
        // connection.
        if (m_conn->tickers.erase(r.ticker_id) == 0)
            m_conn->send(
                w::encode_error(v(), r.ticker_id, 300,
                                fmt::format("Can't find EId with tickerId:{}", r.ticker_id)));
    }

    // The session's executions that pass the filter (empty fields and client id 0 pass all),
    // then the end marker.
    void handle(const w::ReqExecutions& r) {
        const auto& f = r.filter;
        std::optional<Seconds> after;
        if (!f.time.empty()) {
            // An unreadable time leaves the filter empty, so the request is still answered, by the
            // other fields alone.
            after = parse_filter_time(f.time);
            if (!after)
                log("[tws-sim] execution filter time '{}' is not yyyymmdd-hh:mm:ss; not "
                    "filtering by time",
                    f.time);
        }
        // Clients may name the side as orders do or as executions do: "BUY" matches "BOT" and
        // "SELL" matches "SLD".
        auto side_matches = [&](const std::string& side) {
            return f.side.empty() || f.side == side || (f.side == "BUY" && side == "BOT") ||
                   (f.side == "SELL" && side == "SLD");
        };
        for (const auto& x : m_state.executions) {
            const auto& e = x.data.execution;
            const auto& c = x.data.contract;
            // Any one mismatch skips the execution. The time limit is inclusive: a fill at exactly
            // that second is sent.
            if ((f.client_id && e.client_id != f.client_id) ||
                (!f.account.empty() && e.account != f.account) || (after && x.time < *after) ||
                (!f.symbol.empty() && c.symbol != f.symbol) ||
                (!f.sec_type.empty() && c.sec_type != f.sec_type) ||
                (!f.exchange.empty() && e.exchange != f.exchange) || !side_matches(e.side))
                continue;
            // A copy, so the stored execution keeps its id of -1.
            auto answer = x.data;
            answer.req_id = r.req_id;
            m_conn->send(w::encode_execution_data(v(), answer));
        }
        m_conn->send(w::encode_execution_data_end(r.req_id));
    }

    void handle(const w::PlainRequest& r) {
        switch (r.msg_id) {
        case out::kReqManagedAccts:
            m_conn->send(w::encode_managed_accounts(m_state.options.accounts));
            break;
        case out::kReqPositions:
            // The end marker is held back too, so the client is left waiting.
            if (m_state.silent_positions)
                break;
            for (const auto& p : m_state.positions)
                m_conn->send(w::encode_position(p));
            m_conn->send(w::encode_position_end());
            break;
        case out::kCancelPositions: // nothing streams after the end marker here
            break;
        case out::kReqOpenOrders:
        case out::kReqAllOpenOrders:
            for (const auto& [id, o] : m_state.orders) {
                if (!is_working(o.status.status))
                    continue;
                // The narrower request shows just the orders that carry this connection's client
                // id; the wider one shows all working orders.
                if (r.msg_id == out::kReqOpenOrders && o.open.order.client_id != m_conn->client_id)
                    continue;
                m_conn->send(w::encode_open_order(v(), o.open));
                m_conn->send(w::encode_order_status(v(), o.status));
            }
            // Sent even when no order matched, so the client knows the list is complete.
            m_conn->send(w::encode_open_order_end());
            break;
        case out::kReqCurrentTime:
            m_conn->send(w::encode_current_time(static_cast<long long>(std::time(nullptr))));
            break;
        default:
            break;
        }
    }

    // Computes the figures afresh from cash, positions and current prices, and sends the requested
    // tags for each account, then one end marker.
    void handle(const w::ReqAccountSummary& r) {
        std::vector<std::string> tags;
        {
            // Splits at commas. An empty list gives no tags, so the end marker is then the whole
            // answer.
            std::string_view rest = r.tags;
            while (!rest.empty()) {
                auto comma = rest.find(',');
                tags.emplace_back(rest.substr(0, comma));
                if (comma == std::string_view::npos)
                    break;
                rest.remove_prefix(comma + 1);
            }
        }
        for (const auto& account : m_state.options.accounts) {
            double cash = m_state.cash[account];
            double gross = 0, market = 0;
            for (const auto& p : m_state.positions) {
                double value = m_state.value_of(p.contract);
                if (p.account != account || std::isnan(value))
                    continue;
                // Gross adds the sizes of long and short positions, market lets them offset. At
                // the starting prices the first account has 18700 + 8100 = 26800 gross and 18700 -
                // 8100 = 10600 market.
                gross += std::abs(p.position) * value;
                market += p.position * value;
            }
            double net = cash + market;
            // A flat quarter of the gross value: 6700 in that example. Net is then 1,010,600,
            // excess 1,003,900 and buying power four times that.
            double margin = 0.25 * gross;
            double excess = net - margin;
            double unreal = m_state.unrealized(account);
            double real = m_state.realized[account];
            std::map<std::string, std::pair<std::string, std::string>> values{
                {"AccountType", {"INDIVIDUAL", ""}},
                {"NetLiquidation", {money(net), "USD"}},
                {"TotalCashValue", {money(cash), "USD"}},
                {"SettledCash", {money(cash), "USD"}},
                {"AccruedCash", {"0.00", "USD"}},
                {"BuyingPower", {money(4 * excess), "USD"}},
                {"EquityWithLoanValue", {money(net), "USD"}},
                {"PreviousEquityWithLoanValue", {money(net), "USD"}},
                {"GrossPositionValue", {money(gross), "USD"}},
                {"RegTEquity", {money(net), "USD"}},
                {"RegTMargin", {money(0.5 * gross), "USD"}},
                {"SMA", {money(0.5 * net), "USD"}},
                {"InitMarginReq", {money(margin), "USD"}},
                {"MaintMarginReq", {money(margin), "USD"}},
                {"AvailableFunds", {money(excess), "USD"}},
                {"ExcessLiquidity", {money(excess), "USD"}},
                {"Cushion", {fmt::format("{:.6f}", net ? excess / net : 0), ""}},
                {"FullInitMarginReq", {money(margin), "USD"}},
                {"FullMaintMarginReq", {money(margin), "USD"}},
                {"FullAvailableFunds", {money(excess), "USD"}},
                {"FullExcessLiquidity", {money(excess), "USD"}},
                {"LookAheadNextChange", {"0", ""}},
                {"LookAheadInitMarginReq", {money(margin), "USD"}},
                {"LookAheadMaintMarginReq", {money(margin), "USD"}},
                {"LookAheadAvailableFunds", {money(excess), "USD"}},
                {"LookAheadExcessLiquidity", {money(excess), "USD"}},
                {"HighestSeverity", {"0", ""}},
                {"DayTradesRemaining", {"-1", ""}},
                {"Leverage", {fmt::format("{:.2f}", net ? gross / net : 0), ""}},
            };
            auto entry = [&](const std::string& tag, const std::string& value,
                             const std::string& currency) {
                m_conn->send(w::encode_account_summary({r.req_id, account, tag, value, currency}));
            };
            for (const auto& tag : tags) {
                if (auto it = values.find(tag); it != values.end()) {
                    entry(tag, it->second.first, it->second.second);
                    continue;
                }
                // A tag that is neither in the table nor a ledger request is passed over without
                // an error.
                if (tag.rfind("$LEDGER", 0) != 0)
                    continue;
                std::vector<std::string> currencies;
                if (tag == "$LEDGER:ALL")
                    currencies = {"BASE", "USD"};
                else if (tag == "$LEDGER")
                    currencies = {"BASE"};
                else if (tag == "$LEDGER:USD")
                    currencies = {"USD"};
                // The amounts are the same under either label, as the whole book is in US dollars.
                // An unlisted ledger currency leaves the list empty and sends nothing.
                for (const auto& cur : currencies) {
                    entry("Currency", cur, cur);
                    entry("CashBalance", money(cash), cur);
                    entry("TotalCashBalance", money(cash), cur);
                    entry("NetLiquidationByCurrency", money(net), cur);
                    entry("StockMarketValue", money(market), cur);
                    entry("UnrealizedPnL", money(unreal), cur);
                    entry("RealizedPnL", money(real), cur);
                }
            }
        }
        m_conn->send(w::encode_account_summary_end(r.req_id));
    }

    void handle(const w::ReqPnl& r) {
        if (v() < 127) { // P&L did not exist yet
            m_conn->send(w::encode_error(v(), r.req_id, 503,
                                         "The TWS is out of date and must be upgraded."));
            return;
        }
        // Stays until the connection goes. The ticker in live mode and fills in the account send
        // updates to it; the line below gives the first figures at once.
        m_state.pnl_subscriptions.push_back({m_conn, r.req_id, r.account});
        m_conn->send(w::encode_pnl(v(), m_state.pnl_for(r.account, r.req_id)));
    }

    void handle(const w::ReqMatchingSymbols& r) {
        SymbolSamples samples;
        samples.req_id = r.req_id;
        auto pattern = upper(r.pattern);
        // An empty pattern would match each name, so the loop ends at once and the client gets an
        // empty list.
        for (const auto& i : m_state.catalog) {
            if (pattern.empty())
                break;
            if (i.contract.sec_type != "STK")
                continue; // the search finds underlyings
            // Matches the start of a symbol or any part of a name, in any case: "aap" finds AAPL
            // and AAP, "corp" finds MSFT through its name.
            if (i.contract.symbol.rfind(pattern, 0) != 0 &&
                upper(i.long_name).find(pattern) == std::string::npos)
                continue;
            ContractDescription d;
            d.contract.con_id = i.contract.con_id;
            d.contract.symbol = i.contract.symbol;
            d.contract.sec_type = "STK";
            d.contract.primary_exchange = i.contract.primary_exchange;
            d.contract.currency = "USD";
            d.contract.description = i.long_name;
            d.derivative_sec_types = i.derivative_sec_types;
            samples.descriptions.push_back(std::move(d));
        }
        m_conn->send(w::encode_symbol_samples(v(), samples));
    }

    // Describes one stock, looked up by contract id if given and otherwise by symbol. Options are
    // answered with "not found", though orders and market data accept them.
    void handle(const w::ReqContractData& r) {
        const Instrument* i = m_state.find(r.contract.symbol);
        if (r.contract.con_id)
            i = m_state.find_id(r.contract.con_id);
        if (!i || i->contract.sec_type != "STK" ||
            (!r.contract.sec_type.empty() && r.contract.sec_type != "STK")) {
            m_conn->send(w::encode_error(v(), r.req_id, 200,
                                         "No security definition has been found for the request"));
            return;
        }
        ContractData data;
        data.req_id = r.req_id;
        auto& d = data.details;
        // Starts from a copy of the catalogue's contract, so the changes below do not reach the
        // book.
        d.contract = i->contract;
        d.contract.description.clear();
        // Echoes the exchange the client asked about, with "SMART" when it named none.
        d.contract.exchange = r.contract.exchange.empty() ? "SMART" : r.contract.exchange;
        d.market_name = i->contract.trading_class;
        d.min_tick = 0.01;
        d.order_types = "ACTIVETIM,AD,ADJUST,ALERT,ALGO,ALLOC,AVGCOST,BASKET,COND,CONDORDER,DAY,"
                        "GTC,GTD,IOC,LIT,LMT,MIT,MKT,MOC,OCA,REL,STP,STPLMT,TRAIL";
        d.valid_exchanges = "SMART,AMEX,NYSE,CBOE,PHLX,ISE,CHX,ARCA,NASDAQ,BATS,IEX,MEMX";
        d.price_magnifier = 1;
        d.long_name = i->long_name;
        d.industry = i->industry;
        d.category = i->category;
        d.subcategory = i->category;
        d.time_zone_id = "US/Eastern";
        d.trading_hours = "20240102:0400-20240102:2000;20240103:0400-20240103:2000";
        d.liquid_hours = "20240102:0930-20240102:1600;20240103:0930-20240103:1600";
        d.sec_id_list = {{"ISIN", i->isin}};
        d.agg_group = 1;
        d.market_rule_ids = "26,26,26,26,26,26,26,26,26,26,26,26";
        d.stock_type = i->contract.symbol == "SPY" ? "ETF" : "COMMON";
        d.min_size = 0.0001;
        d.size_increment = 0.0001;
        d.suggested_size_increment = 100;
        m_conn->send(w::encode_contract_data(v(), data));
        m_conn->send(w::encode_contract_data_end(r.req_id));
    }

    // Cancels at once; there is no pending state in between. Unknown orders and finished ones get
    // different error codes.
    void handle(const w::CancelOrder& r) {
        if (m_state.silent_cancels)
            return;
        auto it = m_state.orders.find(r.order_id);
        if (it == m_state.orders.end()) {
            m_conn->send(w::encode_error(
                v(), r.order_id, 10147,
                fmt::format("OrderId {} that needs to be cancelled is not found.", r.order_id)));
            return;
        }
        auto& o = it->second;
        // Another client's order is not there for this one.
        if (o.placer && *o.placer != m_conn->client_id) {
            m_conn->send(w::encode_error(
                v(), r.order_id, 10147,
                fmt::format("OrderId {} that needs to be cancelled is not found.", r.order_id)));
            return;
        }
        if (!is_working(o.status.status)) {
            m_conn->send(w::encode_error(
                v(), r.order_id, 10148,
                fmt::format("OrderId {} that needs to be cancelled cannot be cancelled, state: {}.",
                            r.order_id, o.status.status)));
            return;
        }
        o.open.state.status = "Cancelled";
        o.status.status = "Cancelled";
        auto targets = m_state.audience(o);
        // A connection whose script skipped the handshake has no client id, so the audience leaves
        // it out; adding it here makes sure the requester gets its answer.
        if (std::find(targets.begin(), targets.end(), m_conn) == targets.end())
            targets.push_back(m_conn);
        for (auto& c : targets) {
            // Each target gets the new status and then code 202, which confirms the cancel.
            c->send(w::encode_order_status(c->version, o.status));
            c->send(w::encode_error(c->version, r.order_id, 202, "Order Canceled - reason:"));
        }
    }

    void handle(const w::PlaceOrder& r) {
        // By contract id (an option, or a stock) or a stock's symbol.
        const Instrument* instrument = m_state.find_contract(r.contract);
        if (!instrument) {
            m_conn->send(w::encode_error(v(), r.order_id, 200,
                                         "No security definition has been found for the request"));
            return;
        }
        // Comes before the search for an existing order, so changes to working orders are refused
        // as well.
        if (m_state.order_refusal) {
            m_conn->send(w::encode_error(v(), r.order_id, m_state.order_refusal->first,
                                         m_state.order_refusal->second));
            return;
        }
        if (auto it = m_state.orders.find(r.order_id); it != m_state.orders.end()) {
            auto& existing = it->second;
            // A filled or cancelled order keeps its id for good, and using that id again is an
            // error.
            if (!is_working(existing.status.status)) {
                m_conn->send(w::encode_error(v(), r.order_id, 103, "Duplicate order id"));
                return;
            }
            // The same id again modifies a working order.
            existing.open.order.total_quantity = r.order.total_quantity;
            // Quantity and limit price are what a modification changes; other fields of the new
            // request are ignored.
            existing.open.order.lmt_price = r.order.lmt_price;
            // Fills take the whole quantity, so a working order has nothing filled yet and the new
            // total is all still to come.
            existing.status.remaining = r.order.total_quantity;
            m_state.send_order_update(existing, true);
            // The new limit may already reach the current price.
            try_fill(existing);
            return;
        }
        if (r.order.order_type == "LMT" && !r.order.lmt_price) {
            m_conn->send(
                w::encode_error(v(), r.order_id, 10, "Limit price is required for a limit order."));
            return;
        }
        if (r.order.order_type != "LMT" && r.order.order_type != "MKT") {
            m_conn->send(w::encode_error(
                v(), r.order_id, 387,
                fmt::format("Unsupported order type for this exchange and security type: {}",
                            r.order.order_type)));
            return;
        }
        SimOrder o;
        o.placer = m_conn->client_id;
        o.open.order_id = r.order_id;
        // Taken from the catalogue rather than the request, so the id, multiplier and symbol are
        // complete even if the client sent just one of them.
        o.open.contract = instrument->contract;
        o.open.contract.description.clear();
        o.open.contract.primary_exchange.clear();
        o.open.contract.exchange = r.contract.exchange.empty() ? "SMART" : r.contract.exchange;
        o.open.order = r.order;
        auto& order = o.open.order;
        // An order without an account goes to the first one.
        if (order.account.empty())
            order.account = m_state.options.accounts.empty() ? "" : m_state.options.accounts[0];
        if (order.tif.empty())
            order.tif = "DAY";
        // Overwrites whatever the request carried, so executions and open-order lists are filtered
        // by the real connection's id.
        order.client_id = m_conn->client_id;
        order.perm_id = m_state.next_perm_id++;
        o.open.state.status = "Submitted";
        o.status = {r.order_id,
                    "Submitted",
                    0,
                    order.total_quantity,
                    0,
                    order.perm_id,
                    order.parent_id.value_or(0),
                    0,
                    m_conn->client_id,
                    "",
                    0};
        // Keeps the next offered id above those used: an order 1005 makes it at least 1006, and a
        // lower id leaves it alone.
        m_state.next_order_id = std::max(m_state.next_order_id, r.order_id + 1);
        // The reference stays good, as map entries do not move. The local o has been emptied by
        // the move, and with it the order alias above.
        auto& stored = m_state.orders[r.order_id] = std::move(o);
        m_state.send_order_update(stored, true);
        // Between the first status and any fill, so a client sees its warnings while the order
        // still stands as submitted.
        for (const auto& [code, text] : m_state.order_notices)
            for (auto& c : m_state.audience(stored))
                c->send(w::encode_error(c->version, r.order_id, code, text));
        try_fill(stored);
    }

    // Gives a new or changed order its one immediate chance. If the price does not suit it, an
    // "IOC" order is cancelled and others rest until fill_crossed() picks them up.
    void try_fill(SimOrder& o) {
        auto* instrument = m_state.find_id(o.open.contract.con_id);
        if (!instrument)
            return;
        if (m_state.marketable(o, instrument->price)) {
            m_state.fill(o, instrument->price);
        } else if (o.open.order.tif == "IOC") {
            o.open.state.status = "Cancelled";
            o.status.status = "Cancelled";
            m_state.send_order_update(o, true);
        }
    }

    TwsGateway::State& m_state;
    std::shared_ptr<Connection> m_conn;
    const std::vector<TwsScriptStep>& m_script;
};

} // namespace

// Hands each accepted socket to a thread of its own, until stop() shuts the listener down.
void TwsGateway::accept_loop() {
    for (;;) {
        int fd = ::accept4(m_listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // An interrupted call or a client that gave up early says nothing about the listener,
            // so accepting goes on.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return; // listener shut down
        }
        // A client can slip in just as stop() begins; it is closed here, before a thread exists
        // for it.
        if (m_stopping) {
            ::close(fd);
            return;
        }
        // Sends small frames at once instead of holding them back to be joined with later ones.
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        auto conn = std::make_shared<Connection>();
        conn->fd = fd;
        conn->silent = m_silent;
        // Covers both the list entry and the thread, so code holding the lock finds either both or
        // neither.
        std::lock_guard lock(m_state->mutex);
        m_state->connections.push_back(conn);
        // The thread shares ownership of the book and the connection. It reaches the script
        // through this, which stays valid because stop() joins the thread.
        m_state->threads.emplace_back([state = m_state, conn, this] {
            Session(*state, conn, m_script).run();
            // Cleanup runs under the lock, so others see the connection either open and listed or
            // gone. The descriptor is set to -1 after closing so that it is not used again once
            // the system reuses the number.
            std::lock_guard lock(state->mutex);
            conn->open = false;
            if (conn->fd >= 0) {
                ::shutdown(conn->fd, SHUT_RDWR);
                ::close(conn->fd);
                conn->fd = -1;
            }
            std::erase(state->connections, conn);
        });
    }
}

} // namespace brisklot::sim
