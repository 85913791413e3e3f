// Prices the page derives from a quote: limit prices of hotkeys and the Close button, the
// price b/s pre-fills, the side of a close, and the money texts.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { closeSide, fmt, limitPrice, prefillPrice } from '../../frontend/prices.js';

const quote = (bid, ask, last) => ({ bid, ask, last });

describe('limit price', () => {
  const cases = [
    ['BUY joins the bid plus the offset', quote(10, 10.1, 10.05), 'BUY', 0.05, 10.05],
    ['SELL joins the ask less the offset', quote(10, 10.1, 10.05), 'SELL', 0.05, 10.05],
    ['no offset counts as 0', quote(10, 10.1, 10.05), 'BUY', undefined, 10],
    ['an offset that is no number counts as 0', quote(10, 10.1, 10.05), 'SELL', '0.05', 10.1],
    ['a zero bid falls back to the last', quote(0, 10.1, 9.9), 'BUY', 0.02, 9.92],
    ['a missing ask falls back to the last', quote(10, null, 9.9), 'SELL', 0.02, 9.88],
    ['rounded to cents', quote(187.2, 187.3, 187.25), 'BUY', 0.1, 187.3],
    ['rounded to cents, not truncated', quote(10, 10.1, 10), 'BUY', 0.006, 10.01],
    ['no quote, no price', undefined, 'BUY', 0.05, null],
    ['neither side nor last, no price', quote(0, null, null), 'BUY', 0.05, null],
  ];
  for (const [name, q, side, offset, want] of cases) {
    it(name, () => assert.equal(limitPrice(q, side, offset), want));
  }
});

describe('b/s pre-fill and close side', () => {
  it('pre-fills a BUY from the ask and a SELL from the bid, each falling back to the last', () => {
    assert.equal(prefillPrice(quote(10, 10.1, 10.05), 'BUY'), 10.1);
    assert.equal(prefillPrice(quote(10, 10.1, 10.05), 'SELL'), 10);
    assert.equal(prefillPrice(quote(10, 0, 10.05), 'BUY'), 10.05);
    assert.equal(prefillPrice(quote(null, 10.1, 10.05), 'SELL'), 10.05);
    assert.equal(prefillPrice(undefined, 'BUY'), null);
  });

  it('sells only a long position; flat or unknown is taken as short', () => {
    assert.deepEqual([5, 0.5, 0, -5, undefined].map(closeSide), ['SELL', 'SELL', 'BUY', 'BUY', 'BUY']);
  });
});

describe('money text', () => {
  it('gives two decimals, and "--" for anything that is not a finite number', () => {
    assert.deepEqual([3, -0.5, 1234.567, null, undefined, '12', NaN, Infinity].map(fmt), ['3.00', '-0.50', '1234.57', '--', '--', '--', '--', '--']);
  });
});
