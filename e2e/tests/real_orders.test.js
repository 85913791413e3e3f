// Real chain: trading keys and the order bar over brisklot-gui --headless against
// brisklot-sim dxtrade, read back from the sim's request log: a limit buy at bid + offset
// rounded to cents, closing half of 3 shares, sizing from buying power, a cancel, and the
// sim's refusals shown with their prefixes.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const { RealChain, openConnected, until, skipReason, stopAll } = require('../lib/real-chain');

const HOTKEYS = [
  { key: 'Shift+Q', action: 'limit_buy', quantity: 5, price_offset: 0.013 },
  { key: 'Shift+W', action: 'limit_buy', quantity: 1, price_offset: -5 },
  { key: 'Shift+C', action: 'close_half' },
  { key: 'Shift+H', action: 'fill_half_bp' },
];

function orderBodies(log) {
  return log.filter((r) => r.method === 'POST' && r.path === '/api/orders/single').map((r) => ({ seq: r.seq, status: r.status, body: JSON.parse(r.body) }));
}

describe('real chain: orders', { skip: skipReason }, () => {
  let suite;
  let chain;
  let page;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({ simArgs: ['--positions', 'AAPL:3'], config: { hotkeys: HOTKEYS } });
    await chain.start();
    ({ page } = await openConnected(suite, chain));
    await chain.sim.quote('AAPL', 12.344, 12.4, 12.37);
    await page.fill('#ob-symbol', 'AAPL');
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await page.waitForFunction(() => {
      const b = document.querySelector('#ob-quote .bid');
      return b !== null && b.textContent === '12.34';
    }, null, { timeout: 15000 });
  });
  after(() => stopAll(suite, chain));

  it('a limit-buy key sends bid + offset rounded to cents to the sim', async () => {
    await page.keyboard.press('Shift+Q');
    await h.expectText(page, '#ob-status', 'Buy 5 AAPL LMT 12.36 placed', 15000);
    const sent = await until(async () => orderBodies(await chain.sim.requests()).pop(), { what: 'the order' });
    assert.equal(sent.status, 200);
    assert.equal(sent.body.limitPrice, 12.36);
    assert.equal(sent.body.quantity, 5);
    assert.equal(sent.body.orderType, 'LIMIT');
    await h.expectText(page, '#ord-count', '2', 10000);
    await screenshot(page, 'real-limit-buy');
  });

  it('closing half of 3 shares sends 2', async () => {
    await chain.sim.control('DELETE', '/__sim/requests');
    await page.keyboard.press('Shift+C');
    await h.expectText(page, '#ob-status', 'Close of half AAPL placed', 15000);
    const sent = await until(async () => orderBodies(await chain.sim.requests()).pop(), { what: 'the close order' });
    assert.equal(Math.abs(sent.body.quantity), 2);
    assert.ok(sent.body.quantity < 0, 'a sell: ' + JSON.stringify(sent.body));
    assert.equal(sent.status, 200);
    await until(async () => (await chain.sim.state()).accounts[0].orders.find((o) => o.instrument === 'AAPL' && o.quantity === -2), {
      what: 'the sell of 2 in the sim',
    });
  });

  it('sizes 50 % of 10,000.00 buying power at an ask of 33.00 as 151 shares', async () => {
    await chain.sim.quote('AAPL', 32.95, 33.0, 33.0);
    await page.waitForFunction(() => {
      const a = document.querySelector('#ob-quote .ask');
      return a !== null && a.textContent === '33.00';
    }, null, { timeout: 10000 });
    // the resting sell of 2 fills at this bid; its metrics come first
    await until(async () => {
      const p = (await chain.sim.state()).accounts[0].positions.find((x) => x.symbol === 'AAPL');
      return p && p.quantity === 1;
    }, { what: 'the sell of 2 filled' });
    // the close's fill is told when the page sees it, not before
    await page.waitForFunction(() => /^Sold 2 AAPL @ \d+\.\d\d$/.test(document.getElementById('ob-status').textContent), null, { timeout: 10000 });
    // the sim has no control for metrics: its own push channel carries the scripted ones
    const st = await chain.sim.state();
    const metrics = Object.assign({}, st.accounts[0].metrics, { stockBuyingPower: 10000 });
    await chain.sim.pushMessages({ type: 'ACCOUNT_METRICS', accountId: 'PAPER1', body: { allMetrics: metrics } });
    await h.expectText(page, '#m-bp', '10000.00', 10000);
    await page.keyboard.press('Shift+H');
    await h.expectText(page, '#ob-status', '50% BP = 151 shares @ $33.00');
    assert.equal(await page.inputValue('#ob-qty'), '151');
    await screenshot(page, 'real-sizing');
  });

  it('cancels a resting order from its row', async () => {
    await chain.sim.quote('AAPL', 12.344, 12.4, 12.37);
    await page.waitForFunction(() => document.querySelector('#ob-quote .bid')?.textContent === '12.34', null, { timeout: 10000 });
    await chain.sim.control('DELETE', '/__sim/requests');
    await page.keyboard.press('Shift+W');
    await h.expectText(page, '#ob-status', 'Buy 1 AAPL LMT 7.34 placed', 15000);
    const sent = orderBodies(await chain.sim.requests()).pop();
    const resting = await until(async () => (await chain.sim.state()).accounts[0].orders.find((o) => o.limitPrice === 7.34 && o.status === 'WORKING'), {
      what: 'the resting order',
    });
    const chainId = String(resting.orderChainId);
    await page.waitForSelector(`#orders-table button.btn-cancel[data-chain="${chainId}"]`, { timeout: 10000 });
    await page.click(`#orders-table button.btn-cancel[data-chain="${chainId}"]`);
    const del = await chain.sim.waitForRequest((r) => r.method === 'DELETE' && r.path === '/api/orders/cancel', { what: 'the cancel' });
    assert.match(del.target, new RegExp('orderChainId=' + chainId));
    assert.equal(del.status, 200);
    assert.equal(sent.body.limitPrice, 7.34);
    await page.waitForFunction((id) => document.querySelector(`#orders-table button.btn-cancel[data-chain="${id}"]`) === null, chainId, { timeout: 10000 });
    await screenshot(page, 'real-cancelled');
  });

  it('shows the sim refusing an order (400) as "Error: ..." and a refused cancel as "Cancel error: ..."', async () => {
    await chain.sim.refuseOnce('POST', '/api/orders/single', 400, 'INVALID_QUANTITY', 'Quantity is too large');
    await page.keyboard.press('Shift+Q');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent.startsWith('Error: '), null, { timeout: 15000 });
    const shown = await h.text(page, '#ob-status');
    assert.match(shown, /Quantity is too large|400/);
    await h.expectClass(page, '#ob-status', 'error');
    await screenshot(page, 'real-order-refused');

    // the order bar's own send goes the same way
    await chain.sim.refuseOnce('POST', '/api/orders/single', 400, 'X', 'Refused by sim');
    await page.fill('#ob-qty', '1');
    await page.fill('#ob-price', '7.00');
    await page.click('#ob-send');
    await page.waitForFunction(() => document.getElementById('ob-status').textContent.startsWith('Error: '), null, { timeout: 15000 });
    assert.match(await h.text(page, '#ob-status'), /Refused by sim|400/);

    // a resting order whose cancel the sim refuses
    await page.keyboard.press('Shift+W');
    await h.expectText(page, '#ob-status', 'Buy 1 AAPL LMT 7.34 placed', 15000);
    const working = await until(async () => (await chain.sim.state()).accounts[0].orders.filter((o) => o.status === 'WORKING' && o.limitPrice === 7.34).pop(), { what: 'a working order' });
    await chain.sim.refuseOnce('DELETE', '/api/orders/cancel', 409, 'FINAL', 'Order is final');
    const btn = `#orders-table button.btn-cancel[data-chain="${working.orderChainId}"]`;
    await page.waitForSelector(btn, { timeout: 10000 });
    await page.click(btn);
    await page.waitForFunction(() => document.getElementById('ob-status').textContent.startsWith('Cancel error: '), null, { timeout: 15000 });
    assert.match(await h.text(page, '#ob-status'), /Order is final|409/);
  });
});
