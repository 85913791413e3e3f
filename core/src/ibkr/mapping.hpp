// From TWS data to the shared records, contracts' labels, and the two account-data fetches that
// use the TWS client directly (all open orders, account summary).
#pragma once

#include "trading/broker.hpp"
#include "trading/records.hpp"
#include "tws/client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::ibkr {

class ContractMemory;

// The 30 tags fetch_account_summary asks for, comma-joined.
extern const char* const kAccountSummaryTags;

// "Submitted" -> "WORKING", ...; unknown words pass through.
std::string map_order_status(std::string_view tws_status);
// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP", "STP LMT" -> "STOP_LIMIT"; others pass.
std::string map_order_type(std::string_view tws_order_type);
// "STK" -> "Stock", ...; any other code X -> Other("X").
std::string security_type_name(std::string_view code);

// The name a contract goes by in the state: its positions, orders, quotes and instrument. A
// stock (secType STK, or none given) keeps its plain symbol. Any other contract is named by what
// tells it apart from its underlying, in one short readable line:
//   - with a strike or a right (OPT, FOP, WAR): "{symbol} {dd Mon yy} {strike} {C|P}", as
//     "AAPL 16 Jan 26 200 C"; the strike without trailing zeros ("12.5"), the day left out
//     when the expiry names only a month;
//   - otherwise with an expiry (FUT): "{symbol} {Mon yy}", as "ES Mar 26": a future is known by
//     its contract month, so its last trading day is left out;
//   - otherwise (CASH, CFD, IND, BOND, ...): the local symbol where it says more than the symbol
//     ("EUR.USD"), else "{symbol} {secType}".
// An expiry that is not "yyyymm" or "yyyymmdd" (a time may follow a space) is written as given.
std::string contract_label(const tws::Contract& contract);
// Whether the contract is a stock, named by its plain symbol.
bool is_stock(const tws::Contract& contract);
// The contract's multiplier as a number: 1 when it has none.
double contract_multiplier(const tws::Contract& contract);
// The instrument the state keeps for a contract that is not a stock: its label as the symbol,
// its multiplier, its kind of security and a description.
Instrument contract_instrument(const tws::Contract& contract);

// The order's instrument is its contract's label.
Order map_open_order(const tws::OpenOrder& open_order, const tws::OrderStatus* status);
// Named by the contract's label; `cost_basis` is the average price in quote units (IBKR's
// average cost holds the multiplier), `cost` the whole position's |quantity| x average cost.
Position map_position(const tws::PositionData& position);
// Entries of `account` whose value reads as a number; none when no such entry.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummary>& entries,
                                                   const std::string& account);
SymbolSuggestion map_suggestion(const tws::ContractDescription& description);
Instrument map_instrument(const tws::ContractDetails& details);

// The account's open positions (quantity not zero) among every account's.
std::vector<Position> account_positions(const std::vector<tws::PositionData>& positions,
                                        const std::string& account);
// Every open order of the login, telling a failed request (none, after its line) from an empty
// answer. The contracts of the orders are learned into `contracts`, when given.
std::optional<std::vector<Order>> try_fetch_open_orders(tws::Client& client,
                                                        ContractMemory* contracts = nullptr);
// The account's figures; none when the request fails or gives none.
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account);

} // namespace brisklot::ibkr
