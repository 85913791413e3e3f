// Reading fields from broker JSON (the error texts of every reading mode), writing records
// toward the window and the journal by their field tables, and the small shared rules: time
// text and borrow status.
#include "records.hpp"

#include <charconv>
#include <limits>

namespace brisklot {

namespace {

// Counted in bytes of the raw UTF-8 text before JSON escaping, so the quoted form in an error can
// be longer than 64 characters.
constexpr std::size_t kQuotedTextLimit = 64;

// How a wrong value is named in an error text: `string "100"`, `integer 5`, `map`, ...
std::string describe(const Json& value) {
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    // Kept apart from the signed case so that a value above the int64 maximum prints as itself and
    // not as a negative number.
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + format_double(value.get<double>()) + "`";
    case Json::value_t::string: {
        // Broker strings can be huge; an error text quotes only their start.
        const auto& text = value.get_ref<const std::string&>();
        std::string out;
        JsonWriter writer(out);
        if (text.size() > kQuotedTextLimit) {
            // text[cut] is the first byte left out. While it is a UTF-8 continuation byte
            // (10xxxxxx) the cut would split a character, so it moves back to that character's
            // start. With a three-byte character at bytes 63 to 65, the cut goes from 64 to 63 and
            // the whole character is dropped.
            std::size_t cut = kQuotedTextLimit;
            while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
                --cut;
            writer.value(std::string_view(text).substr(0, cut));
            // The writer has already put the closing quote last, so the dots go in just before it
            // and stay inside the quotes.
            out.insert(out.size() - 1, "...");
        } else {
            writer.value(text);
        }
        return "string " + out;
    }
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    // Reached only by the JSON library's remaining types, such as binary and discarded values.
    default:
        return "unexpected value";
    }
}

// An empty key leaves out the "at key" part, which suits an error about a whole value. With a key
// the text reads: invalid type: boolean `true`, expected a string at key `symbol`.
std::string invalid_type(const Json& value, std::string_view expected, std::string_view key) {
    std::string text = "invalid type: " + describe(value) + ", expected ";
    text.append(expected);
    if (!key.empty()) {
        text.append(" at key `");
        text.append(key);
        text.push_back('`');
    }
    return text;
}

// For a value of the right type that does not fit the range, such as 2147483648 where an i32 is
// expected.
std::string invalid_value(const Json& value, std::string_view expected, std::string_view key) {
    std::string text = "invalid value: " + describe(value) + ", expected ";
    text.append(expected);
    text.append(" at key `");
    text.append(key);
    text.push_back('`');
    return text;
}

// Writing one value by its type; records by their tables. Texts, numbers, flags and JSON
// values go as the JSON writer writes them.
template <class T>
void write_value(JsonWriter& out, const T& value);
// The overloads are declared before the template bodies because they live in an unnamed namespace,
// where argument-dependent lookup does not find them. A body sees only what is declared above it:
// without these lines the optional overload would not see the vector one and would send a list to
// the plain version.
void write_value(JsonWriter& out, ShortLocateStatus status);
void write_value(JsonWriter& out, const AdditionalFields& fields);
template <class T>
void write_value(JsonWriter& out, const std::optional<T>& value);
template <class T>
void write_value(JsonWriter& out, const std::vector<T>& list);
// The HasFieldTable constraint makes this overload win over the unconstrained one for records;
// otherwise the two would be ambiguous.
template <HasFieldTable Record>
void write_value(JsonWriter& out, const Record& record);

template <class T>
void write_value(JsonWriter& out, const T& value) {
    out.value(value);
}

void write_value(JsonWriter& out, ShortLocateStatus status) {
    out.value(short_locate_status_text(status));
}

// The map iterates in name order, so the keys come out sorted whatever order the broker sent them
// in.
void write_value(JsonWriter& out, const AdditionalFields& fields) {
    out.begin_object();
    for (const auto& [name, text] : fields)
        out.field(name, text);
    out.end_object();
}

// The inner value goes through overload choice again, so an order's legs pass from here to the
// vector overload and then to the record overload. The key is already written by then, which is
// why an absent value must still write null.
template <class T>
void write_value(JsonWriter& out, const std::optional<T>& value) {
    if (value)
        write_value(out, *value);
    else
        out.null();
}

template <class T>
void write_value(JsonWriter& out, const std::vector<T>& list) {
    // An empty list gives [], which stays distinct from the null of an absent one.
    out.begin_array();
    for (const auto& item : list)
        write_value(out, item);
    out.end_array();
}

template <HasFieldTable Record>
void write_value(JsonWriter& out, const Record& record) {
    out.begin_object();
    for_each_field<Record>([&](const auto& field) {
        // The mode is part of each row's type, so read-only rows are dropped at compile time and
        // neither their key nor their value is written.
        if constexpr (std::remove_cvref_t<decltype(field)>::mode != FieldMode::ReadOnly) {
            out.key(field.key);
            write_value(out, record.*field.member);
        }
    });
    out.end_object();
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days, on 64-bit
// integers so that every input is safe).
void civil_from_days(std::int64_t z, std::int64_t& year, unsigned& month, unsigned& day) {
    // Moves the origin to 0000-03-01. Years counted from March have the leap day as their last
    // day, so month lengths no longer depend on leap years. Day 0 becomes 719468 and ends as
    // 1970-01-01 in the steps below.
    z += 719468;
    // An era is 400 years, always 146097 days. Taking 146096 off a negative z turns truncating
    // division into floor division: z = -1 gives era -1, so the day of era stays within 0 to
    // 146096. For 719468 the era is 4 and the day of era 135080.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days passed so far so that dividing by 365 gives the year of the era, 0
    // to 399. For 135080: (135080 - 92 + 3 - 0) / 365 = 369, and the next line gives day 306 of
    // that year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0, and each run of five from there has 153 days. Day 306 gives
    // (1530 + 2) / 153 = 10, which is January, and the next line gives day 306 - 306 + 1 = 1.
    const unsigned mp = (5 * doy + 2) / 153;
    day = doy - (153 * mp + 2) / 5 + 1;
    month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so they add one: 369 + 4 * 400 +
    // 1 = 1970.
    year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2 ? 1 : 0);
}

// The value must be below 100; a larger one would give a first character that is not a digit.
void append_two(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

} // namespace

// ---- Reading ----

FieldReader::FieldReader(const Json& value, std::string_view record_name) {
    // The object is held by pointer, not copied, so the JSON value must outlive the reader. If the
    // value is not an object only the error is set; member() and required() test ok() before they
    // touch m_object.
    if (value.is_object())
        m_object = &value.get_ref<const Json::object_t&>();
    else
        m_error = invalid_type(value, std::string("struct ").append(record_name), {});
}

// Only the first error is kept, so the reported text names the earliest field that failed.
void FieldReader::fail(std::string error) {
    if (ok())
        m_error = std::move(error);
}

std::string FieldReader::not_a_list(const Json& value) {
    return invalid_type(value, "a sequence", {});
}

// Null counts as absent. Once an error is set each lookup also returns nullptr, so later fields
// are skipped and their targets stay as they were.
const Json* FieldReader::member(std::string_view key) const {
    if (!ok())
        return nullptr;
    auto it = m_object->find(key);
    if (it == m_object->end() || it->second.is_null())
        return nullptr;
    return &it->second;
}

// The strict readers leave the target untouched when the key is absent, null or of the wrong type;
// only the last of these is an error.
void FieldReader::strict(std::string_view key, std::optional<std::string>& out) {
    if (const Json* v = member(key)) {
        if (v->is_string())
            out = v->get_ref<const std::string&>();
        else
            fail(invalid_type(*v, "a string", key));
    }
}

// Strict here means that a failed conversion is an error. The conversion itself is the same one
// the lenient reader uses.
void FieldReader::strict(std::string_view key, std::optional<double>& out) {
    if (const Json* v = member(key)) {
        if (auto number = brisklot::lenient_number(*v))
            out = number;
        else
            fail(invalid_type(*v, "f64", key));
    }
}

namespace {

// An integer that fits `Int` into `out`; otherwise the error text.
template <class Int>
std::string read_integer(const Json& v, std::string_view key, std::optional<Int>& out) {
    const char* expected = sizeof(Int) == 4 ? "i32" : "i64";
    // A float is refused even when whole: 5.0 is an invalid type, not 5.
    if (!v.is_number_integer())
        return invalid_type(v, expected, key);
    // Non-negative integers arrive as unsigned, negative ones as signed.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // The maximum is widened to unsigned 64 bits, so the comparison is made without a sign
        // change and happens before the narrowing cast.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            return invalid_value(v, expected, key);
        out = static_cast<Int>(n);
    } else {
        auto n = v.get<std::int64_t>();
        if (n < std::numeric_limits<Int>::min() || n > std::numeric_limits<Int>::max())
            return invalid_value(v, expected, key);
        out = static_cast<Int>(n);
    }
    // Empty text means success; the callers below test for it.
    return {};
}

} // namespace

