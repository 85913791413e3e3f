// Incremental drawing: a state update redraws only the parts of the window whose data changed.
// A quote leaves the orders and positions tables alone, node for node; a changed order
// rebuilds its own row (and the rows whose P&L it moves), not its neighbours; hundreds of new
// orders arriving one per event all show; the quote line ends on the last quote of a burst.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const t = (min) => `2026-12-15T14:${String(min).padStart(2, '0')}:00Z`;

// Three orders: an opening fill, a close against it (with P&L) and a working order.
function threeOrders(over = {}) {
  return [
    fx.order({ chain: 'open', symbol: 'AAPL', qty: 10, avg: 100, filled: 10, status: 'FILLED', effect: 'OPENING', time: t(1), ...over.open }),
    fx.order({ chain: 'close', symbol: 'AAPL', side: 'SELL', qty: 10, avg: 101, filled: -10, status: 'FILLED', effect: 'CLOSING', time: t(2) }),
    fx.order({ chain: 'work', symbol: 'MSFT', qty: 5, limit: 400, status: 'WORKING', time: t(3), ...over.work }),
  ];
}

// Marks every row of the orders table and counts mutations below the watched elements from
// here on (the marks of an earlier call are replaced, its counts dropped).
function watch(page) {
  return page.evaluate(() => {
    for (const o of window.__observers || []) o.disconnect();
    window.__observers = [];
    const rows = Array.from(document.getElementById('orders-table').tBodies[0].rows);
    rows.forEach((tr, i) => {
      tr.dataset.mark = String(i);
    });
    window.__marked = rows;
    window.__mutations = {};
    for (const id of ['orders-table', 'positions-table', 'metrics-bar', 'account-info', 'ob-quote']) {
      window.__mutations[id] = 0;
      const o = new MutationObserver((list) => {
        window.__mutations[id] += list.length;
      });
      window.__observers.push(o);
      o.observe(document.getElementById(id), { childList: true, subtree: true, characterData: true, attributes: true });
    }
  });
}

const mutations = (page) => page.evaluate(() => Object.assign({}, window.__mutations));

// For each row now in the table: the mark it had when watched (null for a new node).
const marks = (page) =>
  page.evaluate(() => Array.from(document.getElementById('orders-table').tBodies[0].rows).map((tr) => (window.__marked.includes(tr) ? tr.dataset.mark : null)));

async function settle(page) {
  // two frames and a task: whatever a redraw would do has been done
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 0)))));
}

