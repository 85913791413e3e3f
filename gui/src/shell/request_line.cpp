// Reading the headless bridge's request lines and writing its reply lines.
#include "request_line.hpp"

#include <fmt/format.h>

namespace brisklot {

// Checks run from the outside in: blank line, JSON syntax, object, id, cmd. A refusal carries the
// id "null" until the id has been read, and the request's own id after that, so a caller can match
// a bad cmd to its request.
Result<std::optional<HeadlessRequest>, RequestRejection> read_request_line(std::string_view line) {
    auto reject = [](std::string id_json, std::string text) {
        return Err(RequestRejection{std::move(id_json), std::move(text)});
    };
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    // A blank line is a success holding no request, so it gets no rejection.
    if (line.find_first_not_of(" \t") == std::string_view::npos)
        return std::optional<HeadlessRequest>();
    auto parsed = parse_json(line);
    if (!parsed)
        return reject("null", fmt::format("invalid request: not JSON: {}", parsed.error()));
    const Json& request = parsed.value();
    if (!request.is_object())
        return reject("null", "invalid request: expected a JSON object");
    auto id = request.find("id");
    if (id == request.end() || !(id->is_number() || id->is_string()))
        return reject("null", "invalid request: `id` must be a number or a string");
    HeadlessRequest out;
    // Numbers and strings keep their JSON form: 7 gives 7, and "a" keeps its quotes, ready for
    // reply_line to splice in.
    out.id_json = id->dump(-1, ' ', false, Json::error_handler_t::replace);
    auto cmd = request.find("cmd");
    if (cmd == request.end() || !cmd->is_string())
        return reject(out.id_json, "invalid request: `cmd` must be a string");
    out.cmd = cmd->get<std::string>();
    // Args of any JSON type are accepted here.
    if (auto args = request.find("args"); args != request.end())
        out.args = *args;
    return std::optional<HeadlessRequest>(std::move(out));
}

// Both id_json and a successful result are spliced in unescaped, so each must already be valid
// JSON text without line breaks. Only the error is plain text; dump quotes it and replaces invalid
// UTF-8 instead of throwing.
std::string reply_line(const std::string& id_json, const Result<std::string, std::string>& reply) {
    std::string line = "{\"id\":" + id_json;
    if (reply) {
        line.append(",\"ok\":true,\"result\":").append(reply.value()).append("}");
    } else {
        line.append(",\"ok\":false,\"error\":")
            .append(Json(reply.error()).dump(-1, ' ', false, Json::error_handler_t::replace))
            .append("}");
    }
    return line;
}

} // namespace brisklot