void FieldReader::strict(std::string_view key, std::optional<std::int32_t>& out) {
    if (const Json* v = member(key))
        if (auto error = read_integer(*v, key, out); !error.empty())
            fail(std::move(error));
}

void FieldReader::strict(std::string_view key, std::optional<std::int64_t>& out) {
    if (const Json* v = member(key))
        if (auto error = read_integer(*v, key, out); !error.empty())
            fail(std::move(error));
}

void FieldReader::strict(std::string_view key, std::optional<bool>& out) {
    if (const Json* v = member(key)) {
        if (v->is_boolean())
            out = v->get<bool>();
        else
            fail(invalid_type(*v, "a boolean", key));
    }
}

// Takes a value of any JSON type as a copy. Null still reads as absent, unlike in required().
void FieldReader::strict(std::string_view key, std::optional<Json>& out) {
    if (const Json* v = member(key))
        out = *v;
}

void FieldReader::strict(std::string_view key, std::optional<std::vector<std::string>>& out) {
    const Json* v = member(key);
    if (!v)
        return;
    if (!v->is_array()) {
        fail(invalid_type(*v, "a sequence", key));
        return;
    }
    // Filled aside and moved over only after every element has passed, so a failed read leaves the
    // target unchanged. A null element is an error too, and the error names the list's key, not
    // the position.
    std::vector<std::string> list;
    list.reserve(v->size());
    for (const auto& element : *v) {
        if (!element.is_string()) {
            fail(invalid_type(element, "a string", key));
            return;
        }
        list.push_back(element.get_ref<const std::string&>());
    }
    out = std::move(list);
}

