// HTTP header lists as the transports send them and the connectors build them, the User-Agent
// every request presents, and the checks a header passes before it goes out.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklot::net {

// A current desktop Chrome: the web platforms serve their browser pages to it.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/133.0.0.0 Safari/537.36";

using Header = std::pair<std::string, std::string>;
// Sent in this order; names may repeat.
using Headers = std::vector<Header>;

// ASCII case-insensitive equality, as header names and tokens compare.
bool iequals(std::string_view a, std::string_view b);

// A header name: one or more token characters.
bool is_header_name(std::string_view name);

// A header value without CR, LF or NUL, so it can never smuggle a second header or request.
bool is_clean_header_value(std::string_view value);

// One line of a response head as the transport hands it over (line ending included).
struct HeaderLine {
    enum class Kind {
        Status, // "HTTP/…": a new response begins (after a redirect or an interim 1xx)
        Field,  // "Name: value"
        Other,  // the blank line ending the head, or a malformed line (ignored): a name that is
                // no token, a value with a line break or NUL inside
    };
    Kind kind = Kind::Other;
    std::string_view name;  // a header name (token characters)
    std::string_view value; // without surrounding spaces, tabs, CR and LF
};
HeaderLine read_header_line(std::string_view line);

} // namespace brisklot::net
