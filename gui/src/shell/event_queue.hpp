// What a shell has yet to hand to its reader (the page, or standard output).
//
// Items leave in the order they came, with two exceptions. A state-update replaces the
// state-update still waiting, in its place, and so do a pnl-update and a position-pnl the one of
// their kind still waiting. Each carries the whole picture of its part, so the reader loses only
// a picture it never saw, and however slowly it reads, at most one of each is waiting for it.
// And a trade-prints batch joins the batch of its symbol still waiting, in its place: the prints
// stay in order and none is lost, so a slow reader gets one batch per symbol per delivery instead
// of one per pump round (kMaxWaitingPrints bounds what waits; past it the oldest prints go, long
// scrolled off any tape). Nothing else is ever dropped, and nothing else moves ahead of a
// state-update that was emitted before it.
#pragma once

#include "host/host_state.hpp"
#include "util/json.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace brisklot {

// Prints of one symbol waiting in the queue, more than any tape shows.
inline constexpr std::size_t kMaxWaitingPrints = 10'000;

class OutgoingQueue {
public:
    struct Item {
        std::string event; // empty for a plain line (a reply of the headless bridge)
        std::string text;  // the event's payload, or the line
    };

    void push_event(std::string_view event, std::string payload) {
        if (event == kTradePrintsEvent && push_prints(payload))
            return;
        Item** waiting = waiting_picture(event);
        if (waiting && *waiting) {
            (*waiting)->text = std::move(payload);
            return;
        }
        m_items.push_back(Item{std::string(event), std::move(payload)});
        if (waiting)
            *waiting = &m_items.back();
    }

    void push_line(std::string line) { m_items.push_back(Item{std::string(), std::move(line)}); }

    // The oldest item, if any.
    std::optional<Item> pop() {
        if (m_items.empty())
            return std::nullopt;
        for (Item** waiting : {&m_waiting_state, &m_waiting_pnl, &m_waiting_positions})
            if (*waiting == &m_items.front())
                *waiting = nullptr;
        Item item = std::move(m_items.front());
        m_items.pop_front();
        if (item.event == kTradePrintsEvent) {
            // A batch filed under its symbol is written only now, when it leaves.
            for (auto w = m_waiting_prints.begin(); w != m_waiting_prints.end(); ++w) {
                if (w->second.order == m_popped) {
                    item.text = joined(w->first, w->second.prints);
                    m_waiting_prints.erase(w);
                    break;
                }
            }
        }
        ++m_popped;
        return item;
    }

    bool empty() const { return m_items.empty(); }

private:
    // The events whose every payload is the whole picture of its part (the state, the day's
    // realized P&L, the positions' P&L): a newer one replaces the one still waiting, in its place.
    Item** waiting_picture(std::string_view event) {
        if (event == kStateUpdateEvent)
            return &m_waiting_state;
        if (event == kPnlUpdateEvent)
            return &m_waiting_pnl;
        if (event == kPositionPnlEvent)
            return &m_waiting_positions;
        return nullptr;
    }

    struct WaitingPrints {
        std::uint64_t order = 0;        // the item's place in the sequence of pushed items
        std::deque<std::string> prints; // each print's JSON text, oldest first
    };

    // Files a trade-prints payload under its symbol; false when it does not read as one (it
    // then goes out as it is, like any other event).
    bool push_prints(const std::string& payload) {
        Json parsed = Json::parse(payload, nullptr, false);
        if (parsed.is_discarded() || !parsed.is_object())
            return false;
        auto symbol = parsed.find("symbol");
        auto prints = parsed.find("prints");
        if (symbol == parsed.end() || !symbol->is_string() || prints == parsed.end() ||
            !prints->is_array())
            return false;
        const std::string& name = symbol->get_ref<const std::string&>();
        auto waiting = m_waiting_prints.find(name);
        if (waiting == m_waiting_prints.end()) {
            m_items.push_back(Item{std::string(kTradePrintsEvent), std::string()});
            WaitingPrints w;
            w.order = m_popped + m_items.size() - 1;
            waiting = m_waiting_prints.emplace(name, std::move(w)).first;
        }
        auto& kept = waiting->second.prints;
        for (const auto& p : *prints)
            kept.push_back(p.dump(-1, ' ', false, Json::error_handler_t::replace));
        while (kept.size() > kMaxWaitingPrints)
            kept.pop_front();
        return true;
    }

    static std::string joined(const std::string& symbol, const std::deque<std::string>& prints) {
        std::string text =
            "{\"symbol\":" + Json(symbol).dump(-1, ' ', false, Json::error_handler_t::replace) +
            ",\"prints\":[";
        for (std::size_t i = 0; i < prints.size(); ++i) {
            if (i > 0)
                text += ',';
            text += prints[i];
        }
        text += "]}";
        return text;
    }

    // A deque keeps references to its elements valid while items come and go at its ends.
    std::deque<Item> m_items;
    Item* m_waiting_state = nullptr;
    Item* m_waiting_pnl = nullptr;
    Item* m_waiting_positions = nullptr;
    std::map<std::string, WaitingPrints> m_waiting_prints; // by symbol
    std::uint64_t m_popped = 0;                            // items taken so far
};

} // namespace brisklot
