// The real window at its default size: a double-click on the first position's Close, with a
// second position in the row below. The close fills at once, so the position may be gone from
// the platform between the two clicks: the second click must land on the closed row, held in
// place and flat, and never on the row that would have moved up under the pointer. The window's
// snapshot of the held row is kept. Prints "ok: ..." or "FAILED: ..." lines.
//   node double_close.js <brisklot-gui> <brisklot-sim> <artifact folder>   (under xvfb-run)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { WindowChain, sleep, xdotool } = require('../../e2e/lib/window-chain');

const { runChecks } = require('./checks');

const [exe, simExe, artifacts] = process.argv.slice(2);

// The symbols of the sim's order requests, in order.
async function orderedSymbols(sim) {
  const log = await sim.requests();
  const out = [];
  for (const r of log) {
    if (r.method !== 'POST' || !/^\/api\/(orders\/single|positions\/close)/.test(r.path)) continue;
    const m = /"(?:instrument|symbol|positionCode)"\s*:\s*"([A-Z]+)"/.exec(r.body || '');
    out.push(m ? m[1] : '?');
  }
  return out;
}

runChecks(async (check) => {
  const shot = path.join(artifacts, 'double-close.png');
  fs.rmSync(shot, { force: true });
  const chain = new WindowChain({ exe, simExe, simArgs: ['--positions', 'AAPL:3,MSFT:5'], screenshot: shot });
  try {
    await chain.start();
    await chain.connect();
    const rows = () => (chain.ui && chain.ui.positions) || [];
    await chain.until(() => rows().length === 2 && rows()[0].cells[0] === 'AAPL' && rows()[1].cells[0] === 'MSFT', 'AAPL above MSFT');
    // A quote whose bid the close's limit (the ask less 0.05) crosses: it fills at once.
    await chain.sim.quote('AAPL', 12.34, 12.36, 12.35);
    await chain.sim.quote('MSFT', 410.1, 410.3, 410.2);
    await chain.until(() => rows().length === 2 && rows()[0].cells[4] === '12.35', "AAPL's last price in its row");
    await chain.sim.control('DELETE', '/__sim/requests');

    // Where the page sits in the window: the pointer moved to a known point, as the page saw it.
    await xdotool('mousemove', '--window', chain.window, '400', '400');
    const pointer = await chain.until(() => chain.ui && chain.ui.pointer, 'the pointer in the page');
    const dx = 400 - pointer[0];
    const dy = 400 - pointer[1];
    const aim = rows()[0].button;
    const x = String(Math.round(aim.x + dx));
    const y = String(Math.round(aim.y + dy));
    await xdotool('mousemove', '--window', chain.window, x, y);
    await sleep(300);
    await xdotool('click', '--repeat', '2', '--delay', '120', '1');

    const closed = await chain
      .until(() => rows().length >= 1 && rows()[0].cells[0] === 'AAPL' && rows()[0].flat, 'the AAPL row held flat', 10000)
      .catch(() => false);
    check(Boolean(closed), `the closed row stays in place, flat (rows ${JSON.stringify(rows().map((r) => r.cells.slice(0, 2)))})`);
    const held = rows()[0] && rows()[0].button;
    check(held && held.disabled, `its Close is disabled (${JSON.stringify(held)})`);
    // The window's picture while the row is held (it saves it and exits).
    const exit = await chain.snapshot();
    check(exit.code === 0 && fs.existsSync(shot) && fs.statSync(shot).size > 0, `snapshot ${shot}`);
    const sent = await orderedSymbols(chain.sim);
    check(sent.includes('AAPL'), `AAPL was closed (orders ${JSON.stringify(sent)})`);
    check(!sent.includes('MSFT'), `MSFT was never closed (orders ${JSON.stringify(sent)})`);
    console.log('info: status "' + (chain.ui && chain.ui.ob) + '", AAPL orders ' + sent.filter((s) => s === 'AAPL').length);
    const st = await chain.sim.state();
    const msft = st.accounts[0].positions.find((p) => p.symbol === 'MSFT');
    check(msft && msft.quantity === 5, `MSFT still 5 at the platform (${JSON.stringify(msft && msft.quantity)})`);
  } finally {
    await chain.stop().catch((e) => check(false, 'stop: ' + e.message));
  }
});
