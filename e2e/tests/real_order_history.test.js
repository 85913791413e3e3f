// Real chain: every order the session sees reaches the orders table, however the host folds the
// state-updates of a burst: 500 orders pushed one per ORDERS message (each message's list
// replaces the last), and two messages back to back.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const { RealChain, openConnected, until, skipReason, stopAll } = require('../lib/real-chain');

// One ORDERS message listing one working order of its own instrument.
function ordersMessage(id, symbol) {
  return {
    type: 'ORDERS',
    accountId: 'PAPER1',
    body: [
      {
        orderId: id,
        orderCode: 'C' + id,
        version: 1,
        type: 'LIMIT',
        status: 'WORKING',
        finalStatus: false,
        instrument: symbol,
        quantity: 1,
        limitPrice: 1,
        timeInForce: 'DAY',
        orderChainId: id,
        createdTime: 1765900000000 + id,
      },
    ],
  };
}

// The symbols of the orders table's rows.
function tableSymbols(page) {
  return page.evaluate(() => Array.from(document.getElementById('orders-table').tBodies[0].rows).map((r) => r.cells[0].textContent));
}

// Waits until every wanted symbol has its row; the failure says how many never came.
async function expectSymbols(page, wanted, what) {
  let left = wanted;
  try {
    await until(
      async () => {
        const shown = new Set(await tableSymbols(page));
        left = wanted.filter((s) => !shown.has(s));
        return left.length === 0;
      },
      { timeout: 30000, what }
    );
  } catch (e) {
    assert.fail(`${e.message}: ${left.length} of ${wanted.length} missing (${left.slice(0, 3).join(', ')}…)`);
  }
}

describe('real chain: the order history', { skip: skipReason }, () => {
  let suite;
  let chain;
  let page;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({});
    await chain.start();
    ({ page } = await openConnected(suite, chain));
  });
  after(() => stopAll(suite, chain));

  it('shows both orders of two messages sent back to back', async () => {
    await chain.sim.pushMessages([ordersMessage(7001, 'PAIRA'), ordersMessage(7002, 'PAIRB')]);
    await expectSymbols(page, ['PAIRA', 'PAIRB'], 'both orders in the table');
  });

  it('shows every one of 500 orders pushed one per message', async () => {
    const symbols = Array.from({ length: 500 }, (_, i) => 'BURST' + i);
    await chain.sim.pushMessages(symbols.map((s, i) => ordersMessage(8000 + i, s)));
    await expectSymbols(page, symbols, 'the 500 orders in the table');
  });
});
