// The order-bar words for an order sent from this window: what a reply says was placed, and what
// the broker's data says became of it. A reply is never a fill; a part-filled cancel says both.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { closePlacedText, outcomeText, placedText, priceText } from '../../frontend/ordertext.js';

// An order as the host writes it, with only the keys the texts read.
const order = (over) => Object.assign({ orderId: '1', instrument: 'AAPL', side: 'BUY', quantity: 100, filledQuantity: 0, averagePrice: null, status: 'WORKING', actionCode: null }, over);

describe('placed', () => {
  const cases = [
    ['a limit buy, cents kept', { side: 'BUY', quantity: 1, symbol: 'TSLA', orderType: 'LIMIT', price: 182.4 }, 'Buy 1 TSLA LMT 182.40 placed'],
    ['a market sell has no price', { side: 'SELL', quantity: 7, symbol: 'AAPL', orderType: 'MARKET', price: null }, 'Sell 7 AAPL MKT placed'],
    ['a sub-penny limit keeps its digits', { side: 'BUY', quantity: 1000, symbol: 'PENY', orderType: 'LIMIT', price: 0.1234 }, 'Buy 1000 PENY LMT 0.1234 placed'],
    ['a float tail is not shown', { side: 'SELL', quantity: 5, symbol: 'XYZ', orderType: 'LIMIT', price: 0.1 + 0.2 }, 'Sell 5 XYZ LMT 0.30 placed'],
  ];
  for (const [what, o, want] of cases) it(what, () => assert.equal(placedText(o), want));

  it('a close names the shares last seen held, half of them as a half', () => {
    assert.equal(closePlacedText('AAPL', 1, 100), 'Close of 100 AAPL placed');
    assert.equal(closePlacedText('TSLA', 1, -20), 'Close of 20 TSLA placed');
    assert.equal(closePlacedText('AAPL', 0.5, 3), 'Close of half AAPL placed');
    assert.equal(closePlacedText('GONE', 1, undefined), 'Close of GONE placed');
  });
});

describe('outcome', () => {
  const cases = [
    ['still working: nothing to tell', order({ status: 'WORKING', filledQuantity: 40 }), null],
    ['a buy filled', order({ status: 'FILLED', quantity: 1, instrument: 'TSLA', filledQuantity: 1, averagePrice: 182.4 }), ['Bought 1 TSLA @ 182.40', 'ok']],
    ['a sell filled (the broker signs its quantity)', order({ status: 'FILLED', side: 'SELL', filledQuantity: -100, averagePrice: 12.35 }), ['Sold 100 AAPL @ 12.35', 'ok']],
    ['completed counts as filled', order({ status: 'COMPLETED', filledQuantity: 100, averagePrice: 10 }), ['Bought 100 AAPL @ 10.00', 'ok']],
    ['a fill without its price', order({ status: 'FILLED', filledQuantity: 100 }), ['Bought 100 AAPL', 'ok']],
    ['cancelled with nothing filled', order({ status: 'CANCELLED' }), ['Cancelled BUY 100 AAPL', 'error']],
    ['cancelled after a part filled: what was ordered, and the part', order({ status: 'CANCELED', filledQuantity: 40 }), ['Cancelled BUY 100 AAPL (40 filled)', 'error']],
    ['expired after a part filled', order({ status: 'EXPIRED', side: 'SELL', quantity: 50, filledQuantity: -10 }), ['Expired SELL 50 AAPL (10 filled)', 'error']],
    ['rejected with the broker\'s reason', order({ status: 'REJECTED', actionCode: 'Insufficient buying power' }), ['Rejected: Insufficient buying power', 'error']],
    ['rejected without one', order({ status: 'rejected' }), ['Rejected: no reason given', 'error']],
  ];
  for (const [what, o, want] of cases) {
    it(what, () => {
      const got = outcomeText(o);
      assert.deepEqual(got === null ? null : [got.text, got.kind], want);
    });
  }

  it('a price is written with cents, or the digits it has', () => {
    assert.deepEqual([12.3, 7, 0.0051, null].map(priceText), ['12.30', '7.00', '0.0051', '--']);
  });
});
