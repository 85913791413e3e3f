// Bursts of state updates: every update is merged (orders and locates seen only in an
// intermediate update stay), while the tables are redrawn once per frame from the latest
// snapshot, and the "Updated:" stamp is written once for the burst.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

describe('bursts of state updates', () => {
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

  it('merges every update of a burst and draws the latest one a few times at most', async () => {
    // AAPL only, as in the burst: no row is held for a position gone
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: [], positions: [fx.position('AAPL', 1, 10, 10)] }) });
    await page.fill('#ob-symbol', 'AAPL');
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForFunction(() => document.getElementById('last-update').textContent.startsWith('Updated: '));
    await page.evaluate(() => {
      window.__redraws = { orders: 0, positions: 0, stamps: 0 };
      const count = (id, key) =>
        new MutationObserver(() => {
          window.__redraws[key]++;
        }).observe(document.getElementById(id), { childList: true, subtree: key === 'stamps' });
      count('orders-table', 'orders');
      count('positions-table', 'positions');
      new MutationObserver(() => {
        window.__redraws.stamps++;
      }).observe(document.getElementById('last-update'), { childList: true, characterData: true, subtree: true });
    });

    const events = [];
    for (let i = 0; i < 300; i++) {
      const orders = [fx.order({ chain: 'steady', symbol: 'AAPL', status: 'WORKING', qty: 10 + i, time: '2026-12-15T14:00:00Z' })];
      if (i === 120) orders.push(fx.order({ chain: 'blink', symbol: 'MSFT', status: 'FILLED', filled: 5, avg: 400, time: '2026-12-15T14:05:00Z' }));
      const locates = i === 200 ? [fx.locate({ id: 'LX', symbol: 'GME', status: 'PENDING' })] : [];
      events.push({
        event: 'state-update',
        payload: {
          state: fx.state({
            orders,
            positions: [fx.position('AAPL', i + 1, 10 * (i + 1), 10)],
            prices: { AAPL: fx.quote('AAPL', 100 + i / 100, 100.5 + i / 100, 100.25) },
            metrics: Object.assign({}, fx.METRICS, { equity: 50000 + i }),
            short_locate_requests: locates,
          }),
        },
      });
    }
    await host.emitBurst(events);

    await h.expectText(page, '#m-equity', '50299.00');
    await h.expectText(page, '#ord-count', '2');
    assert.deepEqual((await h.rows(page, 'orders-table')).map((r) => [r[0], r[3], r[7]]), [
      ['MSFT', '100.0', 'FILLED'],
      ['AAPL', '309.0', 'WORKING'],
    ]);
    assert.deepEqual(await h.rows(page, 'positions-table'), [['AAPL', '300.0', '3000.00', '10.00', '--', '\u2014', 'Close']]);
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent.startsWith('102.99'));
    assert.deepEqual((await h.rows(page, 'locate-table')).map((r) => r[0]), ['GME']);

    const redraws = await page.evaluate(() => window.__redraws);
    assert.ok(redraws.orders <= 3, `orders table drawn ${redraws.orders} times`);
    assert.ok(redraws.positions <= 3, `positions table drawn ${redraws.positions} times`);
    // the stamp of the burst comes a second after its first update, once
    await page.waitForFunction(() => window.__redraws.stamps >= 1, null, { timeout: 4000 });
    await page.waitForTimeout(300);
    assert.equal(await page.evaluate(() => window.__redraws.stamps), 1);

    // an identical snapshot does not rebuild the rows, so a button under the pointer survives
    const before = await page.evaluate(() => window.__redraws.orders);
    await host.emit('state-update', events[events.length - 1].payload);
    await page.waitForTimeout(250);
    assert.equal(await page.evaluate(() => window.__redraws.orders), before);
  });

  it('ignores updates without a state and survives malformed records', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ positions: [] }) });
    await host.emit('state-update', null);
    await host.emit('state-update', { state: null });
    await host.emit('state-update', {
      state: fx.state({
        orders: [null, 7, { orderId: 'x1', quantity: 'ten', legs: 'bad', status: 'WORKING' }],
        positions: [null, { symbol: 'ODD', quantity: '5', cost: 'x' }],
        prices: { AAPL: null },
        short_locate_requests: [null, { symbol: 'NOID' }],
        accounts: [null, fx.ACCOUNTS[0]],
      }),
    });
    await h.expectText(page, '#ord-count', '1');
    assert.deepEqual((await h.rows(page, 'orders-table'))[0].slice(0, 8), ['?', '', '?', '0.0', '--', '--', '--', 'WORKING']);
    assert.deepEqual(await h.rows(page, 'positions-table'), [['ODD', '0.0', '--', '--', '--', '\u2014', '']]);
    assert.deepEqual(await h.rows(page, 'locate-table'), []);
    await h.expectText(page, '#m-equity', '52340.12');
  });
});
