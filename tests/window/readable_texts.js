// The real window at its default size: a first run without configuration tells the trader, in
// full, to press Escape; a broker's refusal of an order is readable in full in the order bar.
// A snapshot of each is kept. Prints "ok: ..." or "FAILED: ..." lines.
//   node readable_texts.js <brisklot-gui> <brisklot-sim> <artifact folder>   (under xvfb-run)
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { WindowChain, sleep, xdotool } = require('../../e2e/lib/window-chain');

const { runChecks } = require('./checks');

const [exe, simExe, artifacts] = process.argv.slice(2);

// The probe's report of a text: [text, what cuts it or null].
function shown(chain, sel) {
  return (chain.ui && chain.ui.texts && chain.ui.texts[sel]) || [null, 'not reported'];
}

async function snapshot(chain, shot, check) {
  const exit = await chain.snapshot();
  check(exit.code === 0 && fs.existsSync(shot) && fs.statSync(shot).size > 0, `snapshot ${shot}`);
}

runChecks(async (check) => {
  // 1. No configuration: "c" connects and the host says what to do.
  const guidance = 'Error: No config loaded. Press Escape to configure.';
  let shot = path.join(artifacts, 'first-run.png');
  fs.rmSync(shot, { force: true });
  let chain = new WindowChain({ exe, simExe, firstRun: true, screenshot: shot });
  try {
    await chain.start();
    await chain.until(() => chain.frames.length > 0, 'the probe in the page');
    chain.window = (await xdotool('search', '--sync', '--onlyvisible', '--name', '^brisklot')).split('\n')[0];
    await xdotool('windowfocus', '--sync', chain.window);
    await sleep(2000); // the splash ignores keys for its first moments
    await chain.key('space');
    await sleep(300);
    await chain.key('c');
    await chain.until(() => shown(chain, '#status-text')[0] === guidance, 'the guidance');
    const note = await chain.until(() => shown(chain, '#full-texts > div')[0] === guidance && chain.ui.texts['#full-texts > div'], 'its note');
    check(note[1] === null, `first run: the guidance is readable in full (${note[1] || 'nothing cut'})`);
    const hint = shown(chain, '#hotkeys');
    check(hint[1] === null, `first run: the hotkey hint is readable in full (${hint[1] || 'nothing cut'})`);
    await snapshot(chain, shot, check);
  } finally {
    await chain.stop().catch((e) => check(false, 'stop: ' + e.message));
  }

  // 2. Connected: the platform refuses an order; the order bar shows the refusal in full.
  shot = path.join(artifacts, 'refused-order.png');
  fs.rmSync(shot, { force: true });
  chain = new WindowChain({ exe, simExe, config: { hotkeys: [{ key: 'Shift+!', action: 'market_buy', quantity: 10 }] }, screenshot: shot });
  try {
    await chain.start();
    await chain.connect();
    await chain.enterSymbol('AAPL');
    await chain.sim.refuseOnce('POST', '/api/orders/single', 400, 'INVALID_ORDER', 'Unknown instrument');
    await chain.key('shift+exclam');
    const refusal = await chain.until(() => /^Error: /.test(shown(chain, '#ob-status')[0] || '') && shown(chain, '#ob-status'), 'the refusal');
    console.log('info: the refusal reads "' + refusal[0] + '"');
    check(/Unknown instrument/.test(refusal[0]), 'refusal: the broker\'s reason is in it');
    // In the order bar, or (a long one) in full in its note over the tables.
    const note = shown(chain, '#full-texts > div');
    const where = refusal[1] === null ? 'in the order bar' : note[0] === refusal[0] && note[1] === null ? 'in its note' : null;
    check(where !== null, `refusal: readable in full (${where || refusal[1]})`);
    const account = shown(chain, '#account-desc');
    check(account[1] === null, `refusal: the account "${account[0]}" is readable in full (${account[1] || 'nothing cut'})`);
    await snapshot(chain, shot, check);
  } finally {
    await chain.stop().catch((e) => check(false, 'stop: ' + e.message));
  }
});
