// The real window's market view on the live simulator: AAPL in the order bar, the tape fills
// with the simulator's trades (buyers at the ask and sellers at the bid, coloured apart) and the
// tick chart gathers points; the window's snapshot of it is kept. Then the same on the simulated
// TWS gateway, whose LAST ticks carry sizes. Prints "ok: ..." or "FAILED: ..." lines.
//   node market_view.js <brisklot-gui> <brisklot-sim> <artifact folder>   (under xvfb-run)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { WindowChain } = require('../../e2e/lib/window-chain');

const { runChecks } = require('./checks');

const [exe, simExe, artifacts] = process.argv.slice(2);

const rows = (ui) => Object.values((ui && ui.tape) || {}).reduce((a, b) => a + b, 0);
const points = (ui) => (ui && ui.chart ? ui.chart.points : 0);

async function fills(check, name, options, wantSides) {
  const shot = path.join(artifacts, name + '.png');
  fs.rmSync(shot, { force: true });
  const chain = new WindowChain({ exe, simExe, screenshot: shot, ...options });
  try {
    await chain.start();
    await chain.connect();
    await chain.enterSymbol('AAPL');
    const filled = () => rows(chain.ui) >= 8 && points(chain.ui) >= 3 && wantSides.every((s) => (chain.ui.tape[s] || 0) > 0);
    await chain.until(filled, 'the tape and the chart filling', 60000).catch(() => {});
    const ui = chain.ui || {};
    check(filled(), `${name}: the tape fills (${JSON.stringify(ui.tape)}) and the chart gathers points (${JSON.stringify(ui.chart)})`);
    const exit = await chain.snapshot();
    check(exit.code === 0 && fs.existsSync(shot) && fs.statSync(shot).size > 0, `${name}: snapshot ${shot}`);
  } finally {
    await chain.stop().catch((e) => check(false, `${name}: stop: ` + e.message));
  }
}

runChecks(async (check) => {
  await fills(check, 'market-dxtrade', { simArgs: ['--mode', 'live', '--quote-rate', '40'] }, ['print-ask', 'print-bid']);
  await fills(check, 'market-ibkr', { broker: 'ibkr', simArgs: ['--live', '--quote-ms', '200'] }, []);
});
