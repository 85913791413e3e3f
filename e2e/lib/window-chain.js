// The real window driven from node, for the window test and the benchmarks: `brisklot-sim
// dxtrade`, a fresh configuration folder pointing at it, and `brisklot-gui` (the GTK window with
// WebKitGTK) on the X display of the caller (run it under xvfb-run). The page is watched by
// page-probe.js through the shell's test probe (a test or benchmark build), whose batches arrive
// as "[probe] " lines on the window's standard error; keys go to the window through xdotool.
'use strict';

const { execFile, spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { SimProcess, configText } = require('./real-chain');

const PROBE = path.join(__dirname, 'page-probe.js');
const TEXT_CUT = path.join(__dirname, 'text-cut.js');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function xdotool(...args) {
  return new Promise((resolve, reject) => {
    execFile('xdotool', args, (err, stdout, stderr) => (err ? reject(new Error(`xdotool ${args.join(' ')}: ${stderr || err.message}`)) : resolve(stdout.trim())));
  });
}

// utime + stime of a process in clock ticks, and its resident set in kB; null once it is gone.
function procStat(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
    const rss = /VmRSS:\s+(\d+)/.exec(status);
    return { ticks: Number(fields[11]) + Number(fields[12]), rssKb: rss ? Number(rss[1]) : 0 };
  } catch (_) {
    return null;
  }
}

// Processes whose parent is pid (WebKit's web and network processes of the window).
function children(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      const comm = stat.slice(stat.indexOf('(') + 1, close);
      const ppid = Number(stat.slice(close + 2).split(' ')[1]);
      if (ppid === pid) out.push({ pid: Number(name), comm });
    } catch (_) {
      // gone meanwhile
    }
  }
  return out;
}

class WindowChain {
  // exe, simExe: the executables; broker: 'dxtrade' or 'ibkr' (the TWS gateway simulator);
  // simArgs: brisklot-sim flags; config: configText fields (hotkeys...); firstRun: no
  // config.toml at all; screenshot: a PNG path the window saves on SIGUSR1 before it exits.
  constructor({ exe, simExe, broker = 'dxtrade', simArgs = [], config = {}, firstRun = false, screenshot, env = {} }) {
    Object.assign(this, { exe, simExe, broker, simArgs, config, firstRun, screenshot, env });
    this.lines = [];
    this.quotes = []; // [text, ms] of every quote-line drawing
    this.counts = []; // [text, ms] of every drawing of the orders count
    this.keys = []; // [key, ms] of every keydown the page saw
    this.frames = []; // [batch time ms, frames in the batch]
    this.ui = null;
  }

  async start() {
    const ibkr = this.broker === 'ibkr';
    this.sim = await new SimProcess(this.simArgs, this.simExe, ibkr ? 'tws' : 'dxtrade').start();
    this.appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'brisklot-window-'));
    fs.mkdirSync(path.join(this.appdata, 'brisklot'));
    const where = ibkr ? { gatewayAddress: `127.0.0.1:${this.sim.port}` } : { baseUrl: this.sim.url };
    const account = ibkr ? { accountId: 'DU111' } : { username: 'trader', password: 'secret', accountId: 'PAPER1' };
    const cfg = Object.assign(account, this.config, where);
    if (!this.firstRun) fs.writeFileSync(path.join(this.appdata, 'brisklot', 'config.toml'), configText(cfg));
    // The probe with the rule it reports the texts by.
    const probe = path.join(this.appdata, 'probe.js');
    fs.writeFileSync(probe, fs.readFileSync(TEXT_CUT, 'utf8') + '\n' + fs.readFileSync(PROBE, 'utf8'));
    const env = Object.assign({}, process.env, this.env, {
      APPDATA: this.appdata,
      BRISKLOT_KEYRING: 'memory',
      BRISKLOT_TEST_PROBE: probe,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || 'detect_leaks=0',
      // Software rendering: Xvfb has no GPU.
      WEBKIT_DISABLE_COMPOSITING_MODE: '1',
      LIBGL_ALWAYS_SOFTWARE: '1',
    });
    if (this.screenshot) env.BRISKLOT_SCREENSHOT = this.screenshot;
    this.gui = spawn(this.exe, [], { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.exited = new Promise((resolve) => this.gui.once('exit', (code, signal) => resolve({ code, signal })));
    readline.createInterface({ input: this.gui.stderr }).on('line', (line) => this.onLine(line));
    return this;
  }

  onLine(line) {
    if (!line.startsWith('[probe] ')) {
      this.lines.push(line);
      return;
    }
    let batch;
    try {
      batch = JSON.parse(line.slice(8));
    } catch (_) {
      return;
    }
    this.quotes.push(...batch.quotes);
    this.counts.push(...batch.counts);
    this.keys.push(...batch.keys);
    this.frames.push([batch.t, batch.frames]);
    this.ui = batch.ui;
  }

  async until(fn, what, timeout = 30000) {
    const end = Date.now() + timeout;
    for (;;) {
      const v = fn();
      if (v) return v;
      if (Date.now() > end) throw new Error(`window: timed out waiting for ${what}\n` + this.lines.slice(-20).join('\n'));
      await sleep(50);
    }
  }

  lastQuote() {
    return this.quotes.length ? this.quotes[this.quotes.length - 1][0] : null;
  }

  // Splash dismissed, "c" pressed, and the account's figures on screen.
  async connect() {
    await this.until(() => this.frames.length > 0, 'the probe in the page');
    this.window = (await xdotool('search', '--sync', '--onlyvisible', '--name', '^brisklot')).split('\n')[0];
    await xdotool('windowfocus', '--sync', this.window);
    await sleep(2000); // the splash ignores keys for its first moments
    await xdotool('key', 'space');
    await sleep(300);
    await xdotool('key', 'c');
    await this.until(() => this.ui && this.ui.connect === 'Disconnect' && this.ui.equity !== '--', 'the account on screen');
  }

  // "b" focuses the symbol field; the symbol, Enter to look it up and subscribe, Tab to leave
  // the field so that hotkeys count; then its quote on the line.
  async enterSymbol(symbol) {
    await xdotool('key', 'b');
    await sleep(200);
    await xdotool('type', '--delay', '30', symbol);
    await xdotool('key', 'Return');
    await sleep(300);
    await xdotool('key', 'Tab');
    await this.until(() => this.lastQuote(), 'a quote of ' + symbol);
  }

  key(name) {
    return xdotool('key', name);
  }

  // The window's own process and WebKit's web process (the page).
  processes() {
    const web = children(this.gui.pid).filter((c) => /WebProces/.test(c.comm));
    return { host: this.gui.pid, page: web.length ? web[0].pid : null };
  }

  async snapshot() {
    this.gui.kill('SIGUSR1');
    return this.exited;
  }

  async stop() {
    const errors = [];
    if (this.gui && this.gui.exitCode === null && this.gui.signalCode === null) {
      this.gui.kill('SIGTERM');
      const timer = sleep(3000).then(() => 'timeout');
      if ((await Promise.race([this.exited, timer])) === 'timeout') {
        this.gui.kill('SIGKILL');
        await this.exited;
      }
    }
    if (this.sim) await this.sim.stop().catch((e) => errors.push(e));
    if (this.appdata) fs.rmSync(this.appdata, { recursive: true, force: true });
    this.sim = null;
    this.appdata = null;
    if (errors.length) throw errors[0];
  }
}

module.exports = { WindowChain, procStat, children, sleep, xdotool, PROBE };
