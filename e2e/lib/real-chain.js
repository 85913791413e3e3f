// The whole chain for browser tests: `brisklot-sim dxtrade` on a port from the OS, a fresh
// configuration folder with a config.toml pointing at it, `brisklot-gui --headless` on that
// folder, and the page's window.host bridged to it. stop() tears every process and folder
// down, and is safe to call after a failed start.
'use strict';

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { HeadlessBridge } = require('./headless-bridge');
const h = require('./harness');

const BUILD = process.env.BRISKLOT_BUILD || path.resolve(__dirname, '..', '..', 'build');
const GUI_EXE = process.env.BRISKLOT_GUI_EXE || path.join(BUILD, 'gui', 'brisklot-gui');
const SIM_EXE = process.env.BRISKLOT_SIM_EXE || path.join(BUILD, 'sim', 'brisklot-sim');
const available = fs.existsSync(GUI_EXE) && fs.existsSync(SIM_EXE);
const skipReason = available ? false : `needs ${GUI_EXE} and ${SIM_EXE}`;

const CHILD_ENV = { ASAN_OPTIONS: 'detect_leaks=0' };

function tomlString(s) {
  return JSON.stringify(String(s));
}

// config.toml text: [broker] with the sim's address and credentials (or, with gatewayAddress,
// the TWS gateway's), [account], hotkeys.
function configText({ baseUrl, gatewayAddress, username, password, accountId, allowLive = false, theme, hotkeys = [] }) {
  const lines = [];
  if (theme) lines.push(`theme = ${tomlString(theme)}`, '');
  if (gatewayAddress) lines.push('[broker]', 'broker_type = "ibkr"', 'base_url = ""', `gateway_address = ${tomlString(gatewayAddress)}`);
  else lines.push('[broker]', 'broker_type = "dxtrade"', `base_url = ${tomlString(baseUrl)}`);
  if (username !== undefined) lines.push(`username = ${tomlString(username)}`);
  if (password !== undefined) lines.push(`password = ${tomlString(password)}`);
  lines.push('', '[account]');
  if (accountId) lines.push(`id = ${tomlString(accountId)}`);
  lines.push(`allow_live = ${allowLive ? 'true' : 'false'}`, '');
  for (const k of hotkeys) {
    lines.push('[[hotkeys]]', `key = ${tomlString(k.key)}`, `action = ${tomlString(k.action)}`);
    if (k.quantity !== undefined) lines.push(`quantity = ${Number(k.quantity).toFixed(6)}`);
    if (k.price_offset !== undefined) lines.push(`price_offset = ${Number(k.price_offset).toFixed(6)}`);
    lines.push('');
  }
  return lines.join('\n');
}

// brisklot-sim dxtrade (or another of its simulators) as a child; the first stdout line is its
// port. The control calls below are the DXtrade simulator's.
class SimProcess {
  constructor(args, exe = SIM_EXE, kind = 'dxtrade') {
    this.args = args;
    this.exe = exe;
    this.kind = kind;
    this.stderr = [];
    this.exitInfo = null;
  }

