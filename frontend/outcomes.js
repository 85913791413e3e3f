// What became of the orders sent from this window: the reply names the order, and when the
// order reaches a final status in a state update, the order-bar status says so ("Filled …",
// "Rejected: {reason}", "Cancelled …"). Sending is not filling; only the broker's data is.
import { setObStatus } from './dom.js';
import { model } from './model.js';
import { num } from './prices.js';

// The order id in a place_order or close reply: DXtrade answers JSON with `orderId`, IBKR
// "Order N submitted". None when the reply names no order.
export function sentOrderId(reply) {
  if (typeof reply !== 'string') return null;
  try {
    const parsed = JSON.parse(reply);
    if (parsed && typeof parsed === 'object' && parsed.orderId !== undefined && parsed.orderId !== null) return String(parsed.orderId);
  } catch (_) {
    // not JSON: the IBKR form below
  }
  const m = /^Order (\d+) submitted$/.exec(reply);
  return m ? m[1] : null;
}

function describe(o) {
  const qty = Math.abs(num(o.filledQuantity) || num(o.quantity) || 0);
  const side = typeof o.side === 'string' ? o.side + ' ' : '';
  return side + qty + ' ' + (o.instrument || '');
}

// The outcome text of a final order, or null while it is still open.
export function outcomeText(o) {
  const status = typeof o.status === 'string' ? o.status.toUpperCase() : '';
  if (status === 'FILLED' || status === 'COMPLETED') {
    const avg = num(o.averagePrice);
    return { text: 'Filled ' + describe(o) + (avg ? ' @ ' + avg : ''), kind: 'ok' };
  }
  if (status === 'REJECTED') {
    const reason = typeof o.actionCode === 'string' && o.actionCode !== '' ? o.actionCode : 'no reason given';
    return { text: 'Rejected: ' + reason, kind: 'error' };
  }
  if (status === 'CANCELLED' || status === 'CANCELED' || status === 'EXPIRED') {
    return { text: 'Cancelled ' + describe(o), kind: 'error' };
  }
  return null;
}

// Tells the outcome of every sent order that this list shows final.
export function reportOutcomes(orders) {
  if (model.sentOrders.size === 0 || !Array.isArray(orders)) return;
  for (const o of orders) {
    if (!o || typeof o !== 'object' || o.orderId === undefined || o.orderId === null) continue;
    const id = String(o.orderId);
    if (!model.sentOrders.has(id)) continue;
    const outcome = outcomeText(o);
    if (!outcome) continue;
    model.sentOrders.delete(id);
    setObStatus(outcome.text, outcome.kind);
  }
}

// After a reply: follow the order it names (its outcome may already be in the latest state).
export function followSent(reply) {
  const id = sentOrderId(reply);
  if (id === null) return;
  model.sentOrders.set(id, true);
  if (model.latestState) reportOutcomes(model.latestState.orders);
}
