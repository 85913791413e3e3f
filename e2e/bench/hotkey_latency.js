// Figure, not a test: the time from a hotkey press to the place_order command leaving the page.
// The start is the keydown event's own time stamp; the end is the moment window.host.invoke
// is called with place_order (recorded by the fake host). 500 orders sit in the history.
// Usage: node e2e/bench/hotkey_latency.js [presses]
'use strict';

const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

async function main() {
  const presses = Number(process.argv[2] || 300);
  const orders = [];
  for (let i = 0; i < 500; i++) {
    orders.push(fx.order({ chain: 'c' + i, symbol: 'S' + (i % 50), side: i % 2 ? 'SELL' : 'BUY', qty: 100, avg: 10, filled: 100, status: 'FILLED', effect: 'OPENING', time: `2026-12-15T10:${String(i % 60).padStart(2, '0')}:00Z` }));
  }
  const snapshot = fx.state({ orders, prices: { AAPL: fx.quote('AAPL', 10.12, 10.2, 10.15) } });
  const table = {
    get_hotkeys: { result: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.01 }] },
    place_order: { result: 'ok' },
  };

  const suite = await Suite.start();
  try {
    const { page, host } = await h.openWindow(suite, { table, snapshot });
    await h.enterSymbol(page, host, 'AAPL');
    await page.evaluate(() => {
      window.__keyStamps = [];
      window.addEventListener('keydown', (e) => { if (e.key === '!') window.__keyStamps.push(e.timeStamp); }, true);
      const calls = window.__fakeHost.calls;
      const push = calls.push;
      calls.push = function (call) {
        if (call.cmd === 'place_order') call.at = performance.now();
        return push.apply(this, arguments);
      };
    });
    for (let i = 1; i <= presses; i++) {
      await page.keyboard.press('Shift+!');
      await host.waitForCall('place_order', i);
    }
    const ms = await page.evaluate(() => {
      const sent = window.__fakeHost.calls.filter((c) => c.cmd === 'place_order').map((c) => c.at);
      return sent.map((at, i) => at - window.__keyStamps[i]);
    });
    ms.sort((a, b) => a - b);
    const pct = (p) => ms[Math.min(ms.length - 1, Math.floor((p / 100) * ms.length))].toFixed(3);
    console.log(`hotkey_latency: ${ms.length} presses, keydown -> place_order invoke p50 ${pct(50)} ms, p99 ${pct(99)} ms`);
  } finally {
    await suite.stop();
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
