// A record's field table: for each field its member, its name in debug forms, its JSON key and
// its reading mode, in declaration order. The one table drives the record's reader, its JSON
// writer and its debug form, so a new field is one member plus one row.
//
// A record declares its name as `static constexpr std::string_view kName` (used in debug forms
// and reading errors) and its table as `static constexpr auto fields()` returning a std::tuple
// of field(...), lenient(...), read_only(...) or required(...) rows. The reader is here because
// connectors read their own wire records with it.
#pragma once

#include "util/json.hpp"
#include "util/result.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace brisklot {

// How a field is read from broker JSON. A missing key or null leaves it absent, except where
// the field is required.
enum class FieldMode {
    Strict,   // a value of another type makes the record unreadable
    Lenient,  // any value is taken as lenient text or a lenient number; never an error
    ReadOnly, // read as Strict, never written toward the page
    Required, // the key must be present; its value, null included, is taken as it is
};

template <class Record, class T, FieldMode Mode>
struct Field {
    using Type = T;
    static constexpr FieldMode mode = Mode;
    T Record::*member;
    std::string_view name; // the member's name, for debug forms
    std::string_view key;  // the JSON key
};

// Makes the rows of a table: field(&R::member, "member", "jsonKey"), lenient(...), ...
template <FieldMode Mode>
struct FieldRow {
    template <class Record, class T>
    constexpr Field<Record, T, Mode> operator()(T Record::*member, std::string_view name,
                                                std::string_view key) const {
        return {member, name, key};
    }
};

inline constexpr FieldRow<FieldMode::Strict> field;
inline constexpr FieldRow<FieldMode::Lenient> lenient;
inline constexpr FieldRow<FieldMode::ReadOnly> read_only;
inline constexpr FieldRow<FieldMode::Required> required;

template <class T>
concept HasFieldTable = requires {
    T::kName;
    T::fields();
};

// The table as one constant, so that walking it costs nothing at run time.
template <HasFieldTable Record>
inline constexpr auto kFieldsOf = Record::fields();

// The size the record would have if its members were exactly the table's rows, in order. A
// member left out of the table makes it smaller than the record (unless it would sit in padding).
template <HasFieldTable Record>
constexpr std::size_t size_by_table() {
    std::size_t size = 0;
    auto place = [&size](std::size_t member_size, std::size_t align) {
        size = (size + align - 1) / align * align + member_size;
    };
    std::apply(
        [&](const auto&... fields) {
            (place(sizeof(typename std::remove_cvref_t<decltype(fields)>::Type),
                   alignof(typename std::remove_cvref_t<decltype(fields)>::Type)),
             ...);
        },
        kFieldsOf<Record>);
    place(0, alignof(Record));
    return size;
}

// Calls `visit(field)` for every field of the record's table, in order.
template <HasFieldTable Record, class Visit>
void for_each_field(Visit&& visit) {
    static_assert(size_by_table<Record>() == sizeof(Record),
                  "every member of the record needs its row in the record's fields()");
    std::apply([&](const auto&... fields) { (visit(fields), ...); }, kFieldsOf<Record>);
}

template <HasFieldTable Record>
Result<Record> read_record(const Json& value);
template <HasFieldTable Record>
Result<std::vector<Record>> read_record_list(const Json& value);

// Reads the members of one JSON object into record fields. The first failure is kept and every
// later read does nothing, so a record is read field by field and checked once. The error texts
// name the wrong value, what was expected and the key.
class FieldReader {
public:
    FieldReader(const Json& value, std::string_view record_name);

    bool ok() const { return m_error.empty(); }
    std::string take_error() { return std::move(m_error); }
    void fail(std::string error);

    template <class F, class T>
    void read(const F& field, T& out) {
        if constexpr (F::mode == FieldMode::Lenient)
            lenient(field.key, out);
        else if constexpr (F::mode == FieldMode::Required)
            required(field.key, out);
        else
            strict(field.key, out);
    }

    // "invalid type: <value>, expected a sequence", for a list that is not one.
    static std::string not_a_list(const Json& value);

private:
    // The member's value, or nullptr when absent or JSON null (both give an absent field).
    const Json* member(std::string_view key) const;

    void strict(std::string_view key, std::optional<std::string>& out);
    void strict(std::string_view key, std::optional<double>& out);
    void strict(std::string_view key, std::optional<std::int32_t>& out);
    void strict(std::string_view key, std::optional<std::int64_t>& out);
    void strict(std::string_view key, std::optional<bool>& out);
    void strict(std::string_view key, std::optional<Json>& out); // any value
    void strict(std::string_view key, std::optional<std::vector<std::string>>& out);
    void strict(std::string_view key, std::optional<std::map<std::string, std::string>>& out);
    template <HasFieldTable Record>
    void strict(std::string_view key, std::optional<Record>& out) {
        nested(key, out, read_record<Record>);
    }
    template <HasFieldTable Record>
    void strict(std::string_view key, std::optional<std::vector<Record>>& out) {
        nested(key, out, read_record_list<Record>);
    }
    void lenient(std::string_view key, std::optional<std::string>& out);
    void lenient(std::string_view key, std::optional<double>& out);
    void required(std::string_view key, Json& out);

    // A nested record or list of records; its error is placed under `key`.
    template <class T, class Read>
    void nested(std::string_view key, std::optional<T>& out, Read read) {
        const Json* v = member(key);
        if (!v)
            return;
        auto result = read(*v);
        if (result.ok())
            out = std::move(result).value();
        else
            fail(std::move(result).error() + " in `" + std::string(key) + "`");
    }

    const Json::object_t* m_object = nullptr;
    std::string m_error;
};

// A JSON object as the record, by its table. A strict field of the wrong type or a missing
// required key makes it unreadable; the error is the reader's text.
template <HasFieldTable Record>
Result<Record> read_record(const Json& value) {
    Record record;
    FieldReader reader(value, Record::kName);
    for_each_field<Record>([&](const auto& field) { reader.read(field, record.*field.member); });
    if (!reader.ok())
        return Err(reader.take_error());
    return record;
}

// A JSON array of records; it fails as a whole when any element fails.
template <HasFieldTable Record>
Result<std::vector<Record>> read_record_list(const Json& value) {
    if (!value.is_array())
        return Err(FieldReader::not_a_list(value));
    std::vector<Record> list;
    list.reserve(value.size());
    std::size_t index = 0;
    for (const auto& element : value) {
        auto item = read_record<Record>(element);
        if (!item.ok())
            return Err(std::move(item).error() + " (element " + std::to_string(index) +
                       " of the list)");
        list.push_back(std::move(item).value());
        ++index;
    }
    return list;
}

} // namespace brisklot
