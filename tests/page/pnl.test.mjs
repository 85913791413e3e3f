// The session order history and its FIFO P&L, on the page's own module: lots per symbol,
// partial closes, shorts, closes that find no lot, and the merge of order versions.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { absorbOrders, mergeOrders, orderHistory, settleOrders } from '../../frontend/pnl.js';

const t = (min) => `2026-12-15T14:${String(min).padStart(2, '0')}:00Z`;

// An order as the host writes it, reduced to the fields the history reads.
function order({ chain, symbol = 'AAPL', side = 'BUY', effect = 'OPENING', filled = 0, avg = null, status = 'FILLED', time = t(30), ...extra }) {
  return {
    orderChainId: chain,
    instrument: symbol,
    side,
    status,
    averagePrice: avg,
    filledQuantity: filled,
    transactionTime: time,
    legs: [{ positionEffect: effect }],
    ...extra,
  };
}

// P&L by order key after merging the orders in the given order; absent keys have none.
function pnlOf(orders) {
  const history = new Map();
  mergeOrders(history, orders, 0);
  const { pnl } = orderHistory(history);
  return Object.fromEntries([...pnl].map(([k, v]) => [k, Math.round(v * 1e6) / 1e6]));
}

describe('FIFO P&L', () => {
  const cases = [
    {
      name: 'a short covered across two lots; the second lot keeps the rest',
      orders: [
        order({ chain: 'o1', side: 'SELL', filled: -60, avg: 10.0, time: t(1) }),
        order({ chain: 'o2', side: 'SELL', filled: -60, avg: 10.2, time: t(2) }),
        order({ chain: 'c1', side: 'BUY', effect: 'CLOSING', filled: 100, avg: 9.5, time: t(3) }),
        order({ chain: 'c2', side: 'BUY', effect: 'CLOSING', filled: 20, avg: 10.0, time: t(4) }),
      ],
      // 60 × 0.50 + 40 × 0.70, then the 20 left of the second lot × 0.20
      want: { c1: 58, c2: 4 },
    },
    {
      name: 'a long closed in parts, at a gain and at a loss',
      orders: [
        order({ chain: 'o1', filled: 100, avg: 10.0, time: t(1) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: -50, avg: 11.0, time: t(2) }),
        order({ chain: 'c2', side: 'SELL', effect: 'CLOSING', filled: -50, avg: 9.0, time: t(3) }),
      ],
      want: { c1: 50, c2: -50 },
    },
    {
      name: 'a close before any lot has none, even when merged after the lot',
      orders: [
        order({ chain: 'o1', filled: 100, avg: 10.0, time: t(5) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: 100, avg: 12.0, time: t(1) }),
      ],
      want: {},
    },
    {
      name: 'lots are per symbol',
      orders: [
        order({ chain: 'a', symbol: 'AAPL', filled: 10, avg: 100, time: t(1) }),
        order({ chain: 'm', symbol: 'MSFT', filled: 10, avg: 400, time: t(2) }),
        order({ chain: 'cm', symbol: 'MSFT', side: 'SELL', effect: 'CLOSING', filled: 10, avg: 401, time: t(3) }),
        order({ chain: 'ct', symbol: 'TSLA', side: 'SELL', effect: 'CLOSING', filled: 10, avg: 250, time: t(4) }),
        order({ chain: 'ca', symbol: 'AAPL', side: 'SELL', effect: 'CLOSING', filled: 10, avg: 99, time: t(5) }),
      ],
      want: { cm: 10, ca: -10 },
    },
    {
      name: 'a close larger than the lots is matched only against them; the next finds none',
      orders: [
        order({ chain: 'o1', filled: 100, avg: 10.0, time: t(1) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: 150, avg: 10.5, time: t(2) }),
        order({ chain: 'c2', side: 'SELL', effect: 'CLOSING', filled: 10, avg: 10.5, time: t(3) }),
      ],
      want: { c1: 50 },
    },
    {
      name: 'working, unfilled or unpriced orders give no lot and get no P&L',
      orders: [
        order({ chain: 'w', filled: 50, avg: 10, status: 'WORKING', time: t(1) }),
        order({ chain: 'u', filled: 0, avg: 10, time: t(2) }),
        order({ chain: 'n', filled: 50, avg: null, time: t(3) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: 50, avg: 11, time: t(4) }),
        order({ chain: 'o1', filled: 50, avg: 10, time: t(5) }),
        order({ chain: 'c2', side: 'SELL', effect: 'CLOSING', filled: 50, avg: 11, status: 'WORKING', time: t(6) }),
      ],
      want: {},
    },
    {
      name: 'a final flag counts as a final status',
      orders: [
        order({ chain: 'o1', filled: 10, avg: 10, status: 'DONE', finalStatus: true, time: t(1) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: 10, avg: 10.25, status: 'CANCELED', time: t(2) }),
      ],
      want: { c1: 2.5 },
    },
    {
      name: 'a lot used up but for binary rounding dust is gone',
      orders: [
        order({ chain: 'o1', filled: 0.3, avg: 10, time: t(1) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: 0.1, avg: 11, time: t(2) }),
        order({ chain: 'c2', side: 'SELL', effect: 'CLOSING', filled: 0.2, avg: 11, time: t(3) }),
        order({ chain: 'c3', side: 'SELL', effect: 'CLOSING', filled: 0.2, avg: 11, time: t(4) }),
      ],
      want: { c1: 0.1, c2: 0.2 },
    },
    {
      name: 'orders of the same time: the one seen first is the older',
      orders: [
        order({ chain: 'o1', filled: 10, avg: 10, time: t(1) }),
        order({ chain: 'c1', side: 'SELL', effect: 'CLOSING', filled: 10, avg: 12, time: t(1) }),
        order({ chain: 'c2', side: 'BUY', effect: 'CLOSING', filled: 10, avg: 9, time: t(2) }),
        order({ chain: 'o2', side: 'SELL', filled: -10, avg: 10, time: t(2) }),
      ],
      want: { c1: 20 },
    },
  ];
  for (const { name, orders, want } of cases) {
    it(name, () => assert.deepEqual(pnlOf(orders), want));
  }
});

