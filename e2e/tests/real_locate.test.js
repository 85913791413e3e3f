// Real chain: short locates against brisklot-sim dxtrade's locate dialogue. One quote is
// counted down and accepted; one with a short lifetime expires and the page declines it by
// itself; a refused request shows "Error: ...".
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const { RealChain, openConnected, until, skipReason, stopAll } = require('../lib/real-chain');

function locateCalls(log, kind) {
  return log.filter((r) => r.method === 'POST' && r.path === '/api/shortlocate/' + kind);
}

async function countdown(page) {
  const t = await h.text(page, '#lq-countdown');
  const m = /^(\d+)s$/.exec(t || '');
  return m ? parseInt(m[1], 10) : null;
}

describe('real chain: short locates', { skip: skipReason }, () => {
  let suite;
  let chain;
  let page;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({ simArgs: ['--locate-delay-ms', '200', '--locate-ttl-ms', '60000'] });
    await chain.start();
    ({ page } = await openConnected(suite, chain));
    await h.expectClass(page, '#locate-toggle', 'hidden', false, 15000);
    await page.keyboard.press('l');
    await h.expectClass(page, '#locate-pane', 'hidden', false);
    await page.waitForFunction(() => document.querySelectorAll('#loc-dest option').length === 2);
  });
  after(() => stopAll(suite, chain));

  async function request(symbol, qty) {
    await page.fill('#loc-symbol', symbol);
    await page.fill('#loc-qty', String(qty));
    await page.click('#loc-submit');
    await h.expectText(page, '#loc-status', 'Locate requested for ' + symbol, 15000);
  }

  it('quotes a locate, counts it down, and accepts it', async () => {
    await request('GME', 2500);
    const issued = locateCalls(await chain.sim.requests(), 'issue').pop();
    assert.match(issued.target, /symbol=GME/);
    assert.match(issued.target, /quantity=2500/);
    await h.expectClass(page, '#locate-quote', 'hidden', false, 15000);
    await h.expectText(page, '#lq-symbol', 'GME');
    const first = await until(() => countdown(page), { what: 'a countdown' });
    assert.ok(first > 0 && first <= 60, String(first));
    await until(async () => {
      const now = await countdown(page);
      return now !== null && now < first;
    }, { timeout: 5000, what: 'the countdown to go down' });
    await screenshot(page, 'real-locate-quoted');
    await page.click('#lq-accept');
    await h.expectText(page, '#loc-status', 'Accepted GME', 15000);
    const accept = locateCalls(await chain.sim.requests(), 'accept').pop();
    assert.equal(accept.status, 200);
    await until(async () => {
      const rows = await h.rows(page, 'locate-table');
      return rows.length && rows[0][0] === 'GME' && rows[0][3] === 'ACCEPTED';
    }, { what: 'the accepted row' });
    await screenshot(page, 'real-locate-accepted');
  });

  it('a quote that runs out is shown expired and declined by the page itself', async () => {
    await chain.sim.control('DELETE', '/__sim/requests');
    await request('AMC', 300);
    const quoted = await until(async () => (await chain.sim.state()).locates.find((l) => l.symbol === 'AMC' && l.status === 'QUOTED'), {
      what: 'the AMC quote',
    });
    await h.expectText(page, '#lq-symbol', 'AMC', 15000);
    // the sim's quote lives a minute; its push channel then carries the same quote with an
    // expiry three seconds ahead, so the page's countdown ends while the sim still quotes it
    const expires = Date.now() + 3000;
    const body = Object.assign({}, quoted, { expiresAt: new Date(expires).toISOString(), expirationTime: expires });
    await chain.sim.pushMessages({ type: 'SHORT_LOCATE_QUOTE', accountId: 'PAPER1', body });
    const decline = await until(async () => locateCalls(await chain.sim.requests(), 'decline').pop(), { timeout: 15000, what: 'the decline' });
    assert.match(decline.target, new RegExp('locateId=' + quoted.id));
    assert.equal(decline.status, 200);
    await h.expectClass(page, '#locate-quote', 'hidden', true, 10000);
    await until(async () => {
      const rows = await h.rows(page, 'locate-table');
      const row = rows.find((r) => r[0] === 'AMC');
      return row && row[3] === 'DECLINED';
    }, { what: 'the AMC row declined' });
    assert.equal((await chain.sim.state()).locates.find((l) => l.id === quoted.id).status, 'DECLINED');
    assert.equal(locateCalls(await chain.sim.requests(), 'decline').length, 1, 'declined once');
    await screenshot(page, 'real-locate-expired');
  });

  it('a refused locate request shows "Error: ..."', async () => {
    await chain.sim.refuseOnce('POST', '/api/shortlocate/issue', 400, 'NO_INVENTORY', 'Nothing to borrow');
    await page.fill('#loc-symbol', 'BYND');
    await page.fill('#loc-qty', '100');
    await page.click('#loc-submit');
    await page.waitForFunction(() => document.getElementById('loc-status').textContent.startsWith('Error: '), null, { timeout: 15000 });
    assert.match(await h.text(page, '#loc-status'), /Nothing to borrow|400/);
  });
});
