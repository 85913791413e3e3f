// The session order history on the page's own module: its order and the merge of order
// versions. (The FIFO P&L is the host's; its cases are the core's tables.)
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { absorbOrders, goneText, markMissing, mergeOrders, noteSeen, orderHistory, settleOrders, unmarkSeen } from '../../frontend/pnl.js';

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

  it('marks the working orders the first list after a reconnect lacks, until they are seen again', () => {
    const history = new Map();
    const seen = new Map();
    const gone = new Map();
    const before = [
      order({ chain: 'W', status: 'WORKING' }),
      order({ chain: 'F', status: 'FILLED' }),
      order({ chain: 'K', status: 'WORKING' }),
      order({ chain: 'N', status: 'WORKING' }), // never in a list: marked from its first sighting
    ];
    mergeOrders(history, before, 100);
    noteSeen(seen, before.slice(0, 3), 500);
    noteSeen(seen, [before[2]], 900);
    seen.delete('N');

    // The new session lists K only: W and N are marked, F (final) is not.
    assert.equal(markMissing(history, gone, seen, [order({ chain: 'K', status: 'WORKING' }), null]), 2);
    assert.deepEqual([...gone].sort(), [['N', 100], ['W', 500]]);
    assert.equal(markMissing(history, gone, seen, [order({ chain: 'K' })]), 0); // times kept
    assert.equal(gone.get('W'), 500);

    assert.equal(unmarkSeen(gone, [order({ chain: 'W', status: 'FILLED' }), 'junk']), 1);
    assert.deepEqual([...gone.keys()], ['N']);
    const at = new Date(2026, 11, 18, 9, 5, 7).getTime();
    assert.equal(goneText(at), "Not in the broker's list since 09:05:07");
  });
});
