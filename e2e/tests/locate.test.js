// Short locator pane: destinations, requests, quotes with their countdown, accept and
// decline, the automatic decline at expiry, and quotes in state snapshots that must not be
// revived once settled or expired.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const DESTS = ['ALPHA_ROUTE_SHORT_LOCATE', 'PLAIN_DEST'];

function inSeconds(s) {
  return new Date(Date.now() + s * 1000).toISOString();
}

async function openLocates(suite, table = {}) {
  const w = await h.openWindow(suite, { table: Object.assign({ get_short_locate_destinations: { result: DESTS } }, table) });
  await w.host.emit('short-locate-destinations', DESTS);
  await h.expectClass(w.page, '#locate-toggle', 'hidden', false);
  return w;
}

async function countdownSeconds(page) {
  const t = await h.text(page, '#lq-countdown');
  const m = /^(\d+)s$/.exec(t);
  assert.ok(m, `countdown text ${JSON.stringify(t)}`);
  return Number(m[1]);
}

describe('short locator pane', () => {
  let suite;
  before(async () => {
    suite = await Suite.start();
  });
  after(async () => {
    await suite.stop();
  });
  afterEach(async () => {
    await suite.close();
  });

  it('labels destinations, toggles the pane and validates a request', async () => {
    const { page, host } = await openLocates(suite, { request_short_locate: { pending: true } });
    const options = await page.evaluate(() => Array.from(document.querySelectorAll('#loc-dest option')).map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['ALPHA_ROUTE_SHORT_LOCATE', 'ALPHA ROUTE'],
      ['PLAIN_DEST', 'PLAIN DEST'],
    ]);
    await page.keyboard.press('l');
    await h.expectClass(page, '#locate-pane', 'hidden', false);
    await h.expectClass(page, '#locate-toggle', 'active');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'loc-symbol');
    assert.equal(await page.inputValue('#loc-symbol'), '');
    await page.click('#locate-close');
    await h.expectClass(page, '#locate-pane', 'hidden');
    await h.expectClass(page, '#locate-toggle', 'active', false);
    await page.click('#locate-toggle');
    await h.expectClass(page, '#locate-pane', 'hidden', false);

    await page.click('#loc-submit');
    await h.expectText(page, '#loc-status', 'Enter symbol');
    await page.fill('#loc-symbol', ' gme ');
    await page.fill('#loc-qty', '0');
    await page.click('#loc-submit');
    await h.expectText(page, '#loc-status', 'Enter quantity');
    await page.fill('#loc-qty', '2500');
    await page.selectOption('#loc-dest', 'PLAIN_DEST');
    await page.focus('#loc-symbol');
    await page.keyboard.press('Enter');
    assert.deepEqual(await host.waitForCall('request_short_locate'), { symbol: 'GME', quantity: 2500, destination: 'PLAIN_DEST' });
    await h.expectText(page, '#loc-status', 'Requesting...');
    assert.equal(await page.isDisabled('#loc-submit'), true);
    await host.settle('request_short_locate', { result: null });
    await h.expectText(page, '#loc-status', 'Locate requested for GME');
    assert.equal(await page.isEnabled('#loc-submit'), true);
    await page.click('#loc-submit');
    await host.settle('request_short_locate', { error: 'Not connected' });
    await h.expectText(page, '#loc-status', 'Error: Not connected');

    await host.emit('short-locate-destinations', []);
    await h.expectClass(page, '#locate-toggle', 'hidden');
    await page.click('#loc-submit');
    await h.expectText(page, '#loc-status', 'No destination');
  });

  it('opens on a locate update without taking the focus, so hotkeys stay on', async () => {
    const { page, host } = await openLocates(suite);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await host.emit('short-locate-update', fx.locate({ id: 'L9', symbol: 'GME', qty: 100, status: 'PENDING' }));
    await h.expectClass(page, '#locate-pane', 'hidden', false);
    assert.equal(await page.evaluate(() => document.activeElement === document.body), true);
    // "?" still reaches the hotkey handler: the splash opens
    await page.keyboard.press('Shift+?');
    await h.expectClass(page, '#hotkey-splash', 'hidden', false);
  });

  it('shows a quote with a countdown, accepts it and settles on the next update', async () => {
    const { page, host } = await openLocates(suite, { accept_short_locate: { pending: true } });
    const req = fx.locate({ id: 'L1', symbol: 'GME', qty: 2500, quote: fx.locateQuote({ available: 2500, rate: 0.0125, total: 31.25, expiresAt: inSeconds(25) }) });
    await host.emit('short-locate-update', fx.locate({ id: 'L1', symbol: 'GME', qty: 2500, status: 'PENDING' }));
    // the first update opens the closed pane; a pending request shows no quote
    await h.expectClass(page, '#locate-pane', 'hidden', false);
    await h.expectClass(page, '#locate-quote', 'hidden');
    await h.expectRows(page, 'locate-table', [['GME', '2,500', '--', 'PENDING', await page.evaluate(() => {
      const d = new Date('2026-12-15T14:30:00Z');
      const p = (n) => String(n).padStart(2, '0');
      return p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
    })]]);
    await host.emit('short-locate-update', req);
    await h.expectClass(page, '#locate-quote', 'hidden', false);
    assert.equal(await h.text(page, '#lq-symbol'), 'GME');
    assert.equal(await h.text(page, '#lq-avail'), '2,500');
    assert.equal(await h.text(page, '#lq-rate'), '$0.0125');
    assert.equal(await h.text(page, '#lq-total'), '$31.25');
    const first = await countdownSeconds(page);
    assert.ok(first >= 20 && first <= 25, `countdown ${first}`);
    await h.expectClass(page, '#lq-countdown', 'warning');
    await page.waitForFunction((f) => /^\d+s$/.test(document.getElementById('lq-countdown').textContent) && parseInt(document.getElementById('lq-countdown').textContent, 10) < f, first, { timeout: 4000 });
    assert.equal((await h.rows(page, 'locate-table'))[0][3], 'QUOTED');
    await h.expectClass(page, '#locate-table tbody tr:first-child td:nth-child(4)', 'accent');
    await screenshot(page, 'locate-quoted');

    await page.click('#lq-accept');
    assert.deepEqual(await host.waitForCall('accept_short_locate'), { locateId: 'L1' });
    assert.equal(await page.isDisabled('#lq-accept'), true);
    await host.settle('accept_short_locate', { result: null });
    await h.expectText(page, '#loc-status', 'Accepted GME');
    // the box stays until an update with another status arrives
    await h.expectClass(page, '#locate-quote', 'hidden', false);
    await host.emit('short-locate-update', Object.assign({}, req, { status: 'ACCEPTED' }));
    await h.expectClass(page, '#locate-quote', 'hidden');
    assert.equal((await h.rows(page, 'locate-table')).length, 1);
    await h.expectClass(page, '#locate-table tbody tr:first-child', 'final');
    await h.expectClass(page, '#locate-table tbody tr:first-child td:nth-child(4)', 'positive');
  });

  it('declines a quote by itself when it expires, once', async () => {
    const { page, host } = await openLocates(suite);
    const req = fx.locate({ id: 'L2', symbol: 'AMC', quote: fx.locateQuote({ expiresAt: inSeconds(3) }) });
    await host.emit('short-locate-update', req);
    await page.waitForFunction(() => /^[1-3]s$/.test(document.getElementById('lq-countdown').textContent));
    await h.expectClass(page, '#lq-countdown', 'urgent');
    assert.deepEqual(await host.waitForCall('decline_short_locate', 1, 10000), { locateId: 'L2' });
    await h.expectClass(page, '#locate-quote', 'hidden');
    assert.equal(await h.text(page, '#lq-countdown'), 'Expired');
    // snapshots that still carry the quoted request neither revive it nor decline it again
    for (let i = 0; i < 3; i++) await host.emit('state-update', { state: fx.state({ short_locate_requests: [req] }) });
    await page.waitForTimeout(1200);
    await h.expectClass(page, '#locate-quote', 'hidden');
    assert.equal((await host.calls('decline_short_locate')).length, 1);
  });

  it('declines at once a quote that arrives already expired', async () => {
    const { page, host } = await openLocates(suite, { decline_short_locate: { error: 'gone' } });
    await host.emit('short-locate-update', fx.locate({ id: 'L3', symbol: 'BB', quote: fx.locateQuote({ expiresAt: inSeconds(-5) }) }));
    assert.deepEqual(await host.waitForCall('decline_short_locate'), { locateId: 'L3' });
    await h.expectText(page, '#lq-countdown', 'Expired');
    await h.expectClass(page, '#locate-quote', 'hidden');
    // the failure of the automatic decline is not shown
    assert.equal(await h.text(page, '#loc-status'), '');
  });

  it('shows a quote from a state snapshot without opening the pane, and skips an expired one', async () => {
    const { page, host } = await openLocates(suite);
    const expired = fx.locate({ id: 'old', symbol: 'OLD', quote: fx.locateQuote({ expiresAt: inSeconds(-60) }) });
    const live = fx.locate({ id: 'new', symbol: 'NEW', createdAt: '2026-12-15T14:40:00Z', quote: fx.locateQuote({ expiresAt: inSeconds(120) }) });
    await host.emit('state-update', { state: fx.state({ short_locate_requests: [expired] }) });
    await page.waitForTimeout(150);
    await h.expectClass(page, '#locate-quote', 'hidden');
    await host.emit('state-update', { state: fx.state({ short_locate_requests: [expired, live] }) });
    await h.expectClass(page, '#locate-quote', 'hidden', false);
    await h.expectText(page, '#lq-symbol', 'NEW');
    assert.ok((await countdownSeconds(page)) > 30);
    await h.expectClass(page, '#lq-countdown', 'warning', false);
    await h.expectClass(page, '#locate-pane', 'hidden');
    await h.expectRows(page, 'locate-table', ['NEW', 'OLD'], (r) => r[0]);
    assert.equal((await host.calls('decline_short_locate')).length, 0);

    // an update for another, non-quoted request only changes its history row
    await host.emit('short-locate-update', Object.assign({}, expired, { status: 'FAILED', quote: null }));
    await h.expectText(page, '#locate-table tbody tr:nth-child(2) td:nth-child(4)', 'FAILED');
    await h.expectText(page, '#lq-symbol', 'NEW');
    await h.expectClass(page, '#locate-quote', 'hidden', false);
  });

  it('declines by the button, shows accept and decline failures, and clears on disconnect', async () => {
    const { page, host } = await openLocates(suite, { accept_short_locate: { error: 'Quote expired' } });
    const req = fx.locate({ id: 'L4', symbol: 'TSLA', quote: fx.locateQuote({ expiresAt: inSeconds(90) }) });
    await host.emit('short-locate-update', req);
    await h.expectClass(page, '#locate-quote', 'hidden', false);
    await page.click('#lq-accept');
    await h.expectText(page, '#loc-status', 'Accept error: Quote expired');
    assert.equal(await page.isEnabled('#lq-accept'), true);
    await page.click('#lq-decline');
    assert.deepEqual(await host.waitForCall('decline_short_locate'), { locateId: 'L4' });
    await h.expectText(page, '#loc-status', 'Declined TSLA');
    await host.reject('decline_short_locate', 'Not connected');
    await page.click('#lq-decline');
    await h.expectText(page, '#loc-status', 'Decline error: Not connected');

    await host.emit('connection-status', fx.DISCONNECTED);
    await h.expectClass(page, '#locate-pane', 'hidden');
    await h.expectClass(page, '#locate-toggle', 'hidden');
    await h.expectClass(page, '#locate-quote', 'hidden');
    await h.expectRows(page, 'locate-table', []);
    await h.expectClass(page, '#locate-empty', 'hidden', false);
    // "l" only works while connected
    await page.keyboard.press('l');
    await page.waitForTimeout(50);
    await h.expectClass(page, '#locate-pane', 'hidden');
  });
});