void FieldReader::strict(std::string_view key,
                         std::optional<std::map<std::string, std::string>>& out) {
    const Json* v = member(key);
    if (!v)
        return;
    if (!v->is_object()) {
        fail(invalid_type(*v, "a map", key));
        return;
    }
    std::map<std::string, std::string> map;
    for (const auto& [name, element] : v->get_ref<const Json::object_t&>()) {
        // A wrong value is reported by its path, such as additionalFields.NAME, since the outer
        // key alone would not tell which entry failed.
        if (!element.is_string()) {
            fail(invalid_type(element, "a string", std::string(key) + "." + name));
            return;
        }
        map.emplace(name, element.get_ref<const std::string&>());
    }
    out = std::move(map);
}

void FieldReader::lenient(std::string_view key, std::optional<std::string>& out) {
    if (const Json* v = member(key))
        out = brisklot::lenient_text(*v);
}

// No error is raised: a present value that does not convert sets the target to none and the record
// stays readable.
void FieldReader::lenient(std::string_view key, std::optional<double>& out) {
    if (const Json* v = member(key))
        out = brisklot::lenient_number(*v);
}

void FieldReader::required(std::string_view key, Json& out) {
    if (!ok())
        return;
    // Looks the key up directly because member() would hide a null, and here only a missing key is
    // an error.
    auto it = m_object->find(key);
    if (it == m_object->end())
        fail("missing field `" + std::string(key) + "`");
    else
        out = it->second; // null included: it is present
}

Result<Order> read_order(const Json& value) {
    return read_record<Order>(value);
}

Result<std::vector<Order>> read_orders(const Json& value) {
    return read_record_list<Order>(value);
}

Result<Position> read_position(const Json& value) {
    return read_record<Position>(value);
}

Result<std::vector<Position>> read_positions(const Json& value) {
    return read_record_list<Position>(value);
}

Result<Instrument> read_instrument(const Json& value) {
    return read_record<Instrument>(value);
}

Result<std::vector<Instrument>> read_instruments(const Json& value) {
    return read_record_list<Instrument>(value);
}

Result<AccountMetrics> read_account_metrics(const Json& value) {
    return read_record<AccountMetrics>(value);
}

// ---- Writing ----

void write_json(JsonWriter& out, const OrderLeg& leg) {
    // The write_value templates are private to this file, so each record type needs its own
    // overload here. write_list and to_json_text in the header depend on these overloads.
    write_value(out, leg);
}
void write_json(JsonWriter& out, const Order& order) {
    write_value(out, order);
}
void write_json(JsonWriter& out, const PositionKey& key) {
    write_value(out, key);
}
void write_json(JsonWriter& out, const Position& position) {
    write_value(out, position);
}
void write_json(JsonWriter& out, const Instrument& instrument) {
    write_value(out, instrument);
}
void write_json(JsonWriter& out, const PriceQuote& quote) {
    write_value(out, quote);
}
void write_json(JsonWriter& out, const AccountMetrics& metrics) {
    write_value(out, metrics);
}
void write_json(JsonWriter& out, const Account& account) {
    write_value(out, account);
}
void write_json(JsonWriter& out, const ShortLocateQuote& quote) {
    write_value(out, quote);
}
void write_json(JsonWriter& out, const ShortLocateRequest& request) {
    write_value(out, request);
}
void write_json(JsonWriter& out, const SymbolInfo& info) {
    write_value(out, info);
}

