// Scripted stand-in for the shell's window.host, for page-logic tests. It is injected into
// the page before the page's own scripts, records every invoke (arguments copied through
// JSON, as the real bridge carries them), answers from a table the test controls, can hold
// an answer until the test settles it, and lets the test emit host events.
'use strict';

const DEFAULT_CONFIG = {
  broker_type: 'dxtrade',
  base_url: 'https://demo.example.test',
  username: 'trader',
  password: '',
  password_stored: true,
  gateway_address: '',
  client_id: null,
  account_id: '',
  allow_live: false,
  theme: null,
};

const NO_LIMITS = {
  limits: { max_daily_loss: null, max_order_shares: null, max_order_notional: null, max_position_shares: null },
  pending: null,
  requested_on: null,
  day: '2026-12-15',
  account: null,
  day_pnl: null,
  loss_reached: false,
};

// Every command of the host answers something harmless unless a test says otherwise.
function defaultTable() {
  return {
    connect: { result: null },
    disconnect: { result: null },
    switch_account: { result: null },
    get_state: { result: { connected: false, account: null, state: null } },
    close_window: { result: null },
    get_config: { result: DEFAULT_CONFIG },
    save_config: { result: null },
    save_theme: { result: null },
    search_symbol: { result: null },
    // Every symbol typed is known, with no name, unless a test says otherwise.
    lookup_symbols: { matchQuery: true },
    place_order: { result: 'Order placed' },
    cancel_order: { result: null },
    close_position: { result: null },
    get_hotkeys: { result: [] },
    close_symbol_position: { result: 'Order placed' },
    subscribe_quotes: { result: null },
    watch_prints: { result: null },
    refresh: { result: null },
    get_version: { result: '0.5.43 (6dfad086)' },
    get_pnl: { result: null },
    get_position_closing: { result: { account: null, symbols: {} } },
    get_warnings: { result: [] },
    get_short_locate_destinations: { result: [] },
    request_short_locate: { result: null },
    accept_short_locate: { result: null },
    decline_short_locate: { result: null },
    get_risk: { result: NO_LIMITS },
    save_risk: { result: NO_LIMITS },
    get_order_latency: { result: { rows: [], summary: { day: '2026-12-15', count: 0, p50_ms: null, p99_ms: null } } },
  };
}

// Runs inside the page (serialised by playwright). Answer specs:
//   {result}             resolve with the value
//   {error}              reject with the text
//   {pending: true}      hold the answer until settle(cmd, ...) from the test
//   {matchQuery: true}   resolve with one match: the query, upper-cased (lookup_symbols)
//   {..., emit: [{event, payload}], delay: ms}  events sent before the answer; answer delay
function pageSide(init) {
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  const listeners = new Map();
  const calls = [];
  const table = init.table;
  const queues = {};
  const pending = [];

  // raw: hand the very object to the page, skipping the JSON copy a bridge would make.
  function emit(event, payload, raw) {
    const handlers = (listeners.get(event) || []).slice();
    for (const h of handlers) h({ event, payload: raw ? payload : clone(payload) });
  }

  function answer(spec, resolve, reject) {
    for (const e of spec.emit || []) emit(e.event, e.payload);
    if (Object.prototype.hasOwnProperty.call(spec, 'error')) reject(spec.error);
    else resolve(clone(spec.result));
  }

  function invoke(cmd, args) {
    calls.push({ cmd, args: clone(args === undefined ? {} : args) });
    const q = queues[cmd];
    let spec = q && q.length ? q.shift() : table[cmd];
    if (!spec) return Promise.reject('Unknown command: ' + cmd);
    if (spec.matchQuery) spec = { result: [{ symbol: String(args.query).trim().toUpperCase(), description: '', borrow_status: null }] };
    return new Promise((resolve, reject) => {
      if (spec.pending) pending.push({ cmd, resolve, reject });
      else setTimeout(() => answer(spec, resolve, reject), spec.delay || 0);
    });
  }

  function listen(event, handler) {
    if (!listeners.has(event)) listeners.set(event, []);
    listeners.get(event).push(handler);
    return Promise.resolve(() => {
      const list = listeners.get(event) || [];
      const i = list.indexOf(handler);
      if (i >= 0) list.splice(i, 1);
    });
  }

  window.host = { invoke, listen };
  window.__fakeHost = {
    calls,
    emit,
    set(cmd, spec) {
      table[cmd] = spec;
    },
    queue(cmd, spec) {
      (queues[cmd] = queues[cmd] || []).push(spec);
    },
    settle(cmd, spec) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) return false;
      const p = pending.splice(i, 1)[0];
      answer(spec, p.resolve, p.reject);
      return true;
    },
    pendingCount(cmd) {
      return pending.filter((p) => p.cmd === cmd).length;
    },
    listenerCount(event) {
      return (listeners.get(event) || []).length;
    },
  };
}

