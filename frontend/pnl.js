// The session's order history and its first-in-first-out profit and loss. No DOM here: the
// history is a Map of order key → order that the caller owns.
import { num } from './prices.js';

export const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);

// The order chain id, else the order id, as text; null when the order has neither.
export function orderKey(o) {
  let k = o.orderChainId;
  if (k === null || k === undefined || k === '') k = o.orderId;
  if (k === null || k === undefined || k === '') return null;
  return String(k);
}

export function isFinalOrder(o) {
  return FINAL_STATUSES.has(o.status) || o.finalStatus === true;
}

export function orderTimeText(o) {
  if (typeof o.transactionTime === 'string' && o.transactionTime) return o.transactionTime;
  if (typeof o.issueTime === 'string' && o.issueTime) return o.issueTime;
  return '';
}

function firstLegEffect(o) {
  const leg = Array.isArray(o.legs) ? o.legs[0] : null;
  return leg && typeof leg === 'object' ? leg.positionEffect : undefined;
}

// Same JSON value: numbers, texts, flags, null, and arrays and objects of them, compared in
// depth. Keys named `skip` are left out of the comparison (the page's own tags).
function sameJson(a, b, skip) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a)) {
    if (!Array.isArray(b) || a.length !== b.length) return false;
    for (let i = 0; i < a.length; i++) if (!sameJson(a[i], b[i], skip)) return false;
    return true;
  }
  if (Array.isArray(b)) return false;
  let count = 0;
  for (const k in a) {
    if (k === skip) continue;
    if (!Object.prototype.hasOwnProperty.call(b, k) || !sameJson(a[k], b[k], skip)) return false;
    count++;
  }
  for (const k in b) if (k !== skip) count--;
  return count === 0;
}

// Merges a state update's orders into the history: a newer version of an order replaces the
// older one but keeps the time the page first saw it; an order equal to the one held is left
// alone, so the history keeps the very object (the table reuses its row by that). Orders
// without a key are skipped. Returns how many orders were new or changed.
export function mergeOrders(history, list, now) {
  if (!Array.isArray(list)) return 0;
  let changed = 0;
  for (const o of list) {
    if (!o || typeof o !== 'object') continue;
    const key = orderKey(o);
    if (key === null) continue;
    const old = history.get(key);
    if (old && sameJson(old, o, '_addedAt')) continue;
    // The payload is this page's own freshly parsed copy: tag it instead of copying it.
    o._addedAt = old ? old._addedAt : now;
    history.set(key, o);
    changed++;
  }
  return changed;
}

// The history newest first ({key, o, t}), with the FIFO P&L of every closing order that
// matched lots (key → P&L). One walk in time order: a closing order consumes only lots opened
// before it, so closing a position opened before the session never borrows a lot opened after
// it. Times are ISO-8601 texts, compared as text.
export function orderHistory(history) {
  const entries = [];
  for (const [key, o] of history) entries.push({ key, o, t: orderTimeText(o) });
  // A stable sort: orders of the same second keep the order in which they were first seen,
  // and the later-seen one is the newer.
  const oldestFirst = entries.sort((a, b) => (a.t < b.t ? -1 : a.t > b.t ? 1 : 0));
  const hist = oldestFirst.slice().reverse();
  const eligible = (o) => num(o.averagePrice) !== null && (num(o.filledQuantity) || 0) !== 0 && isFinalOrder(o);

  const lots = new Map();
  const pnl = new Map();
  for (const { key, o } of oldestFirst) {
    const effect = firstLegEffect(o);
    if (effect === 'OPENING') {
      if (typeof o.instrument !== 'string' || o.instrument === '' || !eligible(o)) continue;
      if (!lots.has(o.instrument)) lots.set(o.instrument, []);
      lots.get(o.instrument).push({ price: o.averagePrice, remaining: Math.abs(o.filledQuantity) });
      continue;
    }
    if (effect !== 'CLOSING' || !eligible(o)) continue;
    const queue = lots.get(o.instrument);
    if (!queue || queue.length === 0) continue;
    let toFill = Math.abs(o.filledQuantity);
    let total = 0;
    while (toFill > 0 && queue.length) {
      const lot = queue[0];
      const matched = Math.min(toFill, lot.remaining);
      total += o.side === 'BUY' ? (lot.price - o.averagePrice) * matched : (o.averagePrice - lot.price) * matched;
      lot.remaining -= matched;
      toFill -= matched;
      if (lot.remaining <= 0.0001) queue.shift();
    }
    pnl.set(key, total);
  }
  return { hist, pnl };
}
