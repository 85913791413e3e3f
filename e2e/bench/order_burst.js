// Figure, not a test: a burst of 500 new orders, one per state-update, on top of the mid-day
// history of 500 orders: the time from the first event until the orders table shows all 1000
// rows. Each event is its own task (as the shell delivers them) and carries the mid-day state
// with one order in its list, as the host writes it after an ORDERS message with one order.
// Usage: node e2e/bench/order_burst.js [orders]
'use strict';

const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

async function main() {
  const count = Number(process.argv[2] || 500);
  const snapshot = fx.midDay();
  const suite = await Suite.start();
  try {
    const { page } = await h.openWindow(suite, { snapshot });
    await h.expectText(page, '#ord-count', String(snapshot.orders.length));
    const fresh = [];
    for (let i = 0; i < count; i++) {
      const sec = String(i % 60).padStart(2, '0');
      fresh.push(fx.order({ chain: 'n' + i, symbol: 'S' + String((i % 50) + 1).padStart(3, '0'), qty: 100, limit: 10, status: 'WORKING', time: `2026-12-15T16:${String(Math.floor(i / 60)).padStart(2, '0')}:${sec}Z` }));
    }
    const run = (raw, tag) =>
      page.evaluate(
        ([base, orders, rawPayload, prefix]) =>
          new Promise((resolve) => {
            const want = String(base.orders.length + orders.length);
            const states = orders.map((o) => Object.assign({}, base, { orders: [Object.assign({}, o, { orderChainId: prefix + o.orderChainId })] }));
            // One task per event, as fast as the task queue goes.
            const channel = new MessageChannel();
            let i = 0;
            const t0 = performance.now();
            channel.port1.onmessage = () => {
              window.__fakeHost.emit('state-update', { state: states[i] }, rawPayload);
              if (++i < states.length) channel.port2.postMessage(0);
            };
            channel.port2.postMessage(0);
            const poll = () => {
              if (document.getElementById('ord-count').textContent === want && document.getElementById('orders-table').tBodies[0].rows.length === Number(want)) resolve(performance.now() - t0);
              else requestAnimationFrame(poll);
            };
            requestAnimationFrame(poll);
          }),
        [snapshot, fresh, raw, tag]
      );
    const decoded = await run(false, 'a');
    console.error(`order_burst: with the JSON copy ${decoded.toFixed(0)} ms`);
    // A new session: the history starts again from the mid-day snapshot.
    await page.evaluate(() => window.__fakeHost.emit('connection-status', { connected: false, account: '1001', status: 'Disconnected' }));
    await h.expectText(page, '#ord-count', '0');
    await page.evaluate(() => window.__fakeHost.emit('connection-status', { connected: true, account: '1001', status: 'Connected' }));
    await page.evaluate((s) => window.__fakeHost.emit('state-update', { state: s }), snapshot);
    await h.expectText(page, '#ord-count', String(snapshot.orders.length), 60000);
    const pageOnly = await run(true, 'b');
    await suite.close();
    console.log(`order_burst: ${count} new orders one per event onto ${snapshot.orders.length}: all shown after ${decoded.toFixed(0)} ms with the JSON copy of a bridge, ${pageOnly.toFixed(0)} ms page alone`);
  } finally {
    await suite.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
