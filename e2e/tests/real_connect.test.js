// Real chain: the page over brisklot-gui --headless over brisklot-sim dxtrade. Connecting
// shows the sim's metrics, positions (valued at the quotes the host asks for them), orders and
// account; switching accounts clears the
// page's order history and shows the other account.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const { RealChain, openConnected, until, skipReason, stopAll } = require('../lib/real-chain');

describe('real chain: connect and accounts', { skip: skipReason }, () => {
  let suite;
  let chain;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({
      simArgs: ['--accounts', 'PAPER1:paper,PAPER2:paper,LIVE1:live', '--positions', 'AAPL:10,MSFT:-5'],
    });
    await chain.start();
  });
  after(() => stopAll(suite, chain));

  it('connects and shows the metrics, positions, orders and account of the sim', async () => {
    const { page } = await openConnected(suite, chain);
    const st = await chain.sim.state();
    const acct = st.accounts.find((a) => a.id === 'PAPER1');
    await h.expectText(page, '#status-text', 'dxTrade', 10000);
    await h.expectText(page, '#account-desc', 'PAPER1 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD');
    await h.expectText(page, '#m-bp', acct.metrics.stockBuyingPower.toFixed(2), 10000);
    await h.expectText(page, '#pos-count', '2', 10000);
    const pos = await h.rows(page, 'positions-table');
    const bySym = Object.fromEntries(pos.map((r) => [r[0], r]));
    assert.ok(bySym.AAPL && bySym.MSFT, JSON.stringify(pos));
    assert.equal(bySym.AAPL[1], '10.0');
    assert.equal(bySym.MSFT[1], '-5.0');
    // the host asks the open positions' quotes itself and values them: Last and Unrealized P&L
    await page.waitForFunction(
      () =>
        Array.from(document.getElementById('positions-table').tBodies[0].rows).every(
          (r) => /^\d+\.\d\d$/.test(r.cells[4].textContent) && /^[+-]\d+\.\d\d$/.test(r.cells[5].textContent)
        ),
      null,
      { timeout: 10000 }
    );
    assert.match(await h.text(page, '#pos-unrealized'), /^Unrealized [+-]\d+\.\d\d$/);
    await h.expectText(page, '#ord-count', '2', 10000);
    const ords = await h.rows(page, 'orders-table');
    assert.deepEqual(ords.map((r) => r[0]).sort(), ['AAPL', 'MSFT']);
    assert.deepEqual(ords.map((r) => r[1]).sort(), ['BUY', 'SELL']);
    const opts = await page.$$eval('#account-select option', (os) => os.map((o) => o.value));
    assert.deepEqual(opts, ['PAPER1', 'PAPER2', 'LIVE1']);
    await screenshot(page, 'real-connected');
    assert.deepEqual(chain.bridge.protocolErrors, []);
  });

  it('switches accounts: the order history is cleared and the other account shown', async () => {
    const page = suite.openPages[0].page;
    await page.selectOption('#account-select', 'PAPER2');
    await chain.sim.waitForRequest((r) => r.path === '/api/accounts/switch' && r.target.includes('accountId=PAPER2'), { what: 'the switch' });
    await h.expectText(page, '#account-desc', 'PAPER2 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD', 10000);
    await h.expectText(page, '#ord-count', '0', 10000);
    await h.expectText(page, '#pos-count', '0', 10000);
    assert.deepEqual(await h.rows(page, 'orders-table'), []);
    await page.waitForFunction(() => document.getElementById('status-text').textContent === 'dxTrade');
    await screenshot(page, 'real-switched');
  });

  it('a live account is refused with "Switch failed: Blocked: ..."; a switch the platform answers 404 is only logged', async () => {
    const page = suite.openPages[0].page;
    await page.selectOption('#account-select', 'LIVE1');
    await h.expectText(page, '#status-text', 'Switch failed: Blocked: LIVE1 is a live account (enable Allow Live Accounts in config)', 15000);
    assert.equal(await h.text(page, '#account-desc'), 'PAPER2 \u00b7 Paper \u00b7 STOCK/ETF \u00b7 USD');
    await screenshot(page, 'real-switch-refused');

    await chain.sim.refuseOnce('POST', '/api/accounts/switch', 404, 'NOT_FOUND', 'No such account');
    await page.selectOption('#account-select', 'PAPER1');
    await until(() => chain.bridge.stderr.some((l) => l.includes('[auth] switch_account got 404 for account PAPER1')), { what: 'the logged 404' });
  });
});
