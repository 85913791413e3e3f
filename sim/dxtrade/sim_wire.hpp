// Small text helpers of the simulated DXtrade platform: query and cookie parsing, Atmosphere
// framing with message-size tracking, UUIDs and the time text the platform writes.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace brisklot::sim {

// Ordered so that the bodies the simulator writes read in a natural order.
using SimJson = nlohmann::ordered_json;

// Decodes %XX escapes and "+" (form encoding) in a query component. A malformed escape is kept
// as it stands rather than failing the request.
std::string url_decode(std::string_view text);

// Splits "a=1&b=2" into decoded pairs; a later key replaces an earlier one.
std::map<std::string, std::string> parse_query(std::string_view query);

// Splits a Cookie header value ("a=1; b=2") into pairs; pieces without "=" are skipped.
std::map<std::string, std::string> parse_cookies(std::string_view header);

// One text frame of the push channel: every message preceded by its byte length and a bar,
// the pieces joined by bars ("12|{...}|40|{...}").
std::string atmosphere_frame(const std::vector<std::string>& messages);

// A push message envelope: {"type":..,"accountId":..,"body":..} written compactly.
std::string envelope(std::string_view type, const SimJson& account_id, const SimJson& body);

// A version-4 UUID in lower-case hyphenated form, drawn from the simulator's seeded generator.
std::string make_uuid(std::mt19937_64& rng);

// "%Y-%m-%dT%H:%M:%SZ" in UTC of an epoch-milliseconds instant.
std::string iso_time(std::int64_t epoch_ms);

// Milliseconds since the Unix epoch, now.
std::int64_t now_ms();

// Compact JSON text that never throws on invalid UTF-8 (it is replaced).
std::string dump(const SimJson& value);

} // namespace brisklot::sim
