// What the page already holds of the state, member by member, so that the window hands it only
// the members a state-update changed.
//
// Every state-update carries the whole state, and most of its bytes (the orders, the
// instruments) are the same from one update to the next: after a quote only the prices differ.
// Parsing the whole text again costs the page milliseconds per update, time in which it cannot
// take a key. The page keeps the parsed value of each member and is handed the texts of those
// that changed, with the names of all of them in order; it rebuilds the same whole state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brisklot {

class StateDelta {
public:
    struct Delta {
        std::vector<std::string> names;                           // every member, in order
        std::vector<std::pair<std::string, std::string>> changed; // name → the member's JSON
    };

    // The members of a `{"state":{...}}` payload that differ from what the page holds, which
    // from then on is this payload's. None when the payload has another shape: it then goes to
    // the page whole and what the page holds is forgotten.
    std::optional<Delta> next(std::string_view payload);

    // Every member of the last payload as changed: for a page that lost what it held.
    Delta everything() const;

    // The page holds nothing (it was loaded again).
    void forget() { m_members.clear(); }

private:
    std::vector<std::pair<std::string, std::string>> m_members; // as the page holds them
};

// The members of the JSON object `text` as (name, value text) views into it, names without their
// quotes and still escaped. None unless `text` is exactly one object.
std::optional<std::vector<std::pair<std::string_view, std::string_view>>>
split_object_members(std::string_view text);

} // namespace brisklot
