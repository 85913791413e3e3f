// Bridge from a page's window.host to a `brisklot-gui --headless` child process, so that
// browser tests drive the real host. The child speaks JSON lines:
//   stdin   {"id": n, "cmd": "...", "args": {...}}
//   stdout  {"id": n, "ok": true, "result": ...} | {"id": n, "ok": false, "error": "..."}
//           {"event": "...", "payload": ...}
// Diagnostics on the child's stderr are kept for the test to read. Events reach every
// attached page in the order the child wrote them.
'use strict';

const { spawn } = require('node:child_process');
const { onLines } = require('./lines');

// Injected into the page before its scripts: the same window.host API as the shell's.
function pageSide() {
  const listeners = new Map();
  window.host = {
    invoke(cmd, args) {
      return window.__brisklotInvoke(cmd, args === undefined ? {} : args).then((reply) =>
        reply.ok ? reply.result : Promise.reject(reply.error)
      );
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
      return Promise.resolve(() => {
        const list = listeners.get(event) || [];
        const i = list.indexOf(handler);
        if (i >= 0) list.splice(i, 1);
      });
    },
  };
  window.__brisklotDispatch = (event, payload) => {
    for (const h of (listeners.get(event) || []).slice()) h({ event, payload });
  };
}

class HeadlessBridge {
  // exe: path of brisklot-gui; env: environment of the child (APPDATA, BRISKLOT_KEYRING...).
  constructor({ exe, args = [], env = process.env, cwd } = {}) {
    if (!exe) throw new Error('HeadlessBridge needs the path of brisklot-gui');
    this.exe = exe;
    this.args = args;
    this.env = env;
    this.cwd = cwd;
    this.child = null;
    this.nextId = 1;
    this.waiting = new Map();
    this.pages = new Set();
    this.nodeListeners = new Map();
    this.events = [];
    this.stderr = [];
    this.protocolErrors = [];
    this.exitInfo = null;
    this.deliveries = new Map();
  }

  start() {
    this.child = spawn(this.exe, ['--headless', ...this.args], {
      env: this.env,
      cwd: this.cwd,
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.exited = new Promise((resolve) => {
      this.child.once('exit', (code, signal) => {
        this.exitInfo = { code, signal };
        for (const w of this.waiting.values()) w.resolve({ ok: false, error: 'host exited' });
        this.waiting.clear();
        resolve(this.exitInfo);
      });
    });
    this.child.once('error', (err) => this.protocolErrors.push('spawn: ' + err.message));
    onLines(this.child.stdout, (line) => this.onLine(line.toString()));
    onLines(this.child.stderr, (line) => this.stderr.push(line.toString()));
    this.child.stdin.on('error', () => {});
    return this;
  }

  onLine(line) {
    if (line.trim() === '') return;
    let msg;
    try {
      msg = JSON.parse(line);
    } catch (e) {
      this.protocolErrors.push('not JSON: ' + line);
      return;
    }
    if (msg && Object.prototype.hasOwnProperty.call(msg, 'id')) {
      const w = this.waiting.get(msg.id);
      if (!w) {
        this.protocolErrors.push('reply to unknown id: ' + line);
        return;
      }
      this.waiting.delete(msg.id);
      w.resolve(msg.ok === true ? { ok: true, result: msg.result } : { ok: false, error: String(msg.error) });
      return;
    }
    if (msg && typeof msg.event === 'string') {
      this.events.push(msg);
      for (const fn of this.nodeListeners.get(msg.event) || []) fn(msg.payload);
      for (const page of this.pages) this.deliver(page, msg.event, msg.payload);
      return;
    }
    this.protocolErrors.push('unexpected line: ' + line);
  }

  // Events go to a page one after another, in arrival order.
  deliver(page, event, payload) {
    const prev = this.deliveries.get(page) || Promise.resolve();
    const next = prev
      .then(() => page.evaluate(([e, p]) => window.__brisklotDispatch && window.__brisklotDispatch(e, p), [event, payload]))
      .catch(() => {});
    this.deliveries.set(page, next);
  }

  // Sends one command; resolves with {ok, result} or {ok: false, error} (never rejects).
  send(cmd, args = {}) {
    if (!this.child || this.exitInfo) return Promise.resolve({ ok: false, error: 'host not running' });
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.waiting.set(id, { resolve });
      this.child.stdin.write(JSON.stringify({ id, cmd, args }) + '\n');
    });
  }

  // Node-side use: resolves with the result or rejects with the error text.
  async invoke(cmd, args = {}) {
    const reply = await this.send(cmd, args);
    if (!reply.ok) throw reply.error;
    return reply.result;
  }

  on(event, fn) {
    if (!this.nodeListeners.has(event)) this.nodeListeners.set(event, []);
    this.nodeListeners.get(event).push(fn);
  }

  async attach(page) {
    this.pages.add(page);
    page.once('close', () => {
      this.pages.delete(page);
      this.deliveries.delete(page);
    });
    await page.exposeBinding('__brisklotInvoke', (_source, cmd, args) => this.send(cmd, args));
    await page.addInitScript(pageSide);
  }

  // End of stdin ends the host; it is killed when it does not go within the grace time.
  async stop(graceMs = 3000) {
    if (!this.child || this.exitInfo) return this.exitInfo;
    this.child.stdin.end();
    const timer = new Promise((r) => setTimeout(r, graceMs, 'timeout'));
    if ((await Promise.race([this.exited, timer])) === 'timeout') {
      this.child.kill('SIGKILL');
      await this.exited;
    }
    return this.exitInfo;
  }
}

module.exports = { HeadlessBridge };
