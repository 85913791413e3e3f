// Window layout and live tables: connecting, the money figures, positions, the session order
// history, cancels, closes, account switching and the disconnected look. (The P&L columns are
// the host's: pnl.test.js.)
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const { FakeHost } = require('../lib/fake-host');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

describe('window layout and live tables', () => {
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

  it('connects and shows metrics, positions, orders and the account', async () => {
    const snapshot = fx.state({
      orders: [
        fx.order({ chain: 'c1', symbol: 'AAPL', side: 'BUY', qty: 3, limit: 187.2, avg: 187.2, filled: 3, status: 'FILLED', time: '2026-12-15T14:30:00Z' }),
        fx.order({ chain: 'c2', symbol: 'TSLA', side: 'SELL', qty: 20, limit: 241.5, status: 'WORKING', time: '2026-12-15T14:35:00Z' }),
      ],
    });
    const host = new FakeHost({
      connect: {
        result: null,
        emit: [
          { event: 'connection-status', payload: fx.CONNECTED },
          { event: 'state-update', payload: { state: snapshot } },
        ],
      },
      get_short_locate_destinations: { result: ['LOCATE_ONE_SHORT_LOCATE'] },
    });
    const { page } = await suite.open(host);
    await host.ready();
    await h.dismissSplash(page);
    assert.equal(await h.text(page, '#status-text'), 'Disconnected');
    assert.equal(await h.text(page, '#m-equity'), '--');
    await h.expectClass(page, '#order-bar', 'hidden');
    await screenshot(page, 'disconnected');

    await page.click('#connect-btn');
    await h.expectText(page, '#status-text', 'dxTrade');
    await h.expectText(page, '#connect-btn', 'Disconnect');
    await h.expectClass(page, '#connect-btn', 'connected');
    await h.expectClass(page, '#status-dot', 'connected');
    await h.expectClass(page, '#order-bar', 'hidden', false);
    await h.expectClass(page, '#account-select', 'hidden', false);
    assert.deepEqual(
      (await host.calls()).map((c) => c.cmd).filter((c) => ['get_config', 'connect', 'get_short_locate_destinations'].includes(c)).slice(-3),
      ['get_config', 'connect', 'get_short_locate_destinations']
    );

    await h.expectText(page, '#m-equity', '52340.12');
    assert.equal(await h.text(page, '#m-bp'), '10000.00');
    assert.equal(await h.text(page, '#m-openpl'), '-125.40');
    await h.expectClass(page, '#m-openpl', 'negative');
    assert.equal(await h.text(page, '#m-dayrpl'), '312.75');
    await h.expectClass(page, '#m-dayrpl', 'positive');
    assert.equal(await h.text(page, '#m-margin'), '4129.62');

    assert.equal(await h.text(page, '#pos-count'), '2');
    assert.deepEqual(await h.rows(page, 'positions-table'), [
      ['AAPL', '3.0', '561.60', '187.20', '--', '\u2014', 'Close'],
      ['TSLA', '-20.0', '-4812.40', '240.62', '--', '\u2014', 'Close'],
    ]);
    await h.expectClass(page, '#positions-empty', 'hidden');

    assert.equal(await h.text(page, '#ord-count'), '2');
    const orders = await h.rows(page, 'orders-table');
    assert.deepEqual(
      orders.map((r) => r.filter((_, i) => i !== 8)),
      [
        ['TSLA', 'SELL', 'LIMIT', '20.0', '241.50', '--', '--', 'WORKING', '--', 'Cancel'],
        ['AAPL', 'BUY', 'LIMIT', '3.0', '187.20', '187.20', '--', 'FILLED', '--', ''],
      ]
    );
    assert.match(orders[0][8], /^\d\d:\d\d:\d\d$/);
    assert.equal(await page.evaluate(() => document.querySelector('#orders-table tbody tr:nth-child(2)').className), 'final');

    assert.equal(await h.text(page, '#account-desc'), 'DEMO-1001 \u00b7 Paper \u00b7 STOCK/OPTION \u00b7 USD');
    const options = await page.evaluate(() => Array.from(document.querySelectorAll('#account-select option')).map((o) => [o.value, o.textContent]));
    assert.deepEqual(options, [
      ['1001', '1001 \u00b7 DEMO-1001 \u00b7 Paper'],
      ['1002', '1002 \u00b7 LIVE-1002 \u00b7 Live'],
    ]);
    assert.equal(await page.inputValue('#account-select'), '1001');
    await h.expectClass(page, '#locate-toggle', 'hidden', false);
    await page.waitForFunction(() => /^Updated: \d\d:\d\d:\d\d$/.test(document.getElementById('last-update').textContent));
    await screenshot(page, 'connected');
  });

  it('shows connect and disconnect failures with their prefix', async () => {
    const { page, host } = await h.openWindow(suite, { connected: false, table: { connect: { error: 'Login failed: bad password' } } });
    await page.keyboard.press('c');
    await h.expectText(page, '#status-text', 'Error: Login failed: bad password');
    assert.equal(await page.isEnabled('#connect-btn'), true);

    await host.emit('connection-status', fx.CONNECTED);
    await host.reject('disconnect', 'worker gone');
    await page.click('#connect-btn');
    await h.expectText(page, '#status-text', 'Error: worker gone');
    assert.equal(await page.isEnabled('#connect-btn'), true);
  });

  it('enters the connected look from the start-up snapshot and shows the version', async () => {
    const snapshot = fx.state({ orders: [fx.order({ chain: 'c9', symbol: 'AAPL', status: 'WORKING' })] });
    const host = new FakeHost({
      get_state: { result: { connected: true, account: '1001', state: snapshot } },
      get_config: { result: { broker_type: 'ibkr', theme: null } },
    });
    const { page } = await suite.open(host);
    await h.expectText(page, '#status-text', 'IBKR');
    await h.expectText(page, '#connect-btn', 'Disconnect');
    await h.expectClass(page, '#status-dot', 'connected');
    await h.expectClass(page, '#order-bar', 'hidden', false);
    await h.expectText(page, '#m-equity', '52340.12');
    await h.expectText(page, '#ord-count', '1');
    assert.equal(await h.text(page, '#pos-count'), '2');
    await h.expectText(page, '#version-badge', 'v0.5.43 (6dfad086)');
  });

  it('keeps one row per order chain, newest first by time text', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: [] }) });
    const a1 = fx.order({ chain: 'A', symbol: 'AAPL', status: 'WORKING', time: '2026-12-15T14:00:00Z' });
    const b = fx.order({ chain: undefined, id: 77, symbol: 'MSFT', status: 'WORKING', time: '2026-12-15T15:00:00Z' });
    const nokey = fx.order({ chain: undefined, id: undefined, symbol: 'NOKEY' });
    await host.emit('state-update', { state: fx.state({ orders: [a1, b, nokey] }) });
    await h.expectText(page, '#ord-count', '2');
    const a2 = Object.assign({}, a1, { status: 'FILLED', averagePrice: 187, filledQuantity: 100, transactionTime: '2026-12-15T16:00:00Z' });
    await host.emit('state-update', { state: fx.state({ orders: [a2] }) });
    await h.expectText(page, '#orders-table tbody tr:first-child td:nth-child(8)', 'FILLED');
    const r = await h.rows(page, 'orders-table');
    assert.deepEqual(r.map((x) => [x[0], x[7]]), [
      ['AAPL', 'FILLED'],
      ['MSFT', 'WORKING'],
    ]);
    // a keyless order never enters the history; orders absent from later updates stay
    assert.equal(await h.text(page, '#ord-count'), '2');
  });

  it('cancels a working order and shows a cancel failure', async () => {
    const orders = [fx.order({ chain: 12345, symbol: 'AAPL', status: 'WORKING' })];
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders }) });
    await page.click('#orders-table .btn-cancel');
    assert.deepEqual(await host.waitForCall('cancel_order'), { orderChainId: '12345' });
    await host.reject('cancel_order', 'No account ID available');
    await page.click('#orders-table .btn-cancel');
    await h.expectText(page, '#ob-status', 'Cancel error: No account ID available');
  });

  it('closes a whole position at the quote less 0.05 and reports failures', async () => {
    const { page, host } = await h.openWindow(suite);
    // AAPL is long 3: the close is a SELL priced off the ask 187.30
    await page.click('#positions-table tbody tr:first-child .btn-close');
    assert.deepEqual(await host.waitForOrderCall('close_symbol_position'), { symbol: 'AAPL', fraction: 1, price: 187.25 });
    await h.expectText(page, '#ob-status', 'Close of 3 AAPL placed');
    // TSLA is short and has no quote: a BUY without price
    await host.reject('close_symbol_position', 'Not connected');
    await page.click('#positions-table tbody tr:nth-child(2) .btn-close');
    assert.deepEqual(await host.waitForOrderCall('close_symbol_position', 2), { symbol: 'TSLA', fraction: 1, price: null });
    await h.expectText(page, '#ob-status', 'Close error: Not connected');
  });

  it('keeps a row\'s Close disabled while its close is with the host, also across redraws and for a close hotkey', async () => {
    const { page, host } = await h.openWindow(suite, {
      table: { close_symbol_position: { pending: true }, get_hotkeys: { result: [{ key: 'Shift+X', action: 'close_position', quantity: null, price_offset: null }] } },
    });
    const aapl = '#positions-table tbody tr:first-child .btn-close';
    const tsla = '#positions-table tbody tr:nth-child(2) .btn-close';
    await page.click(aapl);
    await host.waitForOrderCall('close_symbol_position');
    assert.equal(await page.isDisabled(aapl), true);
    assert.equal(await page.isDisabled(tsla), false);
    // a new positions list redraws the rows: AAPL's Close stays disabled
    await host.emit('state-update', { state: fx.state({ positions: [fx.position('AAPL', 3, 561.6, 187.2), fx.position('TSLA', -10, -2406.2, 240.62)] }) });
    await h.expectText(page, '#positions-table tbody tr:nth-child(2) td:nth-child(2)', '-10.0');
    assert.equal(await page.isDisabled(aapl), true);
    await host.settle('close_symbol_position', { result: 'Order placed' });
    await h.expectText(page, '#ob-status', 'Close of 3 AAPL placed');
    assert.equal(await page.isDisabled(aapl), false);
    // a close hotkey holds the row the same way until it is answered
    await h.enterSymbol(page, host, 'aapl');
    await page.keyboard.press('Shift+X');
    await host.waitForOrderCall('close_symbol_position', 2);
    assert.equal(await page.isDisabled(aapl), true);
    await host.settle('close_symbol_position', { error: 'Close for AAPL already in progress' });
    await h.expectText(page, '#ob-status', 'Close error: Close for AAPL already in progress');
    assert.equal(await page.isDisabled(aapl), false);
  });

  it('shows no Close button for a flat position and empties the table without positions', async () => {
    const flat = fx.state({ positions: [fx.position('MSFT', 0, 0, 0), Object.assign(fx.position('X', 1, 1, 1), { symbol: null })] });
    const { page, host } = await h.openWindow(suite, { snapshot: flat });
    await h.expectText(page, '#pos-count', '2');
    assert.deepEqual(await h.rows(page, 'positions-table'), [
      ['MSFT', '0.0', '0.00', '0.00', '--', '\u2014', ''],
      ['X', '1.0', '1.00', '1.00', '--', '\u2014', 'Close'],
    ]);
    const noPositions = fx.state();
    delete noPositions.positions;
    await host.emit('state-update', { state: noPositions });
    await h.expectText(page, '#pos-count', '0');
    await h.expectClass(page, '#positions-empty', 'hidden', false);
  });

  it('switches accounts, clearing the session history, and reports a failed switch', async () => {
    const orders = [fx.order({ chain: 'old', symbol: 'AAPL', status: 'WORKING' })];
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders }) });
    await h.expectText(page, '#ord-count', '1');
    // an unchanged id list keeps the very same option elements
    await page.evaluate(() => {
      document.querySelector('#account-select option').__marker = true;
    });
    await host.emit('state-update', { state: fx.state({ orders }) });
    await page.waitForTimeout(50);
    assert.equal(await page.evaluate(() => document.querySelector('#account-select option').__marker === true), true);

    await page.selectOption('#account-select', '1002');
    assert.deepEqual(await host.waitForCall('switch_account'), { accountId: '1002' });
    await h.expectText(page, '#status-text', 'Switching\u2026');
    await h.expectText(page, '#ord-count', '0');
    // a state the host sent before it switched still holds the old account's orders; the new
    // account's state must not keep them
    await host.emit('state-update', { state: fx.state({ orders }) });
    await h.expectText(page, '#ord-count', '1');
    const next = fx.state({ current_account: fx.ACCOUNTS[1], orders: [fx.order({ chain: 'new', symbol: 'MSFT', status: 'WORKING' })] });
    await host.emit('connection-status', { connected: true, account: '1002', status: 'Connected' });
    await host.emit('state-update', { state: next });
    await h.expectText(page, '#account-desc', 'LIVE-1002 \u00b7 Live \u00b7 STOCK \u00b7 USD');
    await h.expectRows(page, 'orders-table', ['MSFT'], (r) => r[0]);
    assert.equal(await page.inputValue('#account-select'), '1002');

    await host.reject('switch_account', 'Blocked: 1001 is a live account (enable Allow Live Accounts in config)');
    await page.selectOption('#account-select', '1001');
    await h.expectText(page, '#status-text', 'Switch failed: Blocked: 1001 is a live account (enable Allow Live Accounts in config)');
  });

  it('disconnects and returns to the empty look', async () => {
    const orders = [fx.order({ chain: 'c1', symbol: 'AAPL', status: 'WORKING' })];
    const { page, host } = await h.openWindow(suite, {
      snapshot: fx.state({ orders }),
    });
    // no locate destination known yet: no pane
    await page.keyboard.press('l');
    await page.waitForTimeout(50);
    await h.expectClass(page, '#locate-pane', 'hidden');
    await host.emit('short-locate-destinations', ['A_SHORT_LOCATE']);
    await page.keyboard.press('l');
    await h.expectClass(page, '#locate-pane', 'hidden', false);
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForFunction(() => document.getElementById('last-update').textContent !== '--');

    await page.keyboard.press('d');
    await host.waitForCall('disconnect');
    await host.emit('connection-status', fx.DISCONNECTED);
    await h.expectText(page, '#connect-btn', 'Connect');
    await h.expectText(page, '#status-text', 'Disconnected');
    await h.expectClass(page, '#status-dot', 'disconnected');
    await h.expectClass(page, '#order-bar', 'hidden');
    await h.expectClass(page, '#account-select', 'hidden');
    for (const id of ['m-equity', 'm-bp', 'm-openpl', 'm-dayrpl', 'm-margin']) assert.equal(await h.text(page, '#' + id), '--');
    assert.equal(await page.evaluate(() => document.getElementById('m-openpl').className), 'metric-value');
    assert.equal(await h.text(page, '#pos-count'), '0');
    assert.equal(await h.text(page, '#ord-count'), '0');
    assert.deepEqual(await h.rows(page, 'orders-table'), []);
    await h.expectClass(page, '#orders-empty', 'hidden', false);
    await h.expectClass(page, '#positions-empty', 'hidden', false);
    assert.equal(await h.text(page, '#account-desc'), '');
    assert.equal(await page.locator('#account-select option').count(), 0);
    await h.expectClass(page, '#locate-toggle', 'hidden');
    await h.expectClass(page, '#locate-pane', 'hidden');
    assert.equal(await h.text(page, '#last-update'), '--');
    // "d" while disconnected does nothing
    await page.keyboard.press('d');
    await page.waitForTimeout(50);
    assert.equal((await host.calls('disconnect')).length, 1);
  });

  it('refreshes on "r" and shows a refresh failure', async () => {
    const { page, host } = await h.openWindow(suite, { table: { refresh: { pending: true } } });
    await page.keyboard.press('r');
    await h.expectText(page, '#status-text', 'Refreshing\u2026');
    await host.settle('refresh', { result: null });
    await h.expectText(page, '#status-text', 'Refreshed');
    await host.set('refresh', { error: 'Refresh incomplete: positions not answered' });
    await page.keyboard.press('r');
    await h.expectText(page, '#status-text', 'Refresh incomplete: positions not answered');
  });

  it('drags the handle and never lets a section fall below 15 %', async () => {
    const { page } = await h.openWindow(suite);
    const shares = async () =>
      page.evaluate(() => {
        const total = document.getElementById('main-area').clientHeight - document.getElementById('resize-handle').offsetHeight;
        return [
          document.getElementById('positions-section').getBoundingClientRect().height / total,
          document.getElementById('orders-section').getBoundingClientRect().height / total,
        ];
      });
    const box = await page.locator('#resize-handle').boundingBox();
    const x = box.x + box.width / 2;
    const y = box.y + box.height / 2;
    await page.mouse.move(x, y);
    await page.mouse.down();
    await h.expectClass(page, '#resize-handle', 'dragging');
    await page.mouse.move(x, 0, { steps: 4 });
    let [p, o] = await shares();
    assert.ok(Math.abs(p - 0.15) < 0.01 && Math.abs(o - 0.85) < 0.01, `shares ${p} ${o}`);
    await page.mouse.move(x, 620, { steps: 4 });
    [p, o] = await shares();
    assert.ok(Math.abs(p - 0.85) < 0.01 && Math.abs(o - 0.15) < 0.01, `shares ${p} ${o}`);
    await page.mouse.up();
    await h.expectClass(page, '#resize-handle', 'dragging', false);
  });
});
