// JSON reading and writing: whatever parse_json accepts must write back to text that reads as
// the same value, and any bytes written as a string must read back as JSON.
#include "util/json.hpp"

#include "fuzz.hpp"

#include <cmath>

using namespace brisklot;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);

    // Any bytes as a string value: invalid UTF-8 is replaced, the text stays JSON.
    std::string written;
    JsonWriter writer(written);
    writer.begin_array();
    writer.value(text);
    writer.end_array();
    FUZZ_CHECK(parse_json(written));

    auto parsed = parse_json(text);
    if (!parsed)
        return 0;
    const Json& value = parsed.value();

    auto again = parse_json(value.dump());
    FUZZ_CHECK(again);
    FUZZ_CHECK(again.value() == value);

    std::string copied;
    JsonWriter copy(copied);
    copy.value(value);
    auto copy_read = parse_json(copied);
    FUZZ_CHECK(copy_read);
    FUZZ_CHECK(copy_read.value() == value);

    auto visit = [](const Json& item) {
        (void)lenient_text(item);
        (void)value_text(item);
        if (auto number = lenient_number(item); number && std::isfinite(*number)) {
            auto back = parse_json(format_double(*number));
            FUZZ_CHECK(back && back.value().is_number());
            FUZZ_CHECK(back.value().get<double>() == *number);
        }
    };
    visit(value);
    if (value.is_structured())
        for (const auto& item : value)
            visit(item);
    return 0;
}
