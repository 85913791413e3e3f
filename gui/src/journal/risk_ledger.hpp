// The discipline limits' memory across restarts, kept in orders.db beside the orders: the limits
// in force on each New York day, the accounts whose daily loss limit was reached on a day, and
// the limits the configuration file asked for when it was last read. A restart then keeps a
// lock-out, and a limit loosened by hand in the file waits for the next day as one loosened in
// Settings does. Written at once, each in its own transaction: a kill right after a write keeps
// it.
#pragma once

#include "trading/risk_limits.hpp"
#include "util/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace brisklot {

struct RiskRecord {
    std::optional<RiskLimits> today;      // in force earlier on `day`
    std::optional<RiskLimits> before;     // in force on the last day before it
    std::optional<RiskLimits> asked;      // what the file asked for when last read
    std::optional<std::string> asked_day; // and on which day
};

// What the ledger knows on `day` ("YYYY-MM-DD"). A missing file or table knows nothing.
Result<RiskRecord> read_risk_record(const std::filesystem::path& db_path, const std::string& day);

// Records the limits in force on `day` and what the file asked for.
Status<> write_risk_day(const std::filesystem::path& db_path, const std::string& day,
                        const RiskLimits& in_force, const RiskLimits& asked);

// Whether the account's loss limit was reached on `day`.
Result<bool> loss_latched(const std::filesystem::path& db_path, const std::string& day,
                          const std::string& account);
Status<> latch_loss(const std::filesystem::path& db_path, const std::string& day,
                    const std::string& account, std::int64_t at_ms);

} // namespace brisklot
