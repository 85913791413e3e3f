// From TWS data to the shared records, and the three account-data fetches that use the TWS
// client directly (positions, all open orders, account summary). Fetches never fail: a failed
// request gives an empty list or no metrics.
#pragma once

#include "trading/broker.hpp"
#include "trading/records.hpp"
#include "tws/client.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::ibkr {

// The 30 tags fetch_account_summary asks for, comma-joined.
extern const char* const kAccountSummaryTags;

// "Submitted" -> "WORKING", ...; unknown words pass through.
std::string map_order_status(std::string_view tws_status);
// "MKT" -> "MARKET", "LMT" -> "LIMIT", "STP" -> "STOP", "STP LMT" -> "STOP_LIMIT"; others pass.
std::string map_order_type(std::string_view tws_order_type);
// "STK" -> "Stock", ...; any other code X -> Other("X").
std::string security_type_name(std::string_view code);

Order map_open_order(const tws::OpenOrder& open_order, const tws::OrderStatus* status);
Position map_position(const tws::PositionData& position);
// Entries of `account` whose value reads as a number; none when no such entry.
std::optional<AccountMetrics> metrics_from_summary(const std::vector<tws::AccountSummary>& entries,
                                                   const std::string& account);
SymbolSuggestion map_suggestion(const tws::ContractDescription& description);
Instrument map_instrument(const tws::ContractDetails& details);

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account);
std::vector<Order> fetch_open_orders(tws::Client& client);
// The same fetches, telling a failed request (none, after its line) from an empty answer.
std::optional<std::vector<Position>> try_fetch_positions(tws::Client& client,
                                                         const std::string& account);
std::optional<std::vector<Order>> try_fetch_open_orders(tws::Client& client);
std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account);

} // namespace brisklot::ibkr
