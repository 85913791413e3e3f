// The host's state-update, order-history and short-locate-update events: each is merged into the
// model at once (so an order or a locate seen only in one update of a burst stays), the drawing
// follows later, and the footer stamp is written at most once a second. The orders table takes
// every order of both: a state-update shows the host's latest list only, and the host folds
// lists the page had no time to take; `order-history` carries every order that changed.
import { timeOfDay } from './clock.js';
import { $ } from './dom.js';
import { forgetPnl } from './hostpnl.js';
import { mergeLocate } from './locates.js';
import { model } from './model.js';
import { reportOutcomes } from './outcomes.js';
import { absorbOrders, markMissing, noteSeen, unmarkSeen } from './pnl.js';
import { num } from './prices.js';
import { scheduleRender } from './render.js';
import { accountIdOf } from './views/accounts.js';

const STAMP_DELAY_MS = 1000;

export function onStateUpdate(ev) {
  const p = ev && ev.payload;
  const st = p && p.state;
  if (!st || typeof st !== 'object') return;
  model.stateUpdatesSeen++;
  absorbState(st);
  scheduleStamp();
}

// Merges one snapshot into the model; drawing happens later, once per frame.
export function absorbState(st) {
  if (st.metrics && typeof st.metrics === 'object') model.currentMetrics = st.metrics;
  if (Array.isArray(st.positions)) {
    const m = new Map();
    for (const pos of st.positions) {
      if (pos && typeof pos.symbol === 'string' && pos.symbol !== '') m.set(pos.symbol, num(pos.quantity) || 0);
    }
    model.cachedPositions = m;
  }
  // The session history holds one account's orders. A state of another account starts it
  // afresh, also one that arrives after a switch the page asked for, behind a state of the old.
  const account = accountIdOf(st.current_account);
  if (account !== model.ordersAccount) {
    if (model.ordersAccount !== null) forgetOrderHistory();
    model.ordersAccount = account;
  }
  if (st.orders !== model.mergedOrderList) {
    takeOrders(st.orders);
    model.mergedOrderList = st.orders;
  }
  // The new session's first list: the working orders it lacks may be gone at the broker.
  if (model.checkOrdersAfterReconnect && Array.isArray(st.orders)) {
    model.checkOrdersAfterReconnect = false;
    if (markMissing(model.sessionOrders, model.ordersGone, model.orderSeenAt, st.orders) > 0) model.ordersVersion++;
  }
  if (st.prices && typeof st.prices === 'object') {
    for (const sym of Object.keys(st.prices)) {
      const q = st.prices[sym];
      if (!q || typeof q !== 'object') continue;
      const before = model.currentPrices.get(sym);
      if (!before || before.bid !== q.bid || before.ask !== q.ask || before.last !== q.last) model.quoteSeenAt.set(sym, Date.now());
      model.currentPrices.set(sym, q);
    }
  }
  if (Array.isArray(st.short_locate_requests)) {
    for (const req of st.short_locate_requests) mergeLocate(req, false);
  }
  model.latestState = st;
  scheduleRender();
}

// One list of orders, from a state or from the host's order history, into the page's history.
function takeOrders(list) {
  const now = Date.now();
  let changed = absorbOrders(model.sessionOrders, model.pendingOrders, list, now);
  noteSeen(model.orderSeenAt, list, now);
  changed += unmarkSeen(model.ordersGone, list);
  if (changed > 0) model.ordersVersion++;
  reportOutcomes(list);
}

// The host's order-history event, or the get_order_history answer: {account, orders}. Orders of
// another account than the history's are left out (its state comes first and starts a new one).
export function onOrderHistory(ev) {
  absorbOrderHistory(ev && ev.payload);
}

export function absorbOrderHistory(p) {
  if (!p || typeof p !== 'object' || !Array.isArray(p.orders)) return;
  const account = typeof p.account === 'string' ? p.account : '';
  if (model.ordersAccount === null) model.ordersAccount = account;
  else if (account !== model.ordersAccount) return;
  takeOrders(p.orders);
  scheduleRender();
}

// A new connection or account starts a new order history.
export function forgetOrders() {
  forgetPnl();
  forgetOrderHistory();
  model.ordersAccount = null;
}

function forgetOrderHistory() {
  model.sessionOrders.clear();
  model.pendingOrders.clear();
  model.orderSeenAt.clear();
  model.ordersGone.clear();
  model.checkOrdersAfterReconnect = false;
  model.mergedOrderList = null;
  model.ordersVersion++;
}

export function onLocateUpdate(ev) {
  if (mergeLocate(ev && ev.payload, true)) scheduleRender();
}

function scheduleStamp() {
  if (model.updatePending) return;
  model.updatePending = true;
  model.updateTimer = setTimeout(() => {
    model.updatePending = false;
    model.updateTimer = null;
    $('last-update').textContent = 'Updated: ' + timeOfDay(new Date());
  }, STAMP_DELAY_MS);
}

export function clearStamp() {
  if (model.updateTimer !== null) clearTimeout(model.updateTimer);
  model.updateTimer = null;
  model.updatePending = false;
  $('last-update').textContent = '--';
}
