// What became of the orders sent from this window: the reply says what was placed, and when the
// order reaches a final status in a state update, the order-bar status says so ("Bought …",
// "Rejected: {reason}", "Cancelled …"). Sending is not filling; only the broker's data is. The
// words are ordertext.js's.
import { setObStatus } from './dom.js';
import { model } from './model.js';
import { outcomeText } from './ordertext.js';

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

// After the host accepted an order: the status says what was placed, then follows the order the
// reply names (its outcome may already be in the latest state, and is told at once).
export function reportPlaced(text, reply) {
  setObStatus(text, 'ok');
  const id = sentOrderId(reply);
  if (id === null) return;
  model.sentOrders.set(id, true);
  if (model.latestState) reportOutcomes(model.latestState.orders);
}
