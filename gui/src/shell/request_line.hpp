// The headless bridge's line format without I/O: one request line read into its id, command and
// arguments, and one reply line written. The bridge and its fuzz target share these.
#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace brisklot {

struct HeadlessRequest {
    std::string id_json; // the request's id as JSON text, echoed in the reply
    std::string cmd;
    Json args; // null when absent
};

// Why a line is refused, and the id its reply carries ("null" when none was readable).
struct RequestRejection {
    std::string id_json;
    std::string text;
};

// Nothing for a blank line (spaces, tabs, a trailing CR).
Result<std::optional<HeadlessRequest>, RequestRejection> read_request_line(std::string_view line);

// {"id":…,"ok":true,"result":…} for a result (JSON text), {"id":…,"ok":false,"error":"…"} for an
// error text.
std::string reply_line(const std::string& id_json, const Result<std::string, std::string>& reply);

} // namespace brisklot