class FakeHost {
  // table: {cmd: spec} entries replacing the defaults for this page.
  constructor(table = {}) {
    this.table = Object.assign(defaultTable(), table);
    this.page = null;
  }

  async attach(page) {
    this.page = page;
    await page.addInitScript(pageSide, { table: this.table });
  }

  // Waits until the page has registered its event handlers (its start-up has run).
  async ready() {
    await this.page.waitForFunction(() => window.__fakeHost && window.__fakeHost.listenerCount('state-update') > 0);
  }

  // Replaces the standing answer of a command.
  set(cmd, spec) {
    return this.page.evaluate(([c, s]) => window.__fakeHost.set(c, s), [cmd, spec]);
  }

  respond(cmd, result) {
    return this.set(cmd, { result });
  }

  reject(cmd, error) {
    return this.set(cmd, { error });
  }

  // One answer used by the next call only, before the standing one.
  queue(cmd, spec) {
    return this.page.evaluate(([c, s]) => window.__fakeHost.queue(c, s), [cmd, spec]);
  }

  // Settles the oldest held call of a command (see {pending: true}).
  async settle(cmd, spec) {
    await this.page.waitForFunction((c) => window.__fakeHost.pendingCount(c) > 0, cmd);
    return this.page.evaluate(([c, s]) => window.__fakeHost.settle(c, s), [cmd, spec]);
  }

  emit(event, payload) {
    return this.page.evaluate(([e, p]) => window.__fakeHost.emit(e, p), [event, payload === undefined ? null : payload]);
  }

  // Emits many events in one synchronous burst (the page sees them before any frame).
  emitBurst(events) {
    return this.page.evaluate((list) => {
      for (const e of list) window.__fakeHost.emit(e.event, e.payload);
    }, events);
  }

  // Recorded calls, optionally of one command: [{cmd, args}].
  async calls(cmd) {
    const all = await this.page.evaluate(() => window.__fakeHost.calls.slice());
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  async argsOf(cmd) {
    return (await this.calls(cmd)).map((c) => c.args);
  }

  clearCalls() {
    return this.page.evaluate(() => {
      window.__fakeHost.calls.length = 0;
    });
  }

  // Waits for the n-th call of a command and returns its arguments.
  async waitForCall(cmd, n = 1, timeout = 5000) {
    await this.page.waitForFunction(
      ([c, k]) => window.__fakeHost.calls.filter((x) => x.cmd === c).length >= k,
      [cmd, n],
      { timeout }
    );
    return (await this.calls(cmd))[n - 1].args;
  }

  // The same for an order command: its key-press time must be the page's clock now (epoch
  // milliseconds, within a minute); answers the other arguments.
  async waitForOrderCall(cmd, n = 1, timeout = 5000) {
    const { keyTime, ...args } = await this.waitForCall(cmd, n, timeout);
    if (typeof keyTime !== 'number' || Math.abs(keyTime - Date.now()) > 60000) {
      throw new Error(cmd + ' call ' + n + ' has no key-press time: ' + JSON.stringify(keyTime));
    }
    return args;
  }
}

module.exports = { FakeHost, DEFAULT_CONFIG, defaultTable };
