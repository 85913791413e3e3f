// The host's P&L of the day: the FIFO matching lives in the host, and the page shows its figures
// without computing any, so the two never disagree. pnl-update carries the realized figures (they
// move with a fill), position-pnl the open positions at their last prices (they move with every
// quote); get_pnl at start-up gives both in one object. Each replaces only its own part.
import { invoke } from './bridge.js';
import { $ } from './dom.js';
import { model } from './model.js';
import { num, pnlText } from './prices.js';
import { scheduleRender } from './render.js';
import { drawReview } from './review.js';

export function onPnlUpdate(ev) {
  absorbPnl(ev && ev.payload);
}

export function absorbPnl(p) {
  if (!p || typeof p !== 'object') return;
  const before = model.hostPnl && model.hostPnl.account === p.account ? model.hostPnl : null;
  model.hostPnl = Object.assign({}, before, p);
  // The orders table is drawn again only when an order's P&L moved.
  if ('orders' in p && (!before || JSON.stringify(before.orders) !== JSON.stringify(p.orders))) model.ordersVersion++;
  drawTotals();
  if (model.reviewOpen && ('curve' in p || 'symbols' in p)) drawReview();
  scheduleRender();
}

// A page loaded while connected starts from the host's current figures.
export function loadPnl() {
  invoke('get_pnl')
    .then(absorbPnl)
    .catch((e) => console.error('[page] get_pnl failed:', e));
}

export function forgetPnl() {
  model.hostPnl = null;
  drawTotals();
}

// The P&L of a closing order by its key, or null when it matched no lot.
export function orderPnl(key) {
  const orders = model.hostPnl && model.hostPnl.orders;
  return orders && typeof orders === 'object' ? num(orders[key]) : null;
}

// {last, unrealized} of a position by its symbol (null where the host has none).
export function positionPnl(symbol) {
  const list = model.hostPnl && Array.isArray(model.hostPnl.positions) ? model.hostPnl.positions : [];
  for (const p of list) {
    if (p && p.symbol === symbol) return { last: num(p.last), unrealized: num(p.unrealized) };
  }
  return { last: null, unrealized: null };
}

// The class that colours a P&L figure by its sign; none for an unknown one.
export function pnlOf(v) {
  return v === null ? '' : ' pnl ' + (v >= 0 ? 'positive' : 'negative');
}

// A total the host has not sent is not drawn; one it sent as null (a position without a price)
// is unknown: "—".
function drawTotal(id, label, p, key) {
  const e = $(id);
  const sent = p !== null && key in p;
  const v = sent ? num(p[key]) : null;
  const text = sent ? label + ' ' + pnlText(v) : '';
  if (e.textContent === text) return;
  e.textContent = text;
  e.className = 'pnl-total' + (v === null ? '' : v >= 0 ? ' positive' : ' negative');
}

function drawTotals() {
  const p = model.hostPnl;
  drawTotal('ord-realized', 'Realized', p, 'total_realized');
  drawTotal('pos-unrealized', 'Unrealized', p, 'total_unrealized');
}
