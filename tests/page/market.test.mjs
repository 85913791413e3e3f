// The market view's arithmetic: batches of prints joined onto the tape (order, cap, junk), the
// chart's series and the price range it shows.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { addChartPoint, chartColumns, cleanPrint, mergePrints, priceRange, TAPE_ROWS } from '../../frontend/market.js';

const print = (price, size = 100, side = 'between', time = 1700000000000) => ({ time, price, size, side });

describe('tape', () => {
  it('puts a batch (oldest first) on top of the tape, newest first', () => {
    const { tape, added } = mergePrints([print(1)], [print(2), print(3)]);
    assert.deepEqual(
      tape.map((p) => p.price),
      [3, 2, 1],
    );
    assert.equal(added, 2);
  });

  it('keeps the newest 200 across batches and within one batch', () => {
    let tape = [];
    for (let b = 0; b < 5; b++) {
      const batch = Array.from({ length: 70 }, (_, i) => print(1 + b * 70 + i));
      tape = mergePrints(tape, batch).tape;
    }
    assert.equal(tape.length, TAPE_ROWS);
    assert.equal(tape[0].price, 350);
    assert.equal(tape[TAPE_ROWS - 1].price, 151);
    const big = mergePrints(tape, Array.from({ length: 450 }, (_, i) => print(1000 + i)));
    assert.equal(big.tape.length, TAPE_ROWS);
    assert.equal(big.added, TAPE_ROWS);
    assert.equal(big.tape[0].price, 1449);
    assert.equal(big.tape[TAPE_ROWS - 1].price, 1250);
  });

  it('skips what is no print and keeps the rest of the batch', () => {
    const batch = [null, 'x', print(0), print(-1), { price: '5' }, print(Infinity), print(7, null, 'weird'), print(8, 'big', 'ask')];
    const { tape, added } = mergePrints([], batch);
    assert.equal(added, 2);
    assert.deepEqual(tape, [
      { time: 1700000000000, price: 8, size: null, side: 'ask' },
      { time: 1700000000000, price: 7, size: null, side: 'unknown' },
    ]);
    assert.equal(mergePrints([], 'not a list').added, 0);
  });

  it('keeps the side the host named', () => {
    for (const side of ['ask', 'bid', 'between']) assert.equal(cleanPrint(print(1, 1, side)).side, side);
    assert.equal(cleanPrint(print(1, 1, null)).side, 'unknown');
  });
});

describe('chart', () => {
  it('adds a point only when the quote moved, and keeps the newest ones', () => {
    const series = [];
    assert.equal(addChartPoint(series, { bid: 1, ask: 2, last: 1.5 }, 3), true);
    assert.equal(addChartPoint(series, { bid: 1, ask: 2, last: 1.5 }, 3), false);
    assert.equal(addChartPoint(series, { bid: null, ask: null, last: null }, 3), false);
    for (const last of [1.6, 1.7, 1.8]) addChartPoint(series, { bid: 1, ask: 2, last }, 3);
    assert.deepEqual(
      series.map((p) => p.last),
      [1.6, 1.7, 1.8],
    );
  });

  it('draws a long series a step per pixel column, keeping every extreme', () => {
    const p = (bid, ask, last) => ({ bid, ask, last });
    // No wider than the chart: a step per point.
    const short = [p(1, 2, 1.5), p(null, null, 1.6)];
    assert.deepEqual(chartColumns(short, 10), [
      { bid: 1, ask: 2, open: 1.5, low: 1.5, high: 1.5, close: 1.5 },
      { bid: null, ask: null, open: 1.6, low: 1.6, high: 1.6, close: 1.6 },
    ]);
    // Six points in two columns: the lowest bid, the highest ask, and the last's path.
    const long = [p(10, 11, 10.5), p(9, 12, 10.9), p(10, 11, 10.2), p(10, 13, null), p(8, 11, 10.4), p(10, 11, 10.3)];
    assert.deepEqual(chartColumns(long, 2), [
      { bid: 9, ask: 12, open: 10.5, low: 10.2, high: 10.9, close: 10.2 },
      { bid: 8, ask: 13, open: 10.4, low: 10.3, high: 10.4, close: 10.3 },
    ]);
    assert.equal(chartColumns(Array.from({ length: 2000 }, (_, i) => p(1, 2, i)), 400.7).length, 400);
    assert.deepEqual(chartColumns([], 100), []);
  });

  it('ranges over the series and the lines, with a margin', () => {
    const r = priceRange([{ bid: 10, ask: 10.2, last: 10.1 }], [9, 11]);
    assert.ok(r.lo < 9 && r.hi > 11);
    const flat = priceRange([{ bid: null, ask: null, last: 5 }], []);
    assert.ok(flat.lo < 5 && flat.hi > 5);
    assert.equal(priceRange([], []), null);
    assert.equal(priceRange([{ bid: NaN, ask: -1, last: null }], [0]), null);
  });
});
