// The real window when its platform goes away: connected to a live simulator with AAPL in the
// order bar, the simulator is stopped; the window must say the connection is lost and mark what
// it shows as stale, in its own snapshot too. Prints "ok: ..." or "FAILED: ..." lines.
//   node lost_feed.js <brisklot-gui> <brisklot-sim> <artifact folder>   (under xvfb-run)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { WindowChain } = require('../../e2e/lib/window-chain');

const { runChecks } = require('./checks');

const [exe, simExe, artifacts] = process.argv.slice(2);

runChecks(async (check) => {
  const shot = path.join(artifacts, 'lost-feed.png');
  fs.rmSync(shot, { force: true });
  const chain = new WindowChain({ exe, simExe, simArgs: ['--mode', 'live', '--quote-rate', '20'], screenshot: shot });
  try {
    await chain.start();
    await chain.connect();
    await chain.enterSymbol('AAPL');
    await chain.sim.stop();
    const lost = () => chain.ui && /^(Connection lost: |Connection to the platform lost|Reconnecting)/.test(chain.ui.status) && chain.ui.stale.startsWith('stale since');
    // The status line changes as the event arrives; the quote line is redrawn on the next frame.
    const quoteStale = () => /stale since/.test(chain.lastQuote() || '');
    await chain.until(() => lost() && quoteStale(), 'the lost look', 30000).catch(() => {});
    check(lost(), `the window says so (status "${chain.ui && chain.ui.status}", mark "${chain.ui && chain.ui.stale}")`);
    check(quoteStale(), `the quote line is marked stale ("${chain.lastQuote()}")`);
    const exit = await chain.snapshot();
    check(exit.code === 0 && fs.existsSync(shot) && fs.statSync(shot).size > 0, `snapshot ${shot}`);
  } finally {
    await chain.stop().catch((e) => check(false, 'stop: ' + e.message));
  }
});
