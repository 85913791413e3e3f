// The session's contracts and positions. ContractMemory keeps every contract that is not a stock
// under its label (the name the state knows it by), so that an order or a quote request for the
// label goes out for that very contract, and puts its instrument into the state. PositionBook
// holds the positions as the last poll answered them, moved by each live execution at once, and
// sends the current account's list whenever it changes.
#pragma once

#include "trading/app_state.hpp"
#include "tws/client.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace brisklot::ibkr {

class UpdateOutlet;

class ContractMemory {
public:
    // From now on each newly learned contract's instrument goes to the outlet.
    void attach(std::shared_ptr<UpdateOutlet> outlet);
    // Remembers a contract that is not a stock under its label (a stock's symbol already names
    // it). The first time, its instrument is sent (once attached) before the caller goes on, so
    // that the state knows the multiplier before any position of the contract.
    void learn(const tws::Contract& contract);
    // The contract a label names, if the session has met it.
    std::optional<tws::Contract> find(const std::string& label) const;
    // The instruments of every contract learned, in the order they were met.
    std::vector<Instrument> instruments() const;

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<UpdateOutlet> m_outlet;
    std::map<std::string, tws::Contract> m_contracts;
    std::vector<Instrument> m_instruments;
};

// The contract an order or a quote request for `symbol` names: the remembered contract of a
// label, by its contract id (on SMART when it came without an exchange), else the stock.
tws::Contract contract_for_symbol(const ContractMemory& contracts, const std::string& symbol);

// Positions of every account: the last poll's answer, then each live execution that arrived
// after that answer's end marker.
//
// Two threads feed it: the poll (and every other positions fetch) and the order stream thread
// with its executions. Each knows the arrival number of what it brings (the end marker of the
// answer, the execution's message): the gateway writes in the order its book changed, so an
// answer reflects exactly the executions that arrived before its end. The book applies both
// under one lock and sends the resulting list through the outlet under that same lock, so the
// lists reach the update channel in the order the book took them, and:
//   - an execution that arrived before the applied answer's end is in that answer already and
//     is not applied again;
//   - an answer older than the one applied (its end arrived earlier) is dropped, and one newer
//     than executions applied since keeps those that arrived after its end, applied again on
//     top of it. A poll taken before a fill thus never puts the old quantity back after the
//     fill moved it.
class PositionBook {
public:
    explicit PositionBook(std::shared_ptr<ContractMemory> contracts);

    // From now on every change sends the current account's list to the outlet; before, the
    // caller reads positions() (the initial state at connect).
    void attach(std::shared_ptr<UpdateOutlet> outlet);
    // A positions answer; `account` is the current account, whose list is sent (also when it
    // did not change: a poll repeats the list).
    void answer(const tws::PositionSnapshot& snapshot, const std::string& account);
    // One live execution that arrived as message `arrival`: its account's position moves by it
    // at once (its list is sent when that is `account`, the current one). An execution met
    // before (its id) moves nothing again; one that comes before any answer waits for the first
    // (a list of its fill alone would be no account's positions).
    void execution(const tws::ExecutionData& execution, std::uint64_t arrival,
                   const std::string& account);
    // The account's open positions, as records.
    std::vector<Position> positions(const std::string& account) const;

private:
    struct Move {
        std::uint64_t arrival = 0;
        tws::ExecutionData execution;
    };
    void move(const tws::ExecutionData& execution);
    std::vector<Position> list(const std::string& account) const;
    void send(const std::string& account);

    std::shared_ptr<ContractMemory> m_contracts;
    mutable std::mutex m_mutex;
    std::shared_ptr<UpdateOutlet> m_outlet;
    std::vector<tws::PositionData> m_held; // every account's
    std::uint64_t m_as_of = 0;             // the arrival of the applied answer's end marker
    bool m_answered = false;               // an answer was applied: m_held means something
    std::vector<Move> m_moves;             // executions applied on top of that answer
    std::unordered_set<std::string> m_exec_ids;
};

// Moves a position by one execution: bought shares add, sold ones take away. The average cost
// (IBKR's, per contract: price x multiplier) is the weighted one while the position grows, stays
// while it shrinks, and is the execution's once the position turns through zero.
void apply_execution(tws::PositionData& position, const tws::ExecutionData& execution);

} // namespace brisklot::ibkr