  start(timeoutMs = 15000) {
    this.child = spawn(this.exe, [this.kind, '--port', '0', ...this.args], {
      env: Object.assign({}, process.env, CHILD_ENV),
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) =>
      this.child.once('exit', (code, signal) => {
        this.exitInfo = { code, signal };
        resolve(this.exitInfo);
      })
    );
    readline.createInterface({ input: this.child.stderr }).on('line', (l) => this.stderr.push(l));
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('brisklot-sim printed no port:\n' + this.stderr.join('\n'))), timeoutMs);
      this.child.once('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
      this.exited.then((x) => {
        clearTimeout(timer);
        reject(new Error(`brisklot-sim exited (${JSON.stringify(x)}):\n` + this.stderr.join('\n')));
      });
      const rl = readline.createInterface({ input: this.child.stdout });
      rl.once('line', (line) => {
        clearTimeout(timer);
        const port = parseInt(line.trim(), 10);
        if (!(port > 0)) return reject(new Error('brisklot-sim: bad port line ' + JSON.stringify(line)));
        this.port = port;
        this.url = `http://127.0.0.1:${port}`;
        resolve(this);
      });
    });
  }

  // Control API call; resolves with the parsed JSON body (or the text when not JSON).
  async control(method, pathAndQuery, body) {
    const res = await fetch(this.url + pathAndQuery, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${pathAndQuery}: ${res.status} ${text}`);
    try {
      return JSON.parse(text);
    } catch (_) {
      return text;
    }
  }

  requests(since) {
    return this.control('GET', '/__sim/requests' + (since === undefined ? '' : `?since=${since}`));
  }

  state() {
    return this.control('GET', '/__sim/state');
  }

  quote(symbol, bid, ask, last) {
    return this.control('POST', '/__sim/quote', last === undefined ? { symbol, bid, ask } : { symbol, bid, ask, last });
  }

  // The next request to `method path` (only that one) gets the platform's error form.
  refuseOnce(method, path, status, errorCode, description) {
    return this.respond({
      path,
      method,
      status,
      body: JSON.stringify({ errorCode, description }),
      contentType: 'application/json',
      times: 1,
    });
  }

  respond(answer) {
    return this.control('POST', '/__sim/respond', answer);
  }

  config(settings) {
    return this.control('POST', '/__sim/config', settings);
  }

  pushMessages(messages) {
    return this.control('POST', '/__sim/push-messages', messages);
  }

  // Waits until a logged request satisfies pred; returns it.
  async waitForRequest(pred, { timeout = 10000, what = 'request' } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const found = (await this.requests()).find(pred);
      if (found) return found;
      if (Date.now() > end) throw new Error('sim never received ' + what);
      await h.sleep(50);
    }
  }

  async stop(graceMs = 3000) {
    if (!this.child || this.exitInfo) return this.exitInfo;
    this.child.kill('SIGTERM');
    const timer = new Promise((r) => setTimeout(r, graceMs, 'timeout'));
    if ((await Promise.race([this.exited, timer])) === 'timeout') {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    return this.exitInfo;
  }
}

// One chain: sim + config folder + host. Options:
//   simArgs   extra brisklot-sim flags (e.g. ['--mode', 'live'])
//   config    fields for configText besides baseUrl (username/password default to the sim's)
class RealChain {
  constructor({ simArgs = [], config = {} } = {}) {
    this.simArgs = simArgs;
    this.configOptions = config;
    this.bridge = null;
    this.sim = null;
    this.appdata = null;
  }

  get configFile() {
    return path.join(this.appdata, 'brisklot', 'config.toml');
  }

  async start() {
    this.sim = await new SimProcess(this.simArgs).start();
    this.appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'brisklot-real-'));
    fs.mkdirSync(path.join(this.appdata, 'brisklot'));
    const cfg = Object.assign({ username: 'trader', password: 'secret', accountId: 'PAPER1' }, this.configOptions, {
      baseUrl: this.sim.url,
    });
    fs.writeFileSync(this.configFile, configText(cfg));
    this.startHost();
    return this;
  }

  startHost() {
    this.bridge = new HeadlessBridge({
      exe: GUI_EXE,
      env: Object.assign({}, process.env, CHILD_ENV, { APPDATA: this.appdata, BRISKLOT_KEYRING: 'memory' }),
    }).start();
    return this.bridge;
  }

  // Ends the host (end of stdin, as closing the window) and starts a new one on the same folder.
  async restartHost() {
    const exit = await this.bridge.stop();
    this.startHost();
    return exit;
  }

  readConfig() {
    return fs.readFileSync(this.configFile, 'utf8');
  }

  async stop() {
    const errors = [];
    if (this.bridge) await this.bridge.stop().catch((e) => errors.push(e));
    if (this.sim) await this.sim.stop().catch((e) => errors.push(e));
    if (this.appdata) fs.rmSync(this.appdata, { recursive: true, force: true });
    this.bridge = null;
    this.sim = null;
    this.appdata = null;
    if (errors.length) throw errors[0];
  }
}

// Opens the page on the chain's host, dismisses the splash, connects through the button and
// waits for the account data to be on screen.
async function openConnected(suite, chain) {
  const opened = await suite.open(chain.bridge);
  const { page } = opened;
  await h.dismissSplash(page);
  await page.click('#connect-btn');
  await h.expectText(page, '#connect-btn', 'Disconnect', 20000);
  await page.waitForFunction(() => document.getElementById('m-equity').textContent.trim() !== '--' && document.getElementById('account-desc').textContent !== '', null, {
    timeout: 20000,
  });
  return opened;
}

// Polls fn until it returns a truthy value; returns it.
async function until(fn, { timeout = 10000, what = 'condition' } = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await h.sleep(50);
  }
}

// Ends a real-chain suite: the page first, then the host and simulator, then the browser, each
// step even when the one before it failed.
async function stopAll(suite, chain) {
  try {
    if (suite) await suite.close();
  } finally {
    try {
      if (chain) await chain.stop();
    } finally {
      if (suite) await suite.stop();
    }
  }
}

module.exports = { RealChain, SimProcess, configText, openConnected, stopAll, until, available, skipReason, GUI_EXE, SIM_EXE };
