// The headless bridge's request lines: a line is a request, a blank, or a refusal whose reply
// line is JSON carrying the request's id.
#include "shell/request_line.hpp"

#include "fuzz.hpp"

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto read = read_request_line(fuzz::as_text(data, size));
    std::string line;
    if (!read) {
        line = reply_line(read.error().id_json, Err(read.error().text));
    } else if (read.value()) {
        const HeadlessRequest& request = *read.value();
        auto id = parse_json(request.id_json);
        FUZZ_CHECK(id && (id.value().is_number() || id.value().is_string()));
        line = reply_line(request.id_json, Err(std::string("refused")));
    } else {
        return 0;
    }
    auto reply = parse_json(line);
    FUZZ_CHECK(reply && reply.value().is_object() && reply.value().contains("id"));
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    return 0;
}
