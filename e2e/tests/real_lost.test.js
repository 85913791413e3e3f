// Real chain: the simulated platform goes away and comes back. The page shows the loss (dot,
// status, "stale since" marks on the figures, tables and quote line), refuses to price a limit
// key or a position's Close button off the quote from before the loss, and returns to the live
// look after the reconnect.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const { RealChain, openConnected, until, skipReason, stopAll } = require('../lib/real-chain');

const HOTKEYS = [{ key: 'Shift+Q', action: 'limit_buy', quantity: 5, price_offset: 0.01 }];

describe('real chain: a lost connection', { skip: skipReason }, () => {
  let suite;
  let chain;
  let page;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({ simArgs: ['--positions', 'AAPL:3'], config: { hotkeys: HOTKEYS } });
    await chain.start();
    ({ page } = await openConnected(suite, chain));
    await chain.sim.quote('AAPL', 12.34, 12.4, 12.37);
    await page.fill('#ob-symbol', 'AAPL');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.waitForFunction(() => {
      const b = document.querySelector('#ob-quote .bid');
      return b !== null && b.textContent === '12.34';
    }, null, { timeout: 15000 });
  });
  after(() => stopAll(suite, chain));

  it('shows the loss, refuses the stale quote, and comes back live', async () => {
    await chain.sim.control('POST', '/__sim/outage', { ms: 4000 });
    await page.waitForFunction(() => document.querySelector('#status-dot').className === 'lost', null, { timeout: 5000 });
    assert.match(await page.textContent('#status-text'), /^(Connection lost: |Connection to the platform lost|Reconnecting)/);
    for (const sel of ['#metrics-bar .stale-mark', '#positions-section .stale-mark', '#orders-section .stale-mark', '#ob-quote .stale']) {
      assert.match(await page.textContent(sel), /^stale since \d\d:\d\d:\d\d$/, sel);
    }
    await screenshot(page, 'real-lost');

    await page.keyboard.press('Shift+Q');
    await h.expectText(page, '#ob-status', 'Quote for AAPL is stale', 5000);

    await page.waitForFunction(() => document.querySelector('#status-dot').className === 'connected', null, { timeout: 30000 });
    assert.equal(await page.$('#metrics-bar .stale-mark'), null);
    // Still the quote from before the loss: still refused, until a fresh one arrives.
    await page.keyboard.press('Shift+Q');
    await h.expectText(page, '#ob-status', 'Quote for AAPL is stale', 5000);
    // The position's Close button refuses it the same way.
    await page.evaluate(() => {
      document.getElementById('ob-status').textContent = '';
    });
    await page.click('#positions-table button.btn-close[data-symbol="AAPL"]');
    await h.expectText(page, '#ob-status', 'Quote for AAPL is stale', 5000);
    const orders = (await chain.sim.requests()).filter((r) => r.path === '/api/orders/single' || r.path === '/api/positions/close');
    assert.equal(orders.length, 0, 'no order went out off the stale quote');

    // The host asked for AAPL again on the new session, so the next quote reaches the page.
    await until(async () => (await chain.sim.requests()).some((r) => r.path === '/api/marketdata' && r.body.includes('AAPL')), { what: 'AAPL asked again' });
    await chain.sim.quote('AAPL', 12.5, 12.56, 12.53);
    await page.waitForFunction(() => {
      const b = document.querySelector('#ob-quote .bid');
      return b !== null && b.textContent === '12.50' && !document.querySelector('#ob-quote .stale');
    }, null, { timeout: 15000 });
    await page.keyboard.press('Shift+Q');
    await h.expectText(page, '#ob-status', 'Buy 5 AAPL LMT 12.51 placed', 15000);
    await screenshot(page, 'real-back-live');
  });
});
