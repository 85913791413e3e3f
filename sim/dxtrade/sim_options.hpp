// Settings of the simulated DXtrade platform, read from the command line.
#pragma once

#include "util/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisklot::sim {

struct SimAccountSpec {
    std::string id;
    std::optional<bool> paper_money; // absent: the account is listed without paperMoney
};

struct SimPositionSpec {
    std::string symbol;
    std::int64_t quantity = 0;
};

struct SimOptions {
    std::uint16_t port = 0;
    std::string username = "trader";
    std::string password = "secret";
    std::vector<SimAccountSpec> accounts;
    bool live = false;
    std::uint64_t seed = 1;
    double quote_rate = 10.0; // live mode: random-walk ticks per second, all symbols together
    std::vector<std::string> watchlist;
    std::vector<SimPositionSpec> positions; // opened at start in the first account
    int catalogue_size = 0;                 // pads the instrument catalogue with synthetic symbols
    int day_orders = 0;                     // filled round trips seeded into the first account
    std::int64_t locate_delay_ms = 300;     // issue → quote
    std::int64_t locate_ttl_ms = 60000;     // quote → expiry
    bool auth_check = true;                 // session cookie and CSRF token on every API call
    std::string tls_cert;
    std::string tls_key;
};

// Parses "brisklot-sim dxtrade ..." arguments (argv[0] is "dxtrade"). An error text is returned
// for bad flags; "--help" yields the usage text as the error with `help` set.
struct ParsedOptions {
    SimOptions options;
    bool help = false;
};
Result<ParsedOptions> parse_sim_options(int argc, char** argv);

// "PAPER1:paper,LIVE1:live,X:none" → account specs.
Result<std::vector<SimAccountSpec>> parse_accounts(const std::string& text);
// "AAPL:100,MSFT:-50" → position specs.
Result<std::vector<SimPositionSpec>> parse_positions(const std::string& text);

} // namespace brisklot::sim
