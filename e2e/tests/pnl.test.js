// The host's P&L on the page: the orders table's P&L column and realized total, the positions'
// Last and Unrealized P&L columns as position-pnl events move them, and the day's review overlay
// with its per-symbol table and curve. The page computes none of these figures.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const t = (m) => `2026-12-15T14:${String(m).padStart(2, '0')}:00Z`;

// A short day: XYZ shorted and covered, AAPL bought and sold at a loss, a close of a position
// carried in (no lot) and a working order.
const dayOrders = () => [
  fx.order({ chain: 'c0', symbol: 'QQQ', side: 'SELL', qty: 5, avg: 400, filled: 5, status: 'FILLED', effect: 'CLOSING', time: t(0) }),
  fx.order({ chain: 'o1', symbol: 'XYZ', side: 'SELL', qty: 60, avg: 10.0, filled: -60, status: 'FILLED', time: t(1) }),
  fx.order({ chain: 'c1', symbol: 'XYZ', side: 'BUY', qty: 60, avg: 9.5, filled: 60, status: 'FILLED', effect: 'CLOSING', time: t(2) }),
  fx.order({ chain: 'o2', symbol: 'AAPL', qty: 10, avg: 190, filled: 10, status: 'FILLED', time: t(3) }),
  fx.order({ chain: 'c2', symbol: 'AAPL', side: 'SELL', qty: 10, avg: 188.5, filled: 10, status: 'FILLED', effect: 'CLOSING', time: t(4) }),
  fx.order({ chain: 'w1', symbol: 'MSFT', qty: 5, limit: 400, status: 'WORKING', time: t(5) }),
];

const dayPnl = (over = {}) =>
  fx.pnl({
    total_realized: 15,
    total_unrealized: 25,
    symbols: [
      { symbol: 'AAPL', realized: -15, trades: 2 },
      { symbol: 'QQQ', realized: 0, trades: 1 },
      { symbol: 'XYZ', realized: 30, trades: 2 },
    ],
    orders: { c1: 30, c2: -15 },
    positions: [
      { symbol: 'AAPL', quantity: 3, last: 195.53, unrealized: 25 },
      { symbol: 'TSLA', quantity: -20, last: null, unrealized: null },
    ],
    curve: [
      { time: t(2), symbol: 'XYZ', realized: 30, total: 30 },
      { time: t(4), symbol: 'AAPL', realized: -15, total: 15 },
    ],
    ...over,
  });

