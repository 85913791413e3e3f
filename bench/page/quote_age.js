// Figures, not a test: quotes from `brisklot-sim dxtrade` live to the trader's screen, with the
// state a trader has by mid-day (50 positions, 500 orders, 200 instruments, 100 quoted
// symbols), at 100, 1,000 and 5,000 quotes a second for 10 s each (quote bursts of the
// simulator: every tenth of AAPL, the symbol in the order bar; each quote has its own price and
// the simulator logs when it pushed it).
//
//   window    the product's window (WebKitGTK) under the caller's X display; what the page drew
//             is read from its DOM by page-probe.js (the shell's test probe of a test or
//             benchmark build). Per rate: the age of each AAPL quote the page drew (the time its
//             frame was drawn less the simulator's push time) as p50 / p99, CPU of the window
//             process and of WebKit's web process, their resident memory at second 2 and 10,
//             the page's animation frames a second, and when the page showed the burst's last
//             quote. Then a hotkey (a resting limit buy) pressed during a 1,000 quotes/s burst
//             against the same with no quotes: the time from the key to the order reaching the
//             simulator. Then 500 new orders pushed one per ORDERS message: the time until the
//             page's orders count shows them all.
//   headless  `brisklot-gui --headless`: the age of each new AAPL quote in the state-update
//             lines the host writes (read here as they come), host CPU and memory.
//
// Usage: node quote_age.js window|headless <build folder> [orders|hotkeys|rates]
//        (window: under xvfb-run; the last word runs only that part of the window's figures)
'use strict';

const { execSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { onLines } = require('../../e2e/lib/lines');
const { SimProcess, configText } = require('../../e2e/lib/real-chain');
const { WindowChain, procStat, sleep, xdotool } = require('../../e2e/lib/window-chain');

const RATES = process.env.BENCH_RATES ? process.env.BENCH_RATES.split(",").map(Number) : [100, 1000, 5000];
const SECONDS = 10;
const FOCUS = 'AAPL';
const FOCUS_EVERY = 10;
const CATCH_UP_MS = 30000;
const CLK_TCK = Number(execSync('getconf CLK_TCK').toString().trim()) || 100;

// The simulator's catalogue (16 real symbols, then S001...) and the mid-day flags, as the host's
// quote benchmark uses them.
function midDay() {
  const symbols = ['AAPL', 'MSFT', 'TSLA', 'NVDA', 'AMD', 'SPY', 'QQQ', 'AMZN', 'META', 'GOOGL', 'NFLX', 'INTC', 'GME', 'AMC', 'PLTR', 'BYND'];
  for (let n = 1; symbols.length < 200; n++) symbols.push('S' + String(n).padStart(3, '0'));
  const positions = symbols.slice(0, 50).map((s, i) => `${s}:${i % 2 ? -100 : 100}`);
  return {
    args: ['--mode', 'live', '--quote-rate', '0', '--catalogue-size', '200', '--watchlist', symbols.slice(0, 100).join(','), '--positions', positions.join(','), '--day-orders', '450'],
    looked_up: symbols.slice(100),
  };
}

const quoteText = ([bid, ask, last]) => `${bid.toFixed(2)}/${ask.toFixed(2)}Last: ${last.toFixed(2)}`;

function pct(sorted, p) {
  if (!sorted.length) return NaN;
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}
const ms = (v) => (Number.isFinite(v) ? v.toFixed(0) : '--');
const mb = (kb) => (kb ? (kb / 1024).toFixed(0) : '--');

// CPU and resident memory of some processes over a burst: samples at its start, second 2 and
// second 10.
class Usage {
  constructor(pids) {
    this.pids = pids;
    this.at = {};
  }
  sample(name) {
    this.at[name] = { t: Date.now(), stats: Object.fromEntries(Object.entries(this.pids).map(([k, pid]) => [k, pid ? procStat(pid) : null])) };
  }
  cpu(key, from = 'start', to = 's10') {
    const a = this.at[from];
    const b = this.at[to];
    if (!a || !b || !a.stats[key] || !b.stats[key]) return NaN;
    return ((b.stats[key].ticks - a.stats[key].ticks) / CLK_TCK / ((b.t - a.t) / 1000)) * 100;
  }
  rss(key, at) {
    const s = this.at[at] && this.at[at].stats[key];
    return s ? s.rssKb : 0;
  }
}

async function burst(sim, rate, seconds) {
  return sim.control('POST', '/__sim/quote-burst', { rate, seconds, focus: FOCUS, focusEvery: FOCUS_EVERY });
}

async function burstDone(sim) {
  for (;;) {
    const r = await sim.control('GET', '/__sim/quote-burst');
    if (!r.running) return r;
    await sleep(100);
  }
}

// Ages of the quotes drawn (or written) after `since`: each text matched to the push of that
// quote. Quotes from before the burst match nothing and are left out.
function ages(drawn, log, since) {
  const pushed = new Map(log.map((q) => [quoteText(q), q[3]]));
  const out = [];
  for (const [text, at] of drawn) {
    if (at < since) continue;
    const t = pushed.get(text);
    if (t !== undefined) out.push(at - t);
  }
  return out.sort((a, b) => a - b);
}

const RSS_CAP_KB = 3 * 1024 * 1024;

// A fresh simulator and window for each measurement, connected, with AAPL in the order bar: a
// window left behind by one burst would spoil the next figure.
async function withWindow(build, fn) {
  const { args, looked_up } = midDay();
  const chain = new WindowChain({
    exe: path.join(build, 'gui', 'brisklot-gui'),
    simExe: path.join(build, 'sim', 'brisklot-sim'),
    simArgs: args,
    config: { hotkeys: [{ key: 'F8', action: 'limit_buy', quantity: 1, price_offset: -5 }] },
  });
  try {
    await chain.start();
    await chain.connect();
    await chain.sim.control('POST', '/__sim/instruments', { symbols: looked_up });
    await chain.enterSymbol(FOCUS);
    await sleep(2000);
    await fn(chain);
  } finally {
    await chain.stop();
  }
}

// One burst at `rate`; a window whose memory passes RSS_CAP_KB has its burst ended early.
async function quoteRate(chain, rate) {
  const procs = chain.processes();
  const usage = new Usage(procs);
  const start = Date.now();
  const framesFrom = chain.frames.length;
  usage.sample('start');
  await burst(chain.sim, rate, SECONDS);
  let report = null;
  for (const [mark, at] of [
    ['s2', 2000],
    ['s10', SECONDS * 1000],
  ]) {
    while (!report && Date.now() < start + at) {
      await sleep(Math.min(500, Math.max(0, start + at - Date.now())));
      const now = procStat(procs.host);
      if (now && now.rssKb > RSS_CAP_KB) {
        report = await chain.sim.control('GET', '/__sim/quote-burst');
        await chain.sim.control('POST', '/__sim/quote-burst', { rate: 1, seconds: 0.001 });
        report.stoppedAt = Date.now();
      }
    }
    usage.sample(mark);
  }
  report = report || (await burstDone(chain.sim));
  const end = report.stoppedAt || report.until;
  const lastText = quoteText(report.focusLog[report.focusLog.length - 1]);
  const lastPush = report.focusLog[report.focusLog.length - 1][3];
  await chain.until(() => chain.lastQuote() === lastText, 'the last quote', CATCH_UP_MS).catch(() => {});
  const shown = chain.quotes.find(([text, at]) => text === lastText && at >= start);
  const a = ages(chain.quotes, report.focusLog, start);
  const batches = chain.frames.slice(framesFrom).filter(([t]) => t <= end);
  const span = batches.length > 1 ? (batches[batches.length - 1][0] - batches[0][0]) / 1000 : 0;
  const fps = span > 0 ? batches.slice(1).reduce((n, [, f]) => n + f, 0) / span : NaN;
  const pcent = (v) => (Number.isFinite(v) ? v.toFixed(0) : '--');
  console.log(
    `  ${rate} quotes/s (${report.pushed} pushed, ${report.dropped} dropped${report.stoppedAt ? `; stopped after ${ms(report.stoppedAt - start)} ms, window over ${mb(RSS_CAP_KB)} MB` : ''}): ` +
      `age on screen p50 ${ms(pct(a, 50))} ms, p99 ${ms(pct(a, 99))} ms (${a.length} drawn of ${report.focusLog.length} AAPL quotes); ` +
      `window CPU ${pcent(usage.cpu('host'))} %, page CPU ${pcent(usage.cpu('page'))} %; window RSS ${mb(usage.rss('host', 's2'))} MB at s2, ${mb(usage.rss('host', 's10'))} MB at s10; ` +
      `page RSS ${mb(usage.rss('page', 's2'))} / ${mb(usage.rss('page', 's10'))} MB; page ${pcent(fps)} fps; ` +
      `last quote on screen ${shown ? ms(shown[1] - lastPush) + ' ms after its push' : 'not within ' + CATCH_UP_MS / 1000 + ' s of the end'}`
  );
}

async function windowRun(build, only) {
  console.log('window (WebKitGTK under Xvfb), mid-day state, a fresh window for each line:');
  if (!only || only === 'orders') await withWindow(build, orderBurst);
  if (!only || only === 'hotkeys') await withWindow(build, hotkeys);
  if (!only || only === 'rates') for (const rate of RATES) await withWindow(build, (chain) => quoteRate(chain, rate));
}

// F8 pressed `count` times, 300 ms apart: for each press the time from sending the key
// (xdotool) and from the page's keydown to the order's arrival at the simulator.
async function presses(chain, count) {
  const before = await chain.sim.requests();
  const since = before.length ? before[before.length - 1].seq : 0;
  const keysFrom = chain.keys.length;
  const sent = [];
  for (let i = 0; i < count; i++) {
    sent.push(Date.now());
    await xdotool('key', 'F8');
    await sleep(300);
  }
  let orders = [];
  for (let i = 0; i < 300 && orders.length < count; i++) {
    orders = (await chain.sim.requests(since)).filter((r) => r.method === 'POST' && r.path === '/api/orders/single');
    if (orders.length < count) await sleep(100);
  }
  await sleep(500);
  const keydowns = chain.keys.slice(keysFrom).filter(([k]) => k === 'F8');
  const fromKey = orders.map((o, i) => o.time - sent[i]).sort((a, b) => a - b);
  const fromPage = orders.map((o, i) => (keydowns[i] ? o.time - keydowns[i][1] : NaN)).filter(Number.isFinite).sort((a, b) => a - b);
  return { fromKey, fromPage, placed: orders.length };
}

async function hotkeys(chain) {
  const count = 20;
  const quiet = await presses(chain, count);
  await burst(chain.sim, 1000, 10);
  await sleep(1000);
  const busy = await presses(chain, count);
  const ratio = pct(busy.fromKey, 50) / pct(quiet.fromKey, 50);
  console.log(
    `  hotkey to order on the wire (${quiet.placed}+${busy.placed} of ${2 * count} orders): no quotes p50 ${ms(pct(quiet.fromKey, 50))} ms p90 ${ms(pct(quiet.fromKey, 90))} ms; ` +
      `1,000 quotes/s p50 ${ms(pct(busy.fromKey, 50))} ms p90 ${ms(pct(busy.fromKey, 90))} ms; ratio ${Number.isFinite(ratio) ? ratio.toFixed(2) : '--'} ` +
      `(from the page's keydown: ${ms(pct(quiet.fromPage, 50))} / ${ms(pct(busy.fromPage, 50))} ms)`
  );
}

// 500 ORDERS messages, each adding one new working order, pushed as the platform does: every
// message carries the account's whole order list (at most 64 messages per frame); the time from
// the first push until the page's orders count shows them all.
async function orderBurst(chain) {
  const count = 500;
  const base = Number(chain.ui.orders);
  const state = await chain.sim.state();
  const known = state.accounts.find((a) => a.id === 'PAPER1').orders;
  const sample = known[0];
  const now = Date.now();
  const messages = [];
  const list = known.slice();
  for (let i = 0; i < count; i++) {
    const id = String(900000 + i);
    list.push(Object.assign({}, sample, { orderId: id, orderChainId: id, orderCode: 'B' + id, clientOrderId: 'bench-' + id, status: 'WORKING', finalStatus: false, filledQuantity: 0, remainingQuantity: sample.quantity, createdTime: now + i, modifiedTime: now + i }));
    messages.push({ type: 'ORDERS', accountId: 'PAPER1', body: list.slice() });
  }
  const want = String(base + count);
  const t0 = Date.now();
  for (const message of messages) await chain.sim.pushMessages([message]);
  const pushed = Date.now() - t0;
  const drawn = () => chain.counts.find(([text, at]) => text === want && at >= t0);
  await chain.until(drawn, `${want} orders`, 60000).catch(() => {});
  const shown = drawn();
  // The simulator takes its time over so many large control requests: the figure that is ours is
  // how long after the last push the page showed them all.
  const after = shown ? `${ms(shown[1] - t0)} ms after the first push, ${ms(shown[1] - t0 - pushed)} ms after the last` : `not within 60 s (${chain.ui.orders} of ${want})`;
  console.log(`  ${count} new orders, one per ORDERS message carrying the whole list: all on screen ${after} (pushing took ${ms(pushed)} ms)`);
}

// The host's own output, a fresh simulator and host for each rate: every state-update line as it
// is written, AAPL's quote cut out of it.
async function headlessRate(build, rate) {
  const { args, looked_up } = midDay();
  const sim = await new SimProcess(args, path.join(build, 'sim', 'brisklot-sim')).start();
  const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'brisklot-bench-'));
  let host;
  try {
    fs.mkdirSync(path.join(appdata, 'brisklot'));
    fs.writeFileSync(path.join(appdata, 'brisklot', 'config.toml'), configText({ baseUrl: sim.url, username: 'trader', password: 'secret', accountId: 'PAPER1' }));
    host = spawn(path.join(build, 'gui', 'brisklot-gui'), ['--headless'], {
      env: Object.assign({}, process.env, { APPDATA: appdata, BRISKLOT_KEYRING: 'memory', ASAN_OPTIONS: 'detect_leaks=0' }),
      stdio: ['pipe', 'pipe', 'ignore'],
    });
    const written = []; // [AAPL quote text, ms] whenever it changed
    let lastText = null;
    let updates = 0;
    let connected = null;
    const prefix = Buffer.from('{"event":"state-update"');
    onLines(host.stdout, (line) => {
      const at = Date.now();
      if (line.subarray(0, 8).toString() === '{"id":1,') connected = JSON.parse(line.toString());
      if (!line.subarray(0, prefix.length).equals(prefix)) return;
      updates++;
      const from = line.indexOf('"' + FOCUS + '":{', line.lastIndexOf('"prices":'));
      if (from < 0) return;
      const q = JSON.parse(line.subarray(from + FOCUS.length + 3, line.indexOf('}', from) + 1).toString());
      const text = quoteText([q.bid, q.ask, q.last]);
      if (text !== lastText) written.push([text, at]);
      lastText = text;
    });
    host.stdin.write('{"id":1,"cmd":"connect"}\n');
    for (let i = 0; i < 300 && !connected; i++) await sleep(100);
    if (!connected || !connected.ok) throw new Error('connect failed: ' + JSON.stringify(connected));
    await sim.control('POST', '/__sim/instruments', { symbols: looked_up });
    await sleep(2000);

    const usage = new Usage({ host: host.pid });
    const start = Date.now();
    const updatesFrom = updates;
    usage.sample('start');
    await burst(sim, rate, SECONDS);
    await sleep(2000);
    usage.sample('s2');
    await sleep(Math.max(0, start + SECONDS * 1000 - Date.now()));
    usage.sample('s10');
    const report = await burstDone(sim);
    const want = quoteText(report.focusLog[report.focusLog.length - 1]);
    for (let i = 0; i < CATCH_UP_MS / 100 && lastText !== want; i++) await sleep(100);
    const shown = written.find(([text, at]) => text === want && at >= start);
    const a = ages(written, report.focusLog, start);
    console.log(
      `  ${rate} quotes/s (${report.pushed} pushed, ${report.dropped} dropped): age at the host's output p50 ${ms(pct(a, 50))} ms, p99 ${ms(pct(a, 99))} ms (${a.length} of ${report.focusLog.length} AAPL quotes written; ${updates - updatesFrom} state-updates); ` +
        `host CPU ${usage.cpu('host').toFixed(0)} %; host RSS ${mb(usage.rss('host', 's2'))} MB at s2, ${mb(usage.rss('host', 's10'))} MB at s10; last quote written ${shown ? ms(shown[1] - report.focusLog[report.focusLog.length - 1][3]) + ' ms after its push' : 'not within ' + CATCH_UP_MS / 1000 + ' s of the end'}`
    );
  } finally {
    if (host) {
      host.stdin.end();
      host.kill('SIGTERM');
    }
    await sim.stop();
    fs.rmSync(appdata, { recursive: true, force: true });
  }
}

async function headlessRun(build) {
  console.log('headless (brisklot-gui --headless), mid-day state, a fresh host for each line:');
  for (const rate of RATES) await headlessRate(build, rate);
}

async function main() {
  const [mode, build, only] = process.argv.slice(2);
  if (!build || !['window', 'headless'].includes(mode)) throw new Error('usage: quote_age.js window|headless <build folder>');
  if (mode === 'window') await windowRun(path.resolve(build), only);
  else await headlessRun(path.resolve(build));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
