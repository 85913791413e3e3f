#!/usr/bin/env node
// A minimal stand-in for `brisklot-gui --headless` that speaks the same JSON lines on
// stdin/stdout. It lets the bridge adapter be tested on its own; the real host replaces it
// wherever it is built. Usage: stub-host.js --headless
'use strict';

const readline = require('node:readline');

const snapshot = {
  current_account: { id: '1001', accountCode: 'STUB-1001', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' },
  accounts: [{ id: '1001', accountCode: 'STUB-1001', paperMoney: true, cashType: null, tradeAssetTypes: ['STOCK'], currency: 'USD' }],
  metrics: { equity: 1000, stockBuyingPower: 4000, openPl: 0, dayClosedPl: 0, initialMargin: 0 },
  positions: [],
  orders: [],
  instruments: [],
  prices: {},
  connected: true,
  status: 'Connected',
  short_locate_requests: [],
};

let connected = false;
const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');
const event = (name, payload) => out({ event: name, payload });

const handlers = {
  get_version: () => '0.5.43 (6dfad086)',
  get_warnings: () => [],
  get_hotkeys: () => [{ key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null }],
  get_config: () => ({ broker_type: 'dxtrade', base_url: '', username: '', password: '', password_stored: false, gateway_address: '', client_id: null, account_id: '', allow_live: false, theme: null }),
  get_state: () => ({ connected, account: connected ? '1001' : null, state: connected ? snapshot : null }),
  get_short_locate_destinations: () => [],
  connect: () => {
    connected = true;
    event('connection-status', { connected: true, account: '1001', status: 'Connected' });
    event('state-update', { state: snapshot });
    return null;
  },
  disconnect: () => {
    connected = false;
    event('connection-status', { connected: false, account: '1001', status: 'Disconnected' });
    return null;
  },
  place_order: (args) => {
    if (!connected) throw new Error('Not connected');
    return `Order placed: ${args.side} ${args.quantity} ${args.symbol}`;
  },
};

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  let req;
  try {
    req = JSON.parse(line);
  } catch (e) {
    process.stderr.write('stub-host: bad request line\n');
    return;
  }
  const fn = handlers[req.cmd];
  // Answer on a later turn so that replies can overtake each other, as in the real host.
  setTimeout(() => {
    if (!fn) return out({ id: req.id, ok: false, error: `Unknown command: ${req.cmd}` });
    try {
      out({ id: req.id, ok: true, result: fn(req.args || {}) });
    } catch (e) {
      out({ id: req.id, ok: false, error: e.message });
    }
  }, req.cmd === 'get_version' ? 30 : 0);
});
