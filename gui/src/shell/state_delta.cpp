/*
 * Cuts a state payload into its top-level members by scanning the text, without building a JSON
 * tree, and works out which of them differ from the previous payload. StateDelta::next strips the
 * outer wrapper, has split_object_members cut the rest, then compares each value's text with the
 * copy in m_members. That copy must mirror what the page holds, so it is replaced on each
 * successful split and dropped when the shape is not recognised. The scanning helpers return npos
 * for text that ends too early, which the splitter turns into an empty result.
 */
#include "shell/state_delta.hpp"

#include <algorithm>

namespace brisklot {
namespace {

// Matched byte for byte: a payload with a space after the colon does not count as a state and
// yields no delta.
constexpr std::string_view kStateOpen = "{\"state\":";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skip_space(std::string_view text, std::size_t at) {
    while (at < text.size() && is_space(text[at]))
        ++at;
    return at;
}

// The end of the string whose opening quote is at `at`, just past its closing quote; npos when
// it never closes.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        // A backslash hides the character after it, so in "a\"b" the middle quote is passed over
        // and the result is 6, just past the last one.
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i + 1;
    }
    return std::string_view::npos;
}

// The end of the value that starts at `at`: its brackets balanced and its strings closed. The
// value's own grammar is left to whoever parses it.
std::size_t value_end(std::string_view text, std::size_t at) {
    if (at >= text.size())
        return std::string_view::npos;
    if (text[at] == '"')
        return string_end(text, at);
    if (text[at] != '{' && text[at] != '[') {
        std::size_t i = at;
        while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
               !is_space(text[i]))
            ++i;
        // Nothing consumed means the value is missing, as in {"a":,}.
        return i == at ? std::string_view::npos : i;
    }
    std::size_t depth = 0;
    for (std::size_t i = at; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            i = string_end(text, i);
            if (i == std::string_view::npos)
                return i;
            // string_end points past the closing quote, and the loop's own increment would skip
            // one more character, perhaps the closing bracket.
            --i;
        } else if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            // Cannot wrap below zero: the scan starts on an opening bracket and returns as soon as
            // the depth is back to 0.
            if (--depth == 0)
                return i + 1;
        }
    }
    return std::string_view::npos;
}

} // namespace

std::optional<std::vector<std::pair<std::string_view, std::string_view>>>
split_object_members(std::string_view text) {
    std::vector<std::pair<std::string_view, std::string_view>> members;
    std::size_t at = skip_space(text, 0);
    if (at >= text.size() || text[at] != '{')
        return std::nullopt;
    at = skip_space(text, at + 1);
    if (at < text.size() && text[at] == '}')
        return skip_space(text, at + 1) == text.size() ? std::optional(members) : std::nullopt;
    for (;;) {
        if (at >= text.size() || text[at] != '"')
            return std::nullopt;
        const std::size_t name_end = string_end(text, at);
        if (name_end == std::string_view::npos)
            return std::nullopt;
        // Drops both quotes: for "ab" at 0, name_end is 4 and the name is the 2 characters from 1.
        const std::string_view name = text.substr(at + 1, name_end - at - 2);
        at = skip_space(text, name_end);
        if (at >= text.size() || text[at] != ':')
            return std::nullopt;
        at = skip_space(text, at + 1);
        const std::size_t end = value_end(text, at);
        if (end == std::string_view::npos)
            return std::nullopt;
        members.emplace_back(name, text.substr(at, end - at));
        at = skip_space(text, end);
        if (at >= text.size())
            return std::nullopt;
        if (text[at] == '}')
            break;
        if (text[at] != ',')
            return std::nullopt;
        // The loop then demands a quote, so a trailing comma is refused.
        at = skip_space(text, at + 1);
    }
    if (skip_space(text, at + 1) != text.size())
        return std::nullopt;
    return members;
}

std::optional<StateDelta::Delta> StateDelta::next(std::string_view payload) {
    std::optional<std::vector<std::pair<std::string_view, std::string_view>>> members;
    // The prefix is 9 characters, so {"state":{"a":1}}, 17 long, leaves the 7 characters {"a":1}.
    if (payload.starts_with(kStateOpen) && payload.ends_with('}'))
        members = split_object_members(
            payload.substr(kStateOpen.size(), payload.size() - kStateOpen.size() - 1));
    if (!members) {
        forget();
        return std::nullopt;
    }
    Delta delta;
    std::vector<std::pair<std::string, std::string>> held;
    held.reserve(members->size());
    // With a=1 and b=2 held, a payload of a=1 and b=3 gives the names a, b and only b=3 as
    // changed. Values are compared as text, so the same value written differently counts as
    // changed.
    for (const auto& [name, value] : *members) {
        delta.names.emplace_back(name);
        auto before = std::find_if(m_members.begin(), m_members.end(),
                                   [&](const auto& member) { return member.first == name; });
        if (before != m_members.end() && before->second == value) {
            held.push_back(std::move(*before)); // the page's copy stands; keep it without a copy
            // The entry has been moved from; without its name, a repeat of the member cannot match
            // it.
            before->first.clear();
            continue;
        }
        delta.changed.emplace_back(name, value);
        held.emplace_back(name, value);
    }
    // Members absent from this payload drop out here.
    m_members = std::move(held);
    return delta;
}

// Leaves the held copy as it is; after forget the result is empty.
StateDelta::Delta StateDelta::everything() const {
    Delta delta;
    for (const auto& member : m_members) {
        delta.names.push_back(member.first);
        delta.changed.push_back(member);
    }
    return delta;
}

} // namespace brisklot