describe('incremental drawing', () => {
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

  it('a burst of quotes redraws the quote line only and ends on the last quote', async () => {
    const snapshot = fx.state({ orders: threeOrders() });
    const { page, host } = await h.openWindow(suite, { snapshot });
    await h.enterSymbol(page, host, 'AAPL');
    await h.expectText(page, '#ord-count', '3');
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent === '187.20/187.30Last: 187.25');
    await settle(page);
    await watch(page);

    // the bar symbol's quote moves in every other update, another symbol's in the rest; the
    // burst ends on an update of the other symbol
    const events = [];
    for (let i = 1; i <= 200; i++) {
      const prices = i % 2 ? { MSFT: fx.quote('MSFT', 400 + i / 100, 400.1 + i / 100, 400) } : { AAPL: fx.quote('AAPL', 187 + i / 100, 188 + i / 100, 187.5) };
      events.push({ event: 'state-update', payload: { state: fx.state({ orders: threeOrders(), prices }) } });
    }
    await host.emitBurst(events);
    await h.expectText(page, '#ob-quote', '189.00/190.00Last: 187.50');
    await settle(page);

    const seen = await mutations(page);
    assert.ok(seen['ob-quote'] > 0);
    assert.deepEqual({ ...seen, 'ob-quote': 0 }, { 'orders-table': 0, 'positions-table': 0, 'metrics-bar': 0, 'account-info': 0, 'ob-quote': 0 });
    assert.deepEqual(await marks(page), ['0', '1', '2']);
  });

  it('a changed order rebuilds its row and the rows whose P&L it moves, nothing else', async () => {
    const snapshot = fx.state({ orders: threeOrders() });
    const { page, host } = await h.openWindow(suite, { snapshot, pnl: fx.pnl({ orders: { close: 10 } }) });
    await h.expectText(page, '#ord-count', '3');
    // newest first: work, close (the host's P&L +10.00), open
    assert.deepEqual((await h.rows(page, 'orders-table')).map((r) => [r[0], r[6], r[7]]), [
      ['MSFT', '--', 'WORKING'],
      ['AAPL', '+10.00', 'FILLED'],
      ['AAPL', '--', 'FILLED'],
    ]);
    await settle(page);
    await watch(page);

    // the working order is cancelled: its row alone is new, and loses its Cancel button
    await host.emit('state-update', { state: fx.state({ orders: threeOrders({ work: { status: 'CANCELED' } }) }) });
    await h.expectText(page, '#orders-table tbody tr:first-child td.status', 'CANCELED');
    assert.deepEqual(await marks(page), [null, '1', '2']);
    assert.equal(await page.locator('#orders-table .btn-cancel').count(), 0);

    // the opening fill is corrected to 99.50: its row changes, and the close's once the host's
    // P&L moves
    await watch(page);
    await host.emit('state-update', { state: fx.state({ orders: threeOrders({ work: { status: 'CANCELED' }, open: { avg: 99.5 } }) }) });
    await host.emit('pnl-update', fx.pnl({ orders: { close: 15 } }));
    await h.expectText(page, '#orders-table tbody tr:nth-child(2) td.pnl', '+15.00');
    assert.deepEqual(await marks(page), ['0', null, null]);

    // an update without orders keeps the history as it is
    await watch(page);
    await host.emit('state-update', { state: fx.state({ orders: [] }) });
    await settle(page);
    assert.equal((await mutations(page))['orders-table'], 0);
    assert.equal(await h.text(page, '#ord-count'), '3');
  });

  it('an order whose fate the broker has not told says so in its status cell', async () => {
    const cell = '#orders-table tbody tr:first-child td.status';
    const sent = { ...fx.order({ chain: '1000', symbol: 'AAPL', qty: 5, limit: 1, status: 'PENDING_NEW', time: t(3) }), actionCode: 'Sent, awaiting the gateway' };
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: [sent] }) });
    await h.expectText(page, cell, 'Sent, awaiting the gateway');
    const unknown = { ...sent, status: 'UNKNOWN', actionCode: 'Status unknown since 10:31:02' };
    await host.emit('state-update', { state: fx.state({ orders: [unknown] }) });
    await h.expectText(page, cell, 'Status unknown since 10:31:02');
    await host.emit('state-update', { state: fx.state({ orders: [{ ...sent, status: 'WORKING', actionCode: null }] }) });
    await h.expectText(page, cell, 'WORKING');
  });

  it('shows every one of 500 new orders pushed one per event', async () => {
    const { page } = await h.openWindow(suite, { snapshot: fx.state({ orders: threeOrders() }) });
    await h.expectText(page, '#ord-count', '3');
    const base = fx.state({ orders: [] });
    const fresh = [];
    for (let i = 0; i < 500; i++) {
      const time = `2026-12-15T15:${String(Math.floor(i / 60)).padStart(2, '0')}:${String(i % 60).padStart(2, '0')}Z`;
      fresh.push(fx.order({ chain: 'n' + i, symbol: 'S' + i, qty: 1 + i, limit: 10, status: 'WORKING', time }));
    }
    // each event its own task, as the shell delivers them, with a frame now and then
    await page.evaluate(
      ([st, orders]) =>
        new Promise((resolve) => {
          const channel = new MessageChannel();
          let i = 0;
          channel.port1.onmessage = () => {
            window.__fakeHost.emit('state-update', { state: Object.assign({}, st, { orders: [orders[i]] }) });
            if (++i < orders.length) channel.port2.postMessage(0);
            else resolve();
          };
          channel.port2.postMessage(0);
        }),
      [base, fresh]
    );
    await h.expectText(page, '#ord-count', '503');
    const rows = await h.rows(page, 'orders-table');
    assert.equal(rows.length, 503);
    // newest first: the last pushed on top, the three of the snapshot at the bottom
    assert.deepEqual(
      rows.slice(0, 3).map((r) => [r[0], r[3]]),
      [
        ['S499', '500.0'],
        ['S498', '499.0'],
        ['S497', '498.0'],
      ]
    );
    assert.deepEqual(
      rows.slice(-3).map((r) => r[0]),
      ['MSFT', 'AAPL', 'AAPL']
    );
    assert.equal(new Set(rows.map((r) => r[0])).size, 502);
  });
});
