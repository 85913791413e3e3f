// Every record reader on any JSON value: a reader either refuses it with a reason or gives
// records whose written JSON reads again.
#include "trading/records.hpp"

#include "dxtrade/push_wire.hpp"
#include "dxtrade/records_wire.hpp"
#include "dxtrade/rest_wire.hpp"
#include "fuzz.hpp"
#include "util/json.hpp"

using namespace brisklot;

namespace {

// Checks only that the list's text parses, not that it reads back as equal records.
template <class T>
void check_written(const std::vector<T>& list) {
    std::string text;
    JsonWriter out(text);
    write_list(out, list);
    FUZZ_CHECK(parse_json(text));
}

// A refusal passes as long as its error text is not empty, since most inputs don't have the shape
// a given reader wants.
template <class T>
void check_one(const Result<T>& read) {
    if (read)
        FUZZ_CHECK(parse_json(to_json_text(read.value())));
    else
        FUZZ_CHECK(!read.error().empty());
}

template <class T>
void check_list(const Result<std::vector<T>>& read) {
    if (read)
        check_written(read.value());
    else
        FUZZ_CHECK(!read.error().empty());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input that is not JSON never reaches the readers, so it ends the run without a check.
    auto parsed = parse_json(fuzz::as_text(data, size));
    if (!parsed)
        return 0;
    const Json& value = parsed.value();

    // One value goes to every reader, so each also meets shapes meant for the others.
    check_one(read_order(value));
    check_list(read_orders(value));
    check_one(read_position(value));
    check_list(read_positions(value));
    check_one(read_instrument(value));
    check_list(read_instruments(value));
    check_one(read_account_metrics(value));

    // These accounts are converted to the plain Account first, because that is the list written
    // out here. A refusal is accepted without looking at its reason.
    if (auto accounts = dxtrade::read_dxtrade_accounts(value)) {
        std::vector<Account> plain;
        for (const auto& account : accounts.value())
            plain.push_back(dxtrade::to_account(account));
        check_written(plain);
    }
    (void)dxtrade::read_suggest_response(value);
    (void)dxtrade::login_successful(value);
    (void)dxtrade::pretty_json(value);

    // The decoded updates have no expected value to compare with; formatting each one just
    // exercises that code on whatever was decoded.
    if (auto envelope = dxtrade::read_envelope(value)) {
        for (const auto& update : dxtrade::decode_message(envelope.value()))
            (void)debug_form(update);
    }
    return 0;
}