describe('the host P&L on the page', () => {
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

  it('shows the host figures in the orders table and nothing before they arrive', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: dayOrders() }) });
    await h.expectText(page, '#ord-count', '6');
    // without the host's figures no order has a P&L: the page matches no lots of its own
    assert.deepEqual(
      (await h.rows(page, 'orders-table')).map((r) => r[6]),
      ['--', '--', '--', '--', '--', '--']
    );
    assert.equal(await h.text(page, '#ord-realized'), '');

    await host.emit('pnl-update', dayPnl());
    await h.expectText(page, '#ord-realized', 'Realized +15.00');
    await h.expectRows(
      page,
      'orders-table',
      [
        ['MSFT', '--'],
        ['AAPL', '-15.00'],
        ['AAPL', '--'],
        ['XYZ', '+30.00'],
        ['XYZ', '--'],
        ['QQQ', '--'],
      ],
      (r) => [r[0], r[6]]
    );
    const classes = await page.evaluate(() => Array.from(document.querySelectorAll('#orders-table tbody tr td:nth-child(7)')).map((c) => c.className));
    assert.equal(classes[1], 'num pnl negative');
    assert.equal(classes[3], 'num pnl positive');
    await screenshot(page, 'host-pnl-orders');

    // a disconnect forgets the figures with the orders
    await host.emit('connection-status', fx.DISCONNECTED);
    await h.expectText(page, '#ord-count', '0');
    assert.equal(await h.text(page, '#ord-realized'), '');
  });

  it('keeps the positions Last and Unrealized P&L columns live from position-pnl', async () => {
    // At start the page has both parts in one object, as get_pnl gives them.
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: dayOrders() }), pnl: dayPnl() });
    await h.expectText(page, '#pos-unrealized', 'Unrealized +25.00');
    await h.expectText(page, '#positions-table tbody tr:nth-child(1) td.unrealized', '+25.00');
    const header = await page.evaluate(() => Array.from(document.querySelectorAll('#positions-table thead th')).map((c) => c.textContent));
    assert.deepEqual(header, ['Symbol', 'Qty', 'Cost', 'Cost Basis', 'Last', 'Unrealized P&L', 'Action']);
    assert.deepEqual(
      (await h.rows(page, 'positions-table')).map((r) => r.slice(0, 6)),
      [
        ['AAPL', '3.0', '561.60', '187.20', '195.53', '+25.00'],
        ['TSLA', '-20.0', '-4812.40', '240.62', '--', '\u2014'],
      ]
    );

    // a new last price and a short that lost: only the positions' figures change, the realized
    // ones and the Close buttons stay
    const close = await page.$('#positions-table .btn-close');
    await host.emit('position-pnl', {
      account: '1001',
      total_unrealized: -12.4,
      positions: [
        { symbol: 'AAPL', quantity: 3, last: 190.2, unrealized: 9 },
        { symbol: 'TSLA', quantity: -20, last: 241.69, unrealized: -21.4 },
      ],
    });
    await h.expectText(page, '#positions-table tbody tr:nth-child(2) td.unrealized', '-21.40');
    assert.deepEqual(
      (await h.rows(page, 'positions-table')).map((r) => r.slice(4, 6)),
      [
        ['190.20', '+9.00'],
        ['241.69', '-21.40'],
      ]
    );
    await h.expectClass(page, '#positions-table tbody tr:nth-child(2) td.unrealized', 'negative');
    await h.expectText(page, '#pos-unrealized', 'Unrealized -12.40');
    assert.equal(await h.text(page, '#ord-realized'), 'Realized +15.00');
    await h.expectRows(page, 'orders-table', ['--', '-15.00', '--', '+30.00', '--', '--'], (r) => r[6]);
    assert.ok(close, 'a Close button');
    assert.equal(await page.locator('#positions-table .btn-close').count(), 2);
    await screenshot(page, 'host-pnl-positions');

    // a fill moves the realized part; the positions keep their figures
    const { positions, total_unrealized, ...realized } = dayPnl({ total_realized: 45, orders: { c1: 30, c2: -15, c0: 30 } });
    assert.ok(positions && total_unrealized !== undefined);
    await host.emit('pnl-update', realized);
    await h.expectText(page, '#ord-realized', 'Realized +45.00');
    await h.expectText(page, '#pos-unrealized', 'Unrealized -12.40');
    assert.deepEqual(
      (await h.rows(page, 'positions-table')).map((r) => r.slice(4, 6)),
      [
        ['190.20', '+9.00'],
        ['241.69', '-21.40'],
      ]
    );
  });

  it('opens the review with v, lists the symbols and draws the day curve', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: dayOrders() }), pnl: dayPnl() });
    // the splash lists the key
    await page.keyboard.press('?');
    await page.waitForFunction(() => document.getElementById('splash-app-keys').textContent.includes('Day review'));
    await h.dismissSplash(page);

    await page.keyboard.press('v');
    await h.expectClass(page, '#review', 'hidden', false);
    assert.deepEqual(await h.rows(page, 'review-table'), [
      ['AAPL', '2', '-15.00'],
      ['QQQ', '1', '+0.00'],
      ['XYZ', '2', '+30.00'],
    ]);
    assert.equal(await h.text(page, '#review-total'), 'Realized +15.00 in 5 trades');
    assert.equal(await page.$eval('#review-curve', (c) => c.dataset.points), '[30,15]');
    // the curve is drawn: the canvas has coloured pixels
    const inked = await page.$eval('#review-curve', (c) => {
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let n = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) n++;
      return n;
    });
    assert.ok(inked > 100, `the curve left ${inked} pixels`);
    await screenshot(page, 'day-review');

    // a new figure while open redraws it
    await host.emit(
      'pnl-update',
      dayPnl({ total_realized: 5, symbols: [{ symbol: 'XYZ', realized: 5, trades: 3 }], curve: [{ time: t(6), symbol: 'XYZ', realized: 5, total: 5 }] })
    );
    await h.expectText(page, '#review-total', 'Realized +5.00 in 3 trades');
    assert.equal(await page.$eval('#review-curve', (c) => c.dataset.points), '[5]');

    // v closes it; keys reach the window again
    await page.keyboard.press('v');
    await h.expectClass(page, '#review', 'hidden', true);
    await page.keyboard.press('v');
    await h.expectClass(page, '#review', 'hidden', false);
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#review', 'hidden', true);
    assert.equal(await page.locator('#config-modal.hidden').count(), 1, 'Esc closed the review only');
  });

  it('shows an empty review before any trade', async () => {
    const { page } = await h.openWindow(suite);
    await page.keyboard.press('v');
    await h.expectClass(page, '#review', 'hidden', false);
    assert.equal(await h.text(page, '#review-total'), 'No P&L yet');
    await h.expectClass(page, '#review-empty', 'hidden', false);
  });
});
