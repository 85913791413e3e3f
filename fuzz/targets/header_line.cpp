// Response head lines as libcurl hands them over: a field always has a token name and a trimmed
// value, and nothing else is taken as a field.
#include "fuzz.hpp"
#include "net/headers.hpp"

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view line = fuzz::as_text(data, size);
    net::HeaderLine read = net::read_header_line(line);
    if (read.kind != net::HeaderLine::Kind::Field)
        return 0;
    FUZZ_CHECK(net::is_header_name(read.name));
    FUZZ_CHECK(net::is_clean_header_value(read.value));
    FUZZ_CHECK(line.substr(0, read.name.size()) == read.name && line[read.name.size()] == ':');
    if (!read.value.empty()) {
        for (char edge : {read.value.front(), read.value.back()})
            FUZZ_CHECK(edge != ' ' && edge != '\t' && edge != '\r' && edge != '\n');
    }
    return 0;
}
