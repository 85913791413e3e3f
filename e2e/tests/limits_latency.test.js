// The discipline limits and the measured latency on the page: the orders table's Ack column,
// the footer's p50/p99 key-to-acknowledgement, the limit bar and the limit fields of the
// settings dialog.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const LIMITS = { max_daily_loss: 500, max_order_shares: 100, max_order_notional: null, max_position_shares: null };

function riskStatus(over = {}) {
  return Object.assign(
    { limits: LIMITS, pending: null, requested_on: null, day: '2026-12-15', account: '1001', day_pnl: 0, loss_reached: false },
    over
  );
}

describe('discipline limits and order latency', () => {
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

  it('shows each order its acknowledgement and the footer today\'s p50 and p99', async () => {
    const today = {
      rows: [{ commandId: '1-1', orderId: '41', symbol: 'MSFT', side: 'SELL', quantity: 5, keyMs: null, receivedMs: 1000, sentMs: 1001, ackMs: 1019, ackStatus: 'WORKING', filledMs: null }],
      summary: { day: '2026-12-15', count: 0, p50_ms: null, p99_ms: null },
    };
    const snapshot = fx.state({
      orders: [
        fx.order({ chain: '41', symbol: 'MSFT', side: 'SELL', qty: 5, limit: 410 }),
        fx.order({ chain: '42', symbol: 'AAPL', qty: 10, limit: 187 }),
        fx.order({ chain: '43', symbol: 'TSLA', qty: 1, limit: 250 }),
      ],
    });
    const { page, host } = await h.openWindow(suite, { snapshot, table: { get_order_latency: { result: today } } });
    const ackOf = async () => {
      const rows = await h.rows(page, 'orders-table');
      return Object.fromEntries(rows.map((r) => [r[0], r[9]]));
    };
    // A row known at start without a key press counts from the command's arrival; the footer
    // shows no figures before there are any.
    await page.waitForFunction(() => [...document.querySelectorAll('#orders-table td.ack')].some((td) => td.textContent === '19 ms'));
    assert.deepEqual(await ackOf(), { MSFT: '19 ms', AAPL: '--', TSLA: '--' });
    await h.expectClass(page, '#latency-figures', 'hidden');

    const t = Date.parse('2026-12-15T14:30:00.000Z');
    await host.emit('order-latency', {
      row: { commandId: '1-2', orderId: '42', symbol: 'AAPL', side: 'BUY', quantity: 10, keyMs: t, receivedMs: t + 2, sentMs: t + 3, ackMs: t + 37, ackStatus: 'WORKING', filledMs: null },
      summary: { day: '2026-12-15', count: 1, p50_ms: 37, p99_ms: 37 },
    });
    await page.waitForFunction(() => [...document.querySelectorAll('#orders-table td.ack')].some((td) => td.textContent === '37 ms'));
    assert.deepEqual(await ackOf(), { MSFT: '19 ms', AAPL: '37 ms', TSLA: '--' });
    const title = await page.evaluate(() => [...document.querySelectorAll('#orders-table td.ack')].find((td) => td.textContent === '37 ms').title);
    assert.match(title, /^Acknowledged \d\d:\d\d:\d\d\.037 \(WORKING\)$/);
    await h.expectClass(page, '#latency-figures', 'hidden', false);
    await h.expectText(page, '#latency-p50', '37 ms');
    await h.expectText(page, '#latency-p99', '37 ms');

    // A rejection acknowledges too; the figures are the host's, as they come.
    await host.emit('order-latency', {
      row: { commandId: '1-3', orderId: '43', symbol: 'TSLA', side: 'BUY', quantity: 1, keyMs: t, receivedMs: t + 1, sentMs: t + 2, ackMs: t + 240, ackStatus: 'REJECTED', filledMs: null },
      summary: { day: '2026-12-15', count: 2, p50_ms: 37, p99_ms: 240 },
    });
    await h.expectText(page, '#latency-p99', '240 ms');
    // The footer is drawn as the event comes, the table on the next frame.
    await page.waitForFunction(() => [...document.querySelectorAll('#orders-table td.ack')].some((td) => td.textContent === '240 ms'));
    assert.deepEqual(await ackOf(), { MSFT: '19 ms', AAPL: '37 ms', TSLA: '240 ms' });
    assert.match(await page.getAttribute('#latency-figures', 'title'), /today, 2 orders$/);
    await screenshot(page, 'orders-ack-latency');
  });

  it('draws the day\'s P&L against the daily loss limit, and marks it reached', async () => {
    const { page, host } = await h.openWindow(suite, { table: { get_risk: { result: riskStatus({ limits: { ...LIMITS, max_daily_loss: null } }) } } });
    await h.expectClass(page, '#limit-bar', 'hidden');

    await host.emit('risk-status', riskStatus({ day_pnl: -250 }));
    await h.expectClass(page, '#limit-bar', 'hidden', false);
    await h.expectText(page, '#limit-text', '-250.00 / -500.00');
    assert.equal(await page.evaluate(() => document.getElementById('limit-fill').style.width), '50%');
    assert.equal(await page.evaluate(() => document.getElementById('limit-bar').className.includes('reached')), false);

    await host.emit('risk-status', riskStatus({ day_pnl: -400 }));
    await h.expectClass(page, '#limit-bar', 'near');

    // Reached stays reached for the day even after a recovery: the host says so.
    await host.emit('risk-status', riskStatus({ day_pnl: 120.5, loss_reached: true }));
    await h.expectClass(page, '#limit-bar', 'reached');
    await h.expectText(page, '#limit-text', '120.50 / -500.00');
    assert.equal(await page.evaluate(() => document.getElementById('limit-fill').style.width), '100%');
    assert.match(await page.getAttribute('#limit-bar', 'title'), /only orders that reduce a position/);
    await screenshot(page, 'limit-bar-reached');

    // An open position without a price: the day's P&L is unknown, never +0.00.
    await host.emit('risk-status', riskStatus({ day_pnl: null, unpriced: ['AAPL', 'TSLA'] }));
    await h.expectText(page, '#limit-text', '\u2014 / -500.00');
    assert.match(await page.getAttribute('#limit-bar', 'title'), /Day's P&L unknown: no price for AAPL, TSLA$/);

    await host.emit('risk-status', riskStatus({ limits: { ...LIMITS, max_daily_loss: null } }));
    await h.expectClass(page, '#limit-bar', 'hidden');
  });

  it('edits the limits in the settings dialog and says which values are in force today and which from tomorrow', async () => {
    // A loss limit loosened today (also by hand in config.toml) and a position limit removed.
    const pending = riskStatus({ pending: { ...LIMITS, max_daily_loss: 800, max_position_shares: null }, requested_on: '2026-12-15' });
    pending.limits = { ...LIMITS, max_position_shares: 300 };
    const { page, host } = await h.openWindow(suite, {
      connected: false,
      table: { get_risk: { result: pending }, save_risk: { pending: true } },
    });
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden', false);
    // The fields hold what was asked for; saving them unchanged keeps tomorrow's set.
    assert.equal(await page.inputValue('#cfg-max-daily-loss'), '800');
    assert.equal(await page.inputValue('#cfg-max-order-shares'), '100');
    assert.equal(await page.inputValue('#cfg-max-order-notional'), '');
    assert.equal(await page.inputValue('#cfg-max-position-shares'), '');
    await h.expectText(page, '#cfg-max-daily-loss-note', 'in force today: 500 \u00b7 from tomorrow: 800');
    await h.expectText(page, '#cfg-max-position-shares-note', 'in force today: 300 \u00b7 from tomorrow: none');
    await h.expectClass(page, '#cfg-max-order-shares-note', 'hidden');
    await h.expectClass(page, '#cfg-max-order-notional-note', 'hidden');
    await h.expectText(page, '#cfg-risk-pending', 'Looser limits take effect the next New York day (asked on 2026-12-15)');
    await screenshot(page, 'settings-limits-pending');

    // A bad value is refused on the page; nothing is saved.
    await page.fill('#cfg-max-order-shares', '-3');
    await page.click('#cfg-save');
    await h.expectText(page, '#status-text', 'Save failed: Invalid max_order_shares: -3');
    assert.equal((await host.calls('save_config')).length, 0);

    await page.fill('#cfg-max-order-shares', '50');
    await page.fill('#cfg-max-order-notional', '25000');
    await page.fill('#cfg-max-daily-loss', '');
    await page.click('#cfg-save');
    assert.deepEqual(await host.waitForCall('save_risk'), {
      risk: { max_daily_loss: null, max_order_shares: 50, max_order_notional: 25000, max_position_shares: null },
    });
    assert.equal((await host.calls('save_config')).length, 1);
    // The host keeps the removed loss limit until tomorrow: the bar goes on showing it.
    await host.settle('save_risk', {
      result: riskStatus({
        limits: { max_daily_loss: 500, max_order_shares: 50, max_order_notional: 25000, max_position_shares: null },
        pending: { max_daily_loss: null, max_order_shares: 50, max_order_notional: 25000, max_position_shares: null },
        requested_on: '2026-12-15',
      }),
    });
    await h.expectText(page, '#status-text', 'Config saved');
    await h.expectClass(page, '#config-modal', 'hidden');
    await h.expectClass(page, '#limit-bar', 'hidden', false);

    // A refusal of the limits keeps the dialog open with the host's text.
    await host.set('save_risk', { error: 'Failed to save config: disk full' });
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden', false);
    await page.click('#cfg-save');
    await h.expectText(page, '#status-text', 'Save failed: Failed to save config: disk full');
    await h.expectClass(page, '#config-modal', 'hidden', false);
  });
});
