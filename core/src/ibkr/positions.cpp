// The session's contracts by label, and the positions moved by live executions between polls.
#include "positions.hpp"

#include "mapping.hpp"
#include "market_data.hpp"

#include <algorithm>
#include <cmath>

namespace brisklot::ibkr {

// ---- contracts ----

void ContractMemory::attach(std::shared_ptr<UpdateOutlet> outlet) {
    // Contracts learned earlier are not sent again; their instruments are read through
    // instruments().
    std::lock_guard lock(m_mutex);
    m_outlet = std::move(outlet);
}

void ContractMemory::learn(const tws::Contract& contract) {
    if (is_stock(contract) || contract.con_id == 0)
        return;
    auto label = contract_label(contract);
    std::lock_guard lock(m_mutex);
    // The first contract met under a label stays; later ones can only fill in its missing
    // exchange.
    auto [it, fresh] = m_contracts.try_emplace(label, contract);
    if (!fresh) {
        // A position carries no exchange; an order or execution may: keep the first one seen.
        if (it->second.exchange.empty())
            it->second.exchange = contract.exchange;
        return;
    }
    auto instrument = contract_instrument(contract);
    m_instruments.push_back(instrument);
    // Sent while the lock is held. PositionBook calls learn() under its own lock, so locks are
    // taken in the order book, memory, outlet; taking them the other way round could deadlock.
    if (m_outlet)
        m_outlet->send(update::Instruments{{std::move(instrument)}});
}

std::optional<tws::Contract> ContractMemory::find(const std::string& label) const {
    std::lock_guard lock(m_mutex);
    if (auto it = m_contracts.find(label); it != m_contracts.end())
        return it->second;
    return std::nullopt;
}

std::vector<Instrument> ContractMemory::instruments() const {
    std::lock_guard lock(m_mutex);
    return m_instruments;
}

tws::Contract contract_for_symbol(const ContractMemory& contracts, const std::string& symbol) {
    auto known = contracts.find(symbol);
    if (!known)
        return tws::stock_contract(symbol);
    // Only these fields are copied; the others keep their defaults.
    tws::Contract c;
    c.con_id = known->con_id;
    c.symbol = known->symbol;
    c.sec_type = known->sec_type;
    c.last_trade_date_or_contract_month = known->last_trade_date_or_contract_month;
    c.strike = known->strike;
    c.right = known->right;
    c.multiplier = known->multiplier;
    c.exchange = known->exchange.empty() ? "SMART" : known->exchange;
    c.currency = known->currency;
    c.trading_class = known->trading_class;
    return c;
}

// ---- positions ----

void apply_execution(tws::PositionData& p, const tws::ExecutionData& e) {
    double shares = std::abs(e.execution.shares);
    // Zero shares on an empty position would divide zero by zero below.
    if (shares == 0 || !std::isfinite(shares))
        return;
    double delta = e.execution.side == "BOT" ? shares : -shares;
    // In the unit of `avg_cost`: a price of 3 with multiplier 100 costs 300 per contract.
    double cost = e.execution.price * contract_multiplier(e.contract);
    double old = p.position;
    double now = old + delta;
    // Opening or growing, long or short. 100 held at 50 plus 50 bought at 56 gives (5000 + 2800) /
    // 150 = 52. From zero the old cost has no weight.
    if (old == 0 || (old > 0) == (delta > 0))
        p.avg_cost = (std::abs(old) * p.avg_cost + shares * cost) / std::abs(now);
    else if (now != 0 && (now > 0) != (old > 0))
        p.avg_cost = cost;
    p.position = now;
}

PositionBook::PositionBook(std::shared_ptr<ContractMemory> contracts)
    : m_contracts(std::move(contracts)) {}

void PositionBook::attach(std::shared_ptr<UpdateOutlet> outlet) {
    std::lock_guard lock(m_mutex);
    m_outlet = std::move(outlet);
}

void PositionBook::answer(const tws::PositionSnapshot& snapshot, const std::string& account) {
    std::lock_guard lock(m_mutex);
    // An answer with the same arrival number is still applied.
    if (snapshot.arrival < m_as_of)
        return; // an answer older than the one applied
    for (const auto& p : snapshot.positions)
        m_contracts->learn(p.contract);
    m_held = snapshot.positions;
    m_as_of = snapshot.arrival;
    m_answered = true;
    // Example: the answer ends at 40 and executions came at 38 and 43. The one at 38 is in the
    // answer and is forgotten; the one at 43 is applied to the fresh list and kept for the next
    // answer. Their ids stay in `m_exec_ids`, so neither counts again if repeated.
    std::erase_if(m_moves, [&](const Move& m) { return m.arrival < m_as_of; });
    for (const auto& m : m_moves)
        move(m.execution);
    send(account);
}

void PositionBook::execution(const tws::ExecutionData& e, std::uint64_t arrival,
                             const std::string& account) {
    std::lock_guard lock(m_mutex);
    if (!m_exec_ids.insert(e.execution.exec_id).second || arrival < m_as_of)
        return; // met before, or already in the answer applied
    m_contracts->learn(e.contract);
    // Kept even before the first answer, which then applies it if it arrived after that answer's
    // end.
    m_moves.push_back({arrival, e});
    // Before any answer the book knows no position to move: the first answer will take it.
    if (!m_answered)
        return;
    move(e);
    // Another account's position has moved too, but its list is not sent.
    if (e.execution.account == account)
        send(account);
}

// Caller holds the lock.
void PositionBook::move(const tws::ExecutionData& e) {
    auto it = std::find_if(m_held.begin(), m_held.end(), [&](const tws::PositionData& p) {
        return p.account == e.execution.account && p.contract.con_id == e.contract.con_id;
    });
    if (it == m_held.end()) {
        tws::PositionData opened;
        opened.account = e.execution.account;
        opened.contract = e.contract;
        opened.contract.exchange.clear(); // as positions come: without one
        m_held.push_back(std::move(opened));
        // push_back may move the vector's storage, so the iterator is taken anew.
        it = std::prev(m_held.end());
    }
    apply_execution(*it, e);
}

// Takes no lock itself: send() calls it with the mutex held, and locking that again would
// deadlock. Closed positions stay in `m_held` at zero and are left out here.
std::vector<Position> PositionBook::list(const std::string& account) const {
    std::vector<Position> out;
    for (const auto& p : m_held)
        if (p.account == account && p.position != 0.0)
            out.push_back(map_position(p));
    return out;
}

std::vector<Position> PositionBook::positions(const std::string& account) const {
    std::lock_guard lock(m_mutex);
    return list(account);
}

// Caller holds the lock: the list reaches the channel in the order the book changed.
void PositionBook::send(const std::string& account) {
    if (m_outlet)
        m_outlet->send(update::Positions{account, list(account)});
}

} // namespace brisklot::ibkr
