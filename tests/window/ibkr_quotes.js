// The real window on the simulated TWS gateway: connected from the keyboard, AAPL in the order
// bar, and its quote line moving with the gateway's ticks; the window's snapshot of it is kept.
// Prints "ok: ..." or "FAILED: ..." lines.
//   node ibkr_quotes.js <brisklot-gui> <brisklot-sim> <artifact folder>   (under xvfb-run)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { WindowChain } = require('../../e2e/lib/window-chain');

const { runChecks } = require('./checks');

const [exe, simExe, artifacts] = process.argv.slice(2);

runChecks(async (check) => {
  const shot = path.join(artifacts, 'ibkr-quotes.png');
  fs.rmSync(shot, { force: true });
  const chain = new WindowChain({ exe, simExe, broker: 'ibkr', simArgs: ['--live', '--quote-ms', '200'], screenshot: shot });
  try {
    await chain.start();
    await chain.connect();
    await chain.enterSymbol('AAPL');
    const distinct = () => new Set(chain.quotes.map(([text]) => text)).size;
    await chain.until(() => distinct() >= 3, 'three different AAPL quotes', 30000).catch(() => {});
    check(distinct() >= 3, `the quote line moves (${distinct()} different quotes: ${chain.lastQuote()})`);
    check(!/delayed/i.test(chain.lastQuote() || ''), 'live quotes, not marked delayed');
    const exit = await chain.snapshot();
    check(exit.code === 0 && fs.existsSync(shot) && fs.statSync(shot).size > 0, `snapshot ${shot}`);
  } finally {
    await chain.stop().catch((e) => check(false, 'stop: ' + e.message));
  }
});