describe('order history', () => {
  it('keeps one entry per chain with its first sighting, newest first by time text', () => {
    const history = new Map();
    mergeOrders(history, [order({ chain: 'A', status: 'WORKING', time: t(10) }), order({ chain: null, orderId: 7, time: t(20) })], 1000);
    mergeOrders(
      history,
      [
        order({ chain: 'A', status: 'FILLED', filled: 5, avg: 3, time: t(10) }),
        order({ chain: '', orderId: '', time: t(30) }), // no key: skipped
        null,
        'junk',
        order({ chain: 'B', time: null, issueTime: t(40) }),
        order({ chain: 'C', time: null }), // no time: the oldest
      ],
      2000
    );
    const { hist } = orderHistory(history);
    assert.deepEqual(
      hist.map(({ key, o }) => [key, o.status, o._addedAt]),
      [
        ['B', 'FILLED', 2000],
        ['7', 'FILLED', 1000],
        ['A', 'FILLED', 1000],
        ['C', 'FILLED', 2000],
      ]
    );
  });
});

describe('merging an update into the history', () => {
  const base = () => order({ chain: 'A', status: 'WORKING', filled: 0, time: t(10), legs: [{ positionEffect: 'OPENING', price: 10 }] });
  // Each case: the second update of chain A; whether it counts as a change.
  const cases = [
    { name: 'the same order again', next: base(), changed: false },
    { name: 'a new status', next: { ...base(), status: 'FILLED' }, changed: true },
    { name: 'a field inside a leg', next: { ...base(), legs: [{ positionEffect: 'CLOSING', price: 10 }] }, changed: true },
    { name: 'one more leg', next: { ...base(), legs: [{ positionEffect: 'OPENING', price: 10 }, { positionEffect: 'CLOSING' }] }, changed: true },
    { name: 'a field the first lacked', next: { ...base(), limitPrice: 10 }, changed: true },
    { name: 'a field left out', next: (({ averagePrice, ...rest }) => rest)(base()), changed: true },
    { name: 'null in place of a number', next: { ...base(), filledQuantity: null }, changed: true },
    { name: 'a number written as text', next: { ...base(), filledQuantity: '0' }, changed: true },
  ];
  for (const { name, next, changed } of cases) {
    it(name, () => {
      const history = new Map();
      assert.equal(mergeOrders(history, [base()], 1000), 1);
      const first = history.get('A');
      assert.equal(mergeOrders(history, [next], 2000), changed ? 1 : 0);
      const held = history.get('A');
      // unchanged: the very object stays, so the table keeps its row; changed: the new one, first seen at 1000
      assert.equal(held === first, !changed);
      assert.equal(held._addedAt, 1000);
    });
  }

  it('counts only the orders that are new or changed in a whole-day list', () => {
    const history = new Map();
    const day = Array.from({ length: 50 }, (_, i) => order({ chain: 'd' + i, filled: 10, avg: 10, time: t(i) }));
    assert.equal(mergeOrders(history, day, 0), 50);
    const again = day.map((o) => JSON.parse(JSON.stringify(o)));
    again[20].status = 'CANCELED';
    again.push(order({ chain: 'new', time: t(55) }), null, order({ chain: null, time: t(56) }));
    assert.equal(mergeOrders(history, again, 1), 2);
    assert.equal(mergeOrders(history, again, 2), 0);
    assert.equal(history.size, 51);
  });

  it('absorbs several updates and settles once: new orders at once, the latest copy of the others', () => {
    const history = new Map();
    const pending = new Map();
    const a = (status) => order({ chain: 'A', status, time: t(1) });
    // update 1: A new; update 2: A changed, B new; update 3: A changed back, B changed
    assert.equal(absorbOrders(history, pending, [a('WORKING')], 100), 1);
    const heldA = history.get('A');
    assert.equal(absorbOrders(history, pending, [a('FILLED'), order({ chain: 'B', status: 'WORKING', time: t(1) })], 200), 1);
    assert.equal(absorbOrders(history, pending, [a('WORKING'), order({ chain: 'B', status: 'CANCELED', time: t(1) })], 300), 0);
    assert.deepEqual([...history.keys()], ['A', 'B']); // first-seen order, B before any settling
    assert.equal(history.get('B').status, 'WORKING');

    assert.equal(settleOrders(history, pending), 1); // only B: A is back to what is held
    assert.equal(history.get('A'), heldA);
    assert.deepEqual([history.get('B').status, history.get('B')._addedAt], ['CANCELED', 200]);
    assert.equal(pending.size, 0);
    assert.equal(settleOrders(history, pending), 0);
  });
});
