// The real window through a burst of quotes: connected to a live simulator with AAPL in the
// order bar, 1,000 quotes a second for two seconds (every fifth of AAPL, each a cent above the
// one before); the page must end on the burst's last quote, never step back to an older one on
// the way, and the window's own snapshot of it is kept. Prints "ok: ..." or "FAILED: ..." lines.
//   node quote_burst.js <brisklot-gui> <brisklot-sim> <artifact folder>   (under xvfb-run)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { WindowChain, sleep } = require('../../e2e/lib/window-chain');

const { runChecks } = require('./checks');

const [exe, simExe, artifacts] = process.argv.slice(2);

const quoteText = ([bid, ask, last]) => `${bid.toFixed(2)}/${ask.toFixed(2)}Last: ${last.toFixed(2)}`;
const lastOf = (text) => Number(/Last: ([\d.]+)/.exec(text || '')?.[1]);

// PNG width and height from the IHDR chunk.
function pngSize(file) {
  const b = fs.readFileSync(file);
  if (b.length < 24 || b.toString('latin1', 1, 4) !== 'PNG') return null;
  return [b.readUInt32BE(16), b.readUInt32BE(20)];
}

runChecks(async (check) => {
  const shot = path.join(artifacts, 'quote-burst.png');
  fs.rmSync(shot, { force: true });
  const chain = new WindowChain({ exe, simExe, simArgs: ['--mode', 'live', '--quote-rate', '0'], screenshot: shot });
  try {
    await chain.start();
    await chain.connect();
    await chain.enterSymbol('AAPL');
    const before = chain.quotes.length;

    await chain.sim.control('POST', '/__sim/quote-burst', { rate: 1000, seconds: 2, focus: 'AAPL', focusEvery: 5 });
    let report;
    do {
      await sleep(200);
      report = await chain.sim.control('GET', '/__sim/quote-burst');
    } while (report.running);
    const want = quoteText(report.focusLog[report.focusLog.length - 1]);
    console.log(`burst: ${report.ticks} ticks, ${report.focusLog.length} of AAPL, the last ${want}`);

    await chain.until(() => chain.lastQuote() === want, 'the last quote', 90000).catch(() => {});
    check(chain.lastQuote() === want, `the page ends on the burst's last quote (shows ${JSON.stringify(chain.lastQuote())})`);
    const drawn = chain.quotes.slice(before).map(([text]) => lastOf(text));
    const back = drawn.findIndex((v, i) => i > 0 && v < drawn[i - 1]);
    check(drawn.length > 0 && back < 0, `no quote drawn is older than the one before it (${drawn.length} drawn${back < 0 ? '' : ', then ' + drawn[back] + ' after ' + drawn[back - 1]})`);

    const exit = await chain.snapshot();
    const size = fs.existsSync(shot) ? pngSize(shot) : null;
    check(exit.code === 0 && size !== null && size[0] === 1000 && size[1] === 620, `snapshot ${shot} (${size ? size.join(' x ') : 'none'}, exit ${JSON.stringify(exit)})`);
  } finally {
    fs.writeFileSync(path.join(artifacts, 'quote-burst.stderr'), chain.lines.join('\n') + '\n');
    await chain.stop().catch((e) => check(false, 'stop: ' + e.message));
  }
});
