// How many shares a hotkey trades: from buying power at the ask, or the binding's or the order
// bar's quantity.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { hotkeyQuantity, sizeFromBuyingPower } from '../../frontend/sizing.js';

const bp = (stockBuyingPower) => ({ stockBuyingPower });
const quote = (bid, ask, last) => ({ bid, ask, last });

describe('sizing from buying power', () => {
  const cases = [
    ['half of 10,000 at 33.00', bp(10000), quote(32.9, 33, 32.95), 0.5, { quantity: 151, price: 33, status: '50% BP = 151 shares @ $33.00' }],
    ['all of it, rounded down', bp(10000), quote(32.9, 33, 32.95), 1.0, { quantity: 303, price: 33, status: '100% BP = 303 shares @ $33.00' }],
    ['a zero ask falls back to the last', bp(1000), quote(39, 0, 40), 1.0, { quantity: 25, price: 40, status: '100% BP = 25 shares @ $40.00' }],
    ['an exact quotient survives binary rounding', bp(0.3), quote(0.1, 0.1, 0.1), 1.0, { quantity: 3, price: 0.1, status: '100% BP = 3 shares @ $0.10' }],
    ['no metrics', null, quote(10, 10, 10), 1.0, { error: 'No buying power data' }],
    ['no buying power figure', {}, quote(10, 10, 10), 1.0, { error: 'No buying power data' }],
    ['buying power of 0', bp(0), quote(10, 10, 10), 1.0, { error: 'No buying power data' }],
    ['no quote', bp(1000), undefined, 1.0, { error: 'No price data' }],
    ['neither ask nor last', bp(1000), quote(10, 0, null), 1.0, { error: 'No price data' }],
    ['a negative ask', bp(1000), quote(10, -5, null), 1.0, { error: 'No price data' }],
    ['less than one share', bp(20), quote(32.9, 33, 33), 0.5, { error: 'Qty too small' }],
  ];
  for (const [name, metrics, q, fraction, want] of cases) {
    it(name, () => assert.deepEqual(sizeFromBuyingPower(metrics, q, fraction), want));
  }
});

describe('hotkey quantity', () => {
  it("takes the binding's quantity unless it is missing or 0, then the field's number, else 0", () => {
    assert.deepEqual(
      [
        [{ quantity: 200 }, '15'],
        [{ quantity: 0 }, '15'],
        [{}, '2.5'],
        [{ quantity: '300' }, '15'],
        [{}, ''],
        [{}, 'abc'],
      ].map(([b, field]) => hotkeyQuantity(b, field)),
      [200, 15, 2.5, 15, 0, 0]
    );
  });
});
