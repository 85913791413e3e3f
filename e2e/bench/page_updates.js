// Figure, not a test: how many state-update events per second the page absorbs with 500
// orders in the session history. Each event carries a full snapshot (500 orders, 50 positions,
// 100 prices) as the host sends it; the time covers merging every event and the redraws that
// follow, until the page has drawn the last snapshot.
// Usage: node e2e/bench/page_updates.js [events]
'use strict';

const { Suite } = require('../lib/launcher');
const { FakeHost } = require('../lib/fake-host');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

async function main() {
  const events = Number(process.argv[2] || 2000);
  const orders = [];
  for (let i = 0; i < 500; i++) {
    const min = String(i % 60).padStart(2, '0');
    orders.push(fx.order({ chain: 'c' + i, symbol: 'S' + (i % 50), side: i % 2 ? 'SELL' : 'BUY', qty: 100, avg: 10 + (i % 7), filled: 100, status: i % 5 ? 'FILLED' : 'WORKING', effect: i % 3 ? 'OPENING' : 'CLOSING', time: `2026-12-15T1${i % 6}:${min}:00Z` }));
  }
  const positions = [];
  const prices = {};
  for (let i = 0; i < 100; i++) {
    if (i < 50) positions.push(fx.position('S' + i, 100 - i, 1000, 10));
    prices['S' + i] = fx.quote('S' + i, 10 + i / 100, 10.01 + i / 100, 10 + i / 100);
  }
  const snapshot = fx.state({ orders, positions, prices });

  const suite = await Suite.start();
  try {
    const { page } = await h.openWindow(suite, { snapshot });
    await h.expectText(page, '#ord-count', '500');
    await page.fill('#ob-symbol', 'S1');
    await page.evaluate(() => document.activeElement.blur());
    const run = (raw, base) =>
      page.evaluate(
        async ([snap, n, rawPayload, first]) => {
          const t0 = performance.now();
          for (let i = 0; i < n; i++) {
            snap.prices.S1.bid = 10 + i / 1000;
            snap.metrics.equity = first + i;
            window.__fakeHost.emit('state-update', { state: snap }, rawPayload);
            // let the page draw between chunks, as it would between arriving events
            if (i % 50 === 49) await new Promise((r) => setTimeout(r, 0));
          }
          const want = (first + n - 1).toFixed(2);
          while (document.getElementById('m-equity').textContent !== want) await new Promise((r) => requestAnimationFrame(r));
          return performance.now() - t0;
        },
        [snapshot, events, raw, base]
      );
    const decoded = await run(false, 100000);
    const pageOnly = await run(true, 200000);
    await suite.close();
    const rate = (ms) => ((events * 1000) / ms).toFixed(0);
    console.log(`page_updates: ${events} events, 500 orders: ${rate(decoded)} events/s with the JSON copy of a bridge, ${rate(pageOnly)} events/s page alone`);
  } finally {
    await suite.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
