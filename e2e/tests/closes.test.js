// Closing positions from the window: a closed row stays in place, flat, so the second click of a
// double-click lands on it and not on the row below; "Closing…" while a close works (the page's
// own command, or the host's position-closing); the Close button refuses a stale quote as the
// hotkeys do; the texts say what was placed and then what filled; an unknown P&L is "—".
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const PRICES = {
  AAPL: fx.quote('AAPL', 187.2, 187.3, 187.25),
  MSFT: fx.quote('MSFT', 410.1, 410.3, 410.2),
};
const TWO = () => [fx.position('AAPL', 3, 561.6, 187.2), fx.position('MSFT', 5, 2050, 410)];
const stateOf = (positions, over = {}) => ({ state: fx.state({ positions, prices: PRICES, ...over }) });
const CLOSE_X = [{ key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null }];

const row = (n) => `#positions-table tbody tr:nth-child(${n})`;
const button = (n) => row(n) + ' .btn-close';

async function closesOf(host) {
  return (await host.argsOf('close_symbol_position')).map((a) => a.symbol);
}

describe('closing positions', () => {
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

  it('keeps a closed row under the pointer: a double-click on Close closes the aimed row once and nothing below', async () => {
    // The host answers the close and, before the second click, the position is gone.
    const { page, host } = await h.openWindow(suite, {
      snapshot: stateOf(TWO()).state,
      table: { close_symbol_position: { result: '{"orderId":"c1"}', emit: [{ event: 'state-update', payload: stateOf([fx.position('MSFT', 5, 2050, 410)]) }] } },
    });
    await h.expectRows(page, 'positions-table', ['AAPL', 'MSFT'], (r) => r[0]);
    const box = await page.locator(button(1)).boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.click(x, y);
    await h.expectText(page, '#ob-status', 'Close of 3 AAPL placed');
    // AAPL is gone from the host's list: its row stays where it was, flat, its Close disabled
    await h.expectClass(page, row(1), 'flat');
    assert.deepEqual(await h.rows(page, 'positions-table'), [
      ['AAPL', '0.0', '561.60', '187.20', '--', '\u2014', 'Close'],
      ['MSFT', '5.0', '2050.00', '410.00', '--', '\u2014', 'Close'],
    ]);
    assert.equal(await page.isDisabled(button(1)), true);
    await screenshot(page, 'close-row-held');
    // the second click of the double-click lands on the same spot
    await page.mouse.click(x, y);
    // then the row goes, and MSFT moves up
    await h.expectRows(page, 'positions-table', ['MSFT'], (r) => r[0]);
    assert.deepEqual(await closesOf(host), ['AAPL']);

    // A real double-click, answered at once, closes once as well.
    await host.set('close_symbol_position', { result: '{"orderId":"c2"}', emit: [{ event: 'state-update', payload: stateOf([]) }] });
    await host.emit('state-update', stateOf(TWO()));
    await h.expectRows(page, 'positions-table', ['AAPL', 'MSFT'], (r) => r[0]);
    await page.mouse.dblclick(x, y);
    await h.expectRows(page, 'positions-table', [], (r) => r[0]);
    assert.deepEqual(await closesOf(host), ['AAPL', 'AAPL']);
  });

  it('says "Closing…" while the close is with the host or working, from position-closing and get_position_closing', async () => {
    // A page loaded while connected asks what is closing.
    const { page, host } = await h.openWindow(suite, {
      connected: false,
      table: {
        get_hotkeys: { result: CLOSE_X },
        get_state: { result: { connected: true, account: '1001', state: stateOf(TWO()).state } },
        get_position_closing: { result: { account: '1001', symbols: { AAPL: 3 } } },
        close_symbol_position: { pending: true },
      },
    });
    await h.expectText(page, button(1), 'Closing\u2026');
    assert.equal(await page.isDisabled(button(1)), true);
    await h.expectText(page, button(2), 'Close');
    assert.equal(await page.isEnabled(button(2)), true);

    // The closing order filled: the host says nothing is closing.
    await host.emit('position-closing', { account: '1001', symbols: {} });
    await h.expectText(page, button(1), 'Close');
    assert.equal(await page.isEnabled(button(1)), true);

    // The page's own close marks the row as the click lands, and the host's mark holds it on
    // after the answer, until the close ends.
    await page.click(button(2));
    await h.expectText(page, button(2), 'Closing\u2026');
    assert.equal(await page.isDisabled(button(2)), true);
    await host.emit('position-closing', { account: '1001', symbols: { MSFT: 5, AAPL: 0 } });
    await host.settle('close_symbol_position', { result: '{"orderId":"m1"}' });
    await h.expectText(page, '#ob-status', 'Close of 5 MSFT placed');
    assert.equal(await h.text(page, button(2)), 'Closing\u2026');
    assert.equal(await h.text(page, button(1)), 'Close');
    await screenshot(page, 'close-closing');

    // A close key while it works: the host refuses, and the page says so as a close error.
    await h.enterSymbol(page, host, 'msft');
    await page.keyboard.press('Shift+X');
    await host.settle('close_symbol_position', { error: 'Nothing left to close: 5 MSFT already closing' });
    await h.expectText(page, '#ob-status', 'Close error: Nothing left to close: 5 MSFT already closing');

    // The fill is told when the state shows it; the row, gone, is held flat and then goes.
    await host.emit('position-closing', { account: '1001', symbols: {} });
    await host.emit(
      'state-update',
      stateOf([fx.position('AAPL', 3, 561.6, 187.2)], { orders: [fx.order({ id: 'm1', symbol: 'MSFT', side: 'SELL', qty: 5, filled: -5, avg: 410.25, status: 'FILLED', effect: 'CLOSING' })] })
    );
    await h.expectText(page, '#ob-status', 'Sold 5 MSFT @ 410.25');
    await h.expectRows(page, 'positions-table', ['AAPL'], (r) => r[0]);
    assert.deepEqual(await closesOf(host), ['MSFT', 'MSFT']);
  });

  it('refuses to close off a stale quote from the button as from the key, with the same text', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: stateOf(TWO()).state, table: { get_hotkeys: { result: CLOSE_X } } });
    await h.expectRows(page, 'positions-table', ['AAPL', 'MSFT'], (r) => r[0]);
    await host.emit('connection-status', { connected: false, account: '1001', status: 'Connection lost: no data for 20 s' });
    await h.expectText(page, '#status-text', 'Connection lost: no data for 20 s');
    // Back, with the same quotes as before the loss: not seen since, so stale.
    await host.emit('connection-status', fx.CONNECTED);
    await host.emit('state-update', stateOf(TWO()));
    await h.expectText(page, '#connect-btn', 'Disconnect');
    await h.expectRows(page, 'positions-table', ['AAPL', 'MSFT'], (r) => r[0]);
    await page.click(button(1));
    await h.expectText(page, '#ob-status', 'Quote for AAPL is stale');
    await h.expectClass(page, '#ob-status', 'error');
    await h.enterSymbol(page, host, 'aapl');
    await page.evaluate(() => {
      document.getElementById('ob-status').textContent = '';
    });
    await page.keyboard.press('Shift+X');
    await h.expectText(page, '#ob-status', 'Quote for AAPL is stale');
    assert.deepEqual(await closesOf(host), []);

    // A fresh quote prices the close again.
    await host.emit('state-update', stateOf(TWO(), { prices: { ...PRICES, AAPL: fx.quote('AAPL', 190, 190.2, 190.1) } }));
    await h.expectText(page, '#ob-quote .bid', '190.00');
    await page.click(button(1));
    assert.deepEqual(await host.waitForOrderCall('close_symbol_position'), { symbol: 'AAPL', fraction: 1, price: 190.15 });
  });

  it('shows "\u2014" for a P&L the host does not know, never +0.00', async () => {
    const metrics = Object.assign({}, fx.METRICS, { openPl: null, dayClosedPl: null });
    const { page, host } = await h.openWindow(suite, { snapshot: stateOf(TWO(), { metrics }).state });
    await host.emit('position-pnl', {
      account: '1001',
      total_unrealized: null,
      positions: [
        { symbol: 'AAPL', quantity: 3, last: 190.2, unrealized: 9 },
        { symbol: 'MSFT', quantity: 5, last: null, unrealized: null },
      ],
    });
    await h.expectText(page, '#pos-unrealized', 'Unrealized \u2014');
    await h.expectRows(page, 'positions-table', [
      ['190.20', '+9.00'],
      ['--', '\u2014'],
    ], (r) => r.slice(4, 6));
    assert.equal(await page.getAttribute(row(2) + ' td.unrealized', 'class'), 'num unrealized');
    assert.equal(await h.text(page, '#m-openpl'), '\u2014');
    assert.equal(await h.text(page, '#m-dayrpl'), '\u2014');
    assert.equal(await page.getAttribute('#m-openpl', 'class'), 'metric-value');

    // Priced again: the figures come back.
    await host.emit('position-pnl', { account: '1001', total_unrealized: 0, positions: [{ symbol: 'MSFT', quantity: 5, last: 410, unrealized: 0 }] });
    await h.expectText(page, '#pos-unrealized', 'Unrealized +0.00');
    await h.expectText(page, row(2) + ' td.unrealized', '+0.00');
  });
});
