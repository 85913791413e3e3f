// Real chain: a burst of quotes from brisklot-sim (1,000 a second for two seconds, every fifth
// of AAPL, each a cent above the one before) through brisklot-gui --headless. The host's output
// ends on the burst's last quote of AAPL and the page in the order bar shows it; neither ever
// goes back to an older quote on the way.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const { RealChain, openConnected, until, skipReason, stopAll } = require('../lib/real-chain');

const quoteText = ([bid, ask, last]) => `${bid.toFixed(2)}/${ask.toFixed(2)}Last: ${last.toFixed(2)}`;

// The first place where a list of prices steps down, or -1.
const stepBack = (list) => list.findIndex((v, i) => i > 0 && v < list[i - 1]);

describe('real chain: a burst of quotes', { skip: skipReason }, () => {
  let suite;
  let chain;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({ simArgs: ['--mode', 'live', '--quote-rate', '0'] });
    await chain.start();
  });
  after(() => stopAll(suite, chain));

  it("ends with the host's output and the page on the burst's last quote", async () => {
    const { page } = await openConnected(suite, chain);
    await page.fill('#ob-symbol', 'AAPL');
    await page.press('#ob-symbol', 'Enter');
    await page.evaluate(() => document.activeElement.blur());
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent !== '', null, { timeout: 15000 });

    const output = []; // AAPL's last price in every state-update the host wrote
    chain.bridge.on('state-update', (p) => {
      const q = p && p.state && p.state.prices && p.state.prices.AAPL;
      if (q) output.push(q);
    });
    await page.evaluate(() => {
      const line = document.getElementById('ob-quote');
      window.__drawn = [];
      new MutationObserver(() => window.__drawn.push(line.textContent)).observe(line, { childList: true, subtree: true, characterData: true });
    });

    await chain.sim.control('POST', '/__sim/quote-burst', { rate: 1000, seconds: 2, focus: 'AAPL', focusEvery: 5 });
    const report = await until(
      async () => {
        const r = await chain.sim.control('GET', '/__sim/quote-burst');
        return r.running ? null : r;
      },
      { what: 'the end of the burst' }
    );
    const [bid, ask, last, pushedAt] = report.focusLog[report.focusLog.length - 1];
    assert.ok(report.focusLog.length > 100, `${report.focusLog.length} quotes of AAPL`);

    await until(() => output.length && output[output.length - 1].last === last, { timeout: 60000, what: "the host's output of the last quote" });
    assert.deepEqual(output[output.length - 1], { symbol: 'AAPL', bid, ask, last, timestamp: pushedAt });
    assert.equal(stepBack(output.map((q) => q.last)), -1);

    await h.expectText(page, '#ob-quote', quoteText([bid, ask, last]), 60000);
    const drawn = await page.evaluate(() => window.__drawn.map((t) => Number(/Last: ([\d.]+)/.exec(t)[1])));
    assert.equal(stepBack(drawn), -1, JSON.stringify(drawn));
    await screenshot(page, 'real-quote-burst');
  });
});
