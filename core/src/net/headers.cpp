// The header checks shared by the HTTP client and the WebSocket upgrade.
#include "headers.hpp"

#include <algorithm>

namespace brisklot::net {

namespace {

char ascii_lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool is_token_char(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

bool is_header_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_token_char);
}

bool is_clean_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(),
                        [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

HeaderLine read_header_line(std::string_view line) {
    if (line.starts_with("HTTP/"))
        return {HeaderLine::Kind::Status, {}, {}};
    auto colon = line.find(':');
    if (colon == std::string_view::npos)
        return {};
    // A name with spaces or other non-token bytes (or an obsolete folded line) is no field.
    std::string_view name = line.substr(0, colon);
    if (!is_header_name(name))
        return {};
    // A line break or NUL inside the value is no field either: kept, a set-cookie value would
    // poison every later request's Cookie header.
    std::string_view value = trim(line.substr(colon + 1));
    if (!is_clean_header_value(value))
        return {};
    return {HeaderLine::Kind::Field, name, value};
}

} // namespace brisklot::net
