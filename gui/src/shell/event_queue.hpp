// What a shell has yet to hand to its reader (the page, or standard output).
//
// Items leave in the order they came, with one exception: a state-update replaces the
// state-update still waiting, in its place. Every state-update carries the whole state, so the
// reader loses only a picture it never saw, and however slowly it reads, at most one state is
// waiting for it. Nothing else is ever dropped, and nothing moves ahead of a state-update that
// was emitted before it.
#pragma once

#include "host/host_state.hpp"

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace brisklot {

class OutgoingQueue {
public:
    struct Item {
        std::string event; // empty for a plain line (a reply of the headless bridge)
        std::string text;  // the event's payload, or the line
    };

    void push_event(std::string_view event, std::string payload) {
        if (event == kStateUpdateEvent && m_waiting_state) {
            m_waiting_state->text = std::move(payload);
            return;
        }
        m_items.push_back(Item{std::string(event), std::move(payload)});
        if (event == kStateUpdateEvent)
            m_waiting_state = &m_items.back();
    }

    void push_line(std::string line) { m_items.push_back(Item{std::string(), std::move(line)}); }

    // The oldest item, if any.
    std::optional<Item> pop() {
        if (m_items.empty())
            return std::nullopt;
        if (m_waiting_state == &m_items.front())
            m_waiting_state = nullptr;
        Item item = std::move(m_items.front());
        m_items.pop_front();
        return item;
    }

    bool empty() const { return m_items.empty(); }

private:
    // A deque keeps references to its elements valid while items come and go at its ends.
    std::deque<Item> m_items;
    Item* m_waiting_state = nullptr;
};

} // namespace brisklot
