// The session's order history. No DOM here: the history is a Map of order key → order that the
// caller owns. Its profit and loss is the host's (FIFO in the host, shown by hostpnl.js).
import { timeOfDay } from './clock.js';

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

// Takes a state update's orders into the history in two steps, so that the deep comparison
// runs once per drawing rather than once per update (every update carries every order of the
// day). absorbOrders, per update: an order with a new key joins the history at once, first
// seen now; for a known key the order waits in `pending` (a later update's copy replaces it).
// settleOrders, before drawing: a waiting order that differs from the one held replaces it but
// keeps the time the page first saw it; one equal to it is dropped, so the history keeps the
// very object (the table reuses its row by that). Orders without a key are skipped. Both
// return how many orders were new or changed.
export function absorbOrders(history, pending, list, now) {
  if (!Array.isArray(list)) return 0;
  let added = 0;
  for (const o of list) {
    if (!o || typeof o !== 'object') continue;
    const key = orderKey(o);
    if (key === null) continue;
    if (history.has(key)) {
      pending.set(key, o);
      continue;
    }
    // The payload is this page's own freshly parsed copy: tag it instead of copying it.
    o._addedAt = now;
    history.set(key, o);
    pending.delete(key);
    added++;
  }
  return added;
}

export function settleOrders(history, pending) {
  let changed = 0;
  for (const [key, o] of pending) {
    const held = history.get(key);
    if (held === undefined || sameJson(held, o, '_addedAt')) continue;
    o._addedAt = held._addedAt;
    history.set(key, o);
    changed++;
  }
  pending.clear();
  return changed;
}

// Both steps at once.
export function mergeOrders(history, list, now) {
  const pending = new Map();
  return absorbOrders(history, pending, list, now) + settleOrders(history, pending);
}

// The history newest first ({key, o, t}). A stable sort by time text (ISO-8601 texts compare as
// text): orders of the same second keep the order in which they were first seen, and the
// later-seen one is the newer. The P&L of each order is the host's (hostpnl.js).
export function orderHistory(history) {
  const entries = [];
  for (const [key, o] of history) entries.push({ key, o, t: orderTimeText(o) });
  const oldestFirst = entries.sort((a, b) => (a.t < b.t ? -1 : a.t > b.t ? 1 : 0));
  return { hist: oldestFirst.reverse() };
}

// When each order was last in a list the page got: key → ms. Returns nothing.
export function noteSeen(seenAt, list, now) {
  if (!Array.isArray(list)) return;
  for (const o of list) {
    if (!o || typeof o !== 'object') continue;
    const key = orderKey(o);
    if (key !== null) seenAt.set(key, now);
  }
}

// The first list after a reconnect: each working order of the history it lacks is marked with
// the time it was last seen (`gone`: key → ms), since the broker may have filled or cancelled it
// meanwhile; an order in the list loses its mark. Final orders are left alone (nothing about
// them can look live). Returns how many marks changed.
export function markMissing(history, gone, seenAt, list) {
  const listed = new Set();
  if (Array.isArray(list)) {
    for (const o of list) {
      const key = o && typeof o === 'object' ? orderKey(o) : null;
      if (key !== null) listed.add(key);
    }
  }
  let changed = 0;
  for (const [key, o] of history) {
    if (listed.has(key)) {
      if (gone.delete(key)) changed++;
      continue;
    }
    if (isFinalOrder(o) || gone.has(key)) continue;
    const seen = seenAt.get(key);
    gone.set(key, typeof seen === 'number' ? seen : o._addedAt);
    changed++;
  }
  return changed;
}

// Orders seen again lose their mark. Returns how many did.
export function unmarkSeen(gone, list) {
  if (gone.size === 0 || !Array.isArray(list)) return 0;
  let changed = 0;
  for (const o of list) {
    const key = o && typeof o === 'object' ? orderKey(o) : null;
    if (key !== null && gone.delete(key)) changed++;
  }
  return changed;
}

// The row's status for an order the broker's list lacked after a reconnect.
export function goneText(lastSeenMs) {
  return "Not in the broker's list since " + timeOfDay(new Date(lastSeenMs));
}