// The form used in JSON. The switch has no default, so a compiler can warn about a status left
// out; the return after it covers values outside the enumerators.
const char* short_locate_status_text(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending:
        return "PENDING";
    case ShortLocateStatus::Quoted:
        return "QUOTED";
    case ShortLocateStatus::Accepted:
        return "ACCEPTED";
    case ShortLocateStatus::Declined:
        return "DECLINED";
    case ShortLocateStatus::Expired:
        return "EXPIRED";
    case ShortLocateStatus::Failed:
        return "FAILED";
    }
    return "FAILED";
}

// A new status needs a case both here and in the function above, or it will come out as failed.
const char* short_locate_status_name(ShortLocateStatus status) {
    switch (status) {
    case ShortLocateStatus::Pending:
        return "Pending";
    case ShortLocateStatus::Quoted:
        return "Quoted";
    case ShortLocateStatus::Accepted:
        return "Accepted";
    case ShortLocateStatus::Declined:
        return "Declined";
    case ShortLocateStatus::Expired:
        return "Expired";
    case ShortLocateStatus::Failed:
        return "Failed";
    }
    return "Failed";
}

std::string format_time_millis(std::int64_t millis) {
    // Floor division: -1 ms is the last second of 1969, not 1970-01-01T00:00:00.
    std::int64_t seconds = millis / 1000;
    // The quotient is truncated toward zero and the remainder takes the sign of the dividend, so a
    // negative remainder means one second too many: -1500 ms gives -1 and then -2.
    if (millis % 1000 < 0)
        --seconds;
    std::int64_t days = seconds / 86400;
    std::int64_t second_of_day = seconds % 86400;
    // The same flooring for days: -2 seconds becomes day -1 and second 86398, which is
    // 1969-12-31T23:59:58Z.
    if (second_of_day < 0) {
        --days;
        second_of_day += 86400;
    }
    // The calendar covers the years -262144 to 262143 (the range of the common date-time
    // libraries); instants outside it have no text.
    constexpr std::int64_t kMinDays = -96465658; // -262144-01-01
    constexpr std::int64_t kMaxDays = 95026601;  // 262143-12-31
    if (days < kMinDays || days > kMaxDays)
        return {};
    std::int64_t year;
    unsigned month, day;
    civil_from_days(days, year, month, day);

    std::string text;
    // The usual text has 20 characters and the longest, with a signed six-digit year, has 23.
    text.reserve(24);
    if (year >= 0 && year <= 9999) {
        // Two halves keep the leading zeros: year 7 gives 00 and 07.
        append_two(text, static_cast<unsigned>(year / 100));
        append_two(text, static_cast<unsigned>(year % 100));
    } else {
        // Years beyond four digits carry their sign (ISO 8601 expanded form).
        text.push_back(year < 0 ? '-' : '+');
        std::string digits = std::to_string(year < 0 ? -year : year);
        // Pads after the sign, so year -5 becomes -0005.
        if (digits.size() < 4)
            text.append(4 - digits.size(), '0');
        text.append(digits);
    }
    text.push_back('-');
    append_two(text, month);
    text.push_back('-');
    append_two(text, day);
    text.push_back('T');
    // Between 0 and 86399 after the flooring above, so the cast loses nothing. For 86398 the parts
    // are 23, 59 and 58.
    const auto sod = static_cast<unsigned>(second_of_day);
    append_two(text, sod / 3600);
    text.push_back(':');
    append_two(text, sod / 60 % 60);
    text.push_back(':');
    append_two(text, sod % 60);
    text.push_back('Z');
    return text;
}

OptText borrow_status_of(const std::optional<AdditionalFields>& fields) {
    if (!fields)
        return std::nullopt;
    static constexpr std::string_view kName = "EASY_TO_BORROW";
    for (const auto& [name, value] : *fields) {
        // Matches when the name merely contains the text, so a prefix or suffix is allowed. The
        // first match in name order decides.
        if (name.find(kName) == std::string::npos)
            continue;
        // Only the exact text "true" gives ETB; another value, an empty one included, gives HTB.
        // No matching field at all gives none.
        return std::string(value == "true" ? "ETB" : "HTB");
    }
    return std::nullopt;
}

std::string position_symbol(const Position& p) {
    // An empty symbol counts as missing. The position code is returned as it is, without that
    // test.
    if (p.symbol && !p.symbol->empty())
        return *p.symbol;
    if (p.position_key && p.position_key->position_code)
        return *p.position_key->position_code;
    return {};
}

} // namespace brisklot
