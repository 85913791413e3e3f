// After a reconnect, a working order the new session's list lacks is never shown as live: its
// row says since when it is not in the broker's list, without a Cancel button, until a list
// shows it again.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const working = fx.order({ chain: 'work', symbol: 'MSFT', qty: 5, limit: 400, status: 'WORKING', time: '2026-12-15T14:03:00Z' });
const filled = fx.order({ chain: 'done', symbol: 'AAPL', qty: 10, avg: 100, filled: 10, status: 'FILLED', time: '2026-12-15T14:01:00Z' });

describe('orders after a reconnect', () => {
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

  it('marks the working orders the new list lacks until they are listed again', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state({ orders: [working, filled] }) });
    const statuses = (r) => [r[0], r[7]];
    await h.expectRows(page, 'orders-table', [['MSFT', 'WORKING'], ['AAPL', 'FILLED']], statuses);
    assert.equal(await page.locator('#orders-table button.btn-cancel').count(), 1);

    await host.emit('connection-status', { connected: false, account: '1001', status: 'Connection lost: no answer' });
    await host.emit('connection-status', fx.CONNECTED);
    await host.emit('state-update', { state: fx.state({ orders: [] }) });
    await h.expectRows(page, 'orders-table', [['MSFT', true], ['AAPL', false]], (r) => [r[0], /^Not in the broker's list since \d\d:\d\d:\d\d$/.test(r[7])]);
    assert.equal(await page.locator('#orders-table button.btn-cancel').count(), 0);

    await host.emit('state-update', { state: fx.state({ orders: [working] }) });
    await h.expectRows(page, 'orders-table', [['MSFT', 'WORKING'], ['AAPL', 'FILLED']], statuses);
    assert.equal(await page.locator('#orders-table button.btn-cancel').count(), 1);
  });
});
