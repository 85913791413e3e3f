// Every text the trader must read is there in full at the window's default size (1000 x 620):
// the status line and first-run guidance, order outcomes and broker refusals, the account and
// the hotkey hint; and texts about a condition go once it has ended.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const LOST = { connected: false, account: '1001', status: 'Connection lost: no answer from the platform for 20 s' };
const HINT = '?: hotkeys | esc: config | c/d: connect/disconnect | b/s: buy/sell | l: locate | r: refresh | t: theme | m: messages | v: review';

describe('texts readable in full', () => {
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

  it('shows the first-run guidance in full until the status changes, or a click puts it away', async () => {
    const guidance = 'Error: No config loaded. Press Escape to configure.';
    const { page, host } = await h.openWindow(suite, { connected: false, table: { connect: { error: 'No config loaded. Press Escape to configure.' } } });
    await page.keyboard.press('c');
    await h.expectText(page, '#status-text', guidance);
    await h.expectReadable(page, '#full-texts [data-for="status-text"]', guidance);
    await screenshot(page, 'first-run');
    // a status that fits needs no note
    await host.set('connect', { result: null, emit: [{ event: 'connection-status', payload: fx.CONNECTED }] });
    await page.click('#connect-btn');
    await h.expectText(page, '#status-text', 'dxTrade');
    await page.waitForFunction(() => document.getElementById('full-texts').childElementCount === 0);
    await host.emit('connection-status', LOST);
    await h.expectReadable(page, '#full-texts [data-for="status-text"]', LOST.status);
    await page.click('#full-texts [data-for="status-text"]');
    await page.waitForFunction(() => document.getElementById('full-texts').childElementCount === 0);
  });

  it('shows outcomes, refusals, the account and the hotkey hint in full', async () => {
    const refusal = 'Order refused: INVALID_ORDER \u2014 Unknown instrument';
    const { page, host } = await h.openWindow(suite, {
      snapshot: fx.state({ prices: { AAPL: fx.quote('AAPL', 10.12, 10.13, 10.13) } }),
      table: {
        get_hotkeys: { result: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null }] },
        place_order: { result: '{"orderId":"9"}' },
      },
    });
    // the Locate button takes room from the account block
    await host.emit('short-locate-destinations', ['LOCATE_ONE_SHORT_LOCATE']);
    await h.expectClass(page, '#locate-toggle', 'hidden', false);
    await h.expectReadable(page, '#account-desc', 'DEMO-1001 \u00b7 Paper \u00b7 STOCK/OPTION \u00b7 USD');
    for (const [i, item] of HINT.split(' | ').entries()) await h.expectReadable(page, `#hotkeys > span:nth-child(${i + 1})`, item);
    await h.expectText(page, '#hotkeys', HINT);

    await h.enterSymbol(page, host, 'AAPL');
    await page.keyboard.press('Shift+!');
    await h.expectReadable(page, '#ob-status', 'Buy 100 AAPL LMT 10.12 placed');
    await host.reject('place_order', refusal);
    await page.keyboard.press('Shift+!');
    await h.expectReadable(page, '#ob-status', 'Error: ' + refusal);
    await screenshot(page, 'refusal');
    // a refusal longer than the bar's four lines is shown in full over the tables
    const long = 'HTTP error: HTTP 400 from http://127.0.0.1:39811/api/orders/single: {"errorCode":"INVALID_ORDER","description":"Unknown instrument"}';
    await host.reject('place_order', long);
    await page.keyboard.press('Shift+!');
    await h.expectReadable(page, '#full-texts [data-for="ob-status"]', 'Error: ' + long);
    // an outcome that fits puts the note away
    await host.respond('place_order', '{"orderId":"10"}');
    await page.keyboard.press('Shift+!');
    await h.expectReadable(page, '#ob-status', 'Buy 100 AAPL LMT 10.12 placed');
    await page.waitForFunction(() => document.getElementById('full-texts').childElementCount === 0);
    // the same room at the latency footer's side
    await host.emit('order-latency', { row: null, summary: { day: '2026-12-15', count: 3, p50_ms: 41, p99_ms: 180 } });
    await h.expectClass(page, '#latency-figures', 'hidden', false);
    await h.expectReadable(page, '#hotkeys > span:last-child', 'v: review');
  });

  it('clears a text once its condition has ended', async () => {
    const { page, host } = await h.openWindow(suite, {
      snapshot: fx.state({ prices: { AAPL: fx.quote('AAPL', 10.12, 10.13, 10.13) } }),
      table: {
        get_hotkeys: { result: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null }] },
      },
    });
    await h.enterSymbol(page, host, 'AAPL');

    // an order sent while the session is lost: the host's refusal goes with the reconnect
    await host.emit('connection-status', LOST);
    await h.expectClass(page, '#status-dot', 'lost');
    await host.reject('place_order', 'Not connected: connection lost, reconnecting');
    await page.fill('#ob-price', '10.10');
    await page.click('#ob-send');
    await h.expectReadable(page, '#ob-status', 'Error: Not connected: connection lost, reconnecting');
    await h.expectClass(page, '#ob-status', 'error');
    await host.emit('connection-status', fx.CONNECTED);
    await h.expectText(page, '#ob-status', '');

    // a quote from before the loss: refused until the quote is live again
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Quote for AAPL is stale');
    await host.emit('state-update', { state: fx.state({ prices: { AAPL: fx.quote('AAPL', 10.2, 10.21, 10.2) } }) });
    await h.expectText(page, '#ob-status', '');

    // after a refresh the status names the broker again
    const name = await h.text(page, '#status-text');
    await page.keyboard.press('r');
    await h.expectText(page, '#status-text', 'Refreshed');
    await h.expectText(page, '#status-text', name);
  });
});
