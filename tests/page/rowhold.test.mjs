// The positions table's rows: a closed position keeps its row in place, flat, for a moment, so
// the second click of a double-click on Close lands on the row it was aimed at; and no row moves
// while one is held.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { HOLD_MS, layoutRows } from '../../frontend/rowhold.js';

const open = (...keys) => keys.map((key) => ({ key, open: true }));
const T = 1000;

// The rows as a short text: "AAPL" open, "AAPL~" held flat, "AAPL_" listed flat.
const show = ({ rows }) => rows.map((r) => r.key + (r.open ? '' : r.heldUntil !== null ? '~' : '_')).join(' ');

// Lays the lists out one after another, each at its time, and answers every layout.
function run(steps) {
  let drawn = [];
  return steps.map(([at, live]) => {
    const out = layoutRows(drawn, live, at);
    drawn = out.rows;
    return out;
  });
}

describe('rows of closed positions', () => {
  it('a closed position keeps its place until the hold ends, then goes', () => {
    const [, closed, during, after] = run([
      [T, open('AAPL', 'MSFT', 'TSLA')],
      [T + 10, open('MSFT', 'TSLA')],
      [T + HOLD_MS - 1, open('MSFT', 'TSLA')],
      [T + 10 + HOLD_MS, open('MSFT', 'TSLA')],
    ]);
    assert.equal(show(closed), 'AAPL~ MSFT TSLA');
    assert.equal(closed.nextEnd, T + 10 + HOLD_MS);
    assert.equal(show(during), 'AAPL~ MSFT TSLA');
    assert.equal(show(after), 'MSFT TSLA');
    assert.equal(after.nextEnd, null);
  });

  it('a position listed flat is held the same way, then stays as the host lists it', () => {
    const [, flat, after] = run([
      [T, open('AAPL', 'MSFT')],
      [T, [{ key: 'AAPL', open: false }, ...open('MSFT')]],
      [T + HOLD_MS, [{ key: 'AAPL', open: false }, ...open('MSFT')]],
    ]);
    assert.equal(show(flat), 'AAPL~ MSFT');
    assert.equal(show(after), 'AAPL_ MSFT');
  });

  it('while a row is held no row moves: the host\'s new order waits, new positions join at the bottom', () => {
    const [, held, after] = run([
      [T, open('AAPL', 'MSFT', 'TSLA')],
      [T + 1, open('NVDA', 'TSLA', 'MSFT')],
      [T + 1 + HOLD_MS, open('NVDA', 'TSLA', 'MSFT')],
    ]);
    assert.equal(show(held), 'AAPL~ MSFT TSLA NVDA');
    assert.equal(show(after), 'NVDA TSLA MSFT');
  });

  it('a held position that opens again is live at once, and a second close starts a new hold', () => {
    const [, , back, again] = run([
      [T, open('AAPL', 'MSFT')],
      [T + 1, open('MSFT')],
      [T + 2, open('AAPL', 'MSFT')],
      [T + 3, open('MSFT')],
    ]);
    assert.equal(show(back), 'AAPL MSFT');
    assert.equal(again.nextEnd, T + 3 + HOLD_MS);
  });

  it('several holds end one by one; an empty list holds every row', () => {
    const [, first, both, one] = run([
      [T, open('A', 'B', 'C')],
      [T + 1, open('B', 'C')],
      [T + 500, []],
      [T + 1 + HOLD_MS, []],
    ]);
    assert.equal(first.nextEnd, T + 1 + HOLD_MS);
    assert.equal(show(both), 'A~ B~ C~');
    assert.equal(both.nextEnd, T + 1 + HOLD_MS);
    assert.equal(show(one), 'B~ C~');
    assert.equal(one.nextEnd, T + 500 + HOLD_MS);
  });

  it('without a hold the rows follow the host, once per key', () => {
    assert.equal(show(layoutRows([], [...open('B', 'A'), { key: 'Z', open: false }], T)), 'B A Z_');
  });
});
