// The measured latency of the orders: the key-press time sent with every order command, each
// order's acknowledgement as the host saw it (the orders table's Ack column) and today's p50 and
// p99 key-to-acknowledgement in the footer. The figures are the host's (order-latency events).
import { invoke } from './bridge.js';
import { $ } from './dom.js';
import { model } from './model.js';
import { scheduleRender } from './render.js';

// The event's time as epoch milliseconds, the clock the host stamps its own times with.
export function keyTime(e) {
  const origin = typeof performance !== 'undefined' ? performance.timeOrigin : NaN;
  const t = e && typeof e.timeStamp === 'number' ? origin + e.timeStamp : NaN;
  return Number.isFinite(t) && t > 0 ? Math.round(t) : Date.now();
}

function isTime(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// The Ack cell of an order: milliseconds from the key press (from the command's arrival when
// no key press came with it) to the acknowledgement, and the clock time in its tooltip.
export function ackCell(orderId) {
  if (orderId === null || orderId === undefined) return null;
  const row = model.latencyByOrder.get(String(orderId));
  if (!row || !isTime(row.ackMs)) return null;
  const from = isTime(row.keyMs) ? row.keyMs : row.receivedMs;
  const d = new Date(row.ackMs);
  const pad = (n, w) => String(n).padStart(w, '0');
  const at = pad(d.getHours(), 2) + ':' + pad(d.getMinutes(), 2) + ':' + pad(d.getSeconds(), 2) + '.' + pad(d.getMilliseconds(), 3);
  return {
    text: isTime(from) ? Math.max(0, row.ackMs - from) + ' ms' : at,
    title: 'Acknowledged ' + at + (row.ackStatus ? ' (' + row.ackStatus + ')' : ''),
  };
}

function drawSummary() {
  const s = model.latencySummary;
  const box = $('latency-figures');
  if (!box) return;
  const shown = s && s.count > 0 && isTime(s.p50_ms) && isTime(s.p99_ms);
  box.classList.toggle('hidden', !shown);
  if (!shown) return;
  $('latency-p50').textContent = s.p50_ms + ' ms';
  $('latency-p99').textContent = s.p99_ms + ' ms';
  box.title = 'Key press to acknowledgement today, ' + s.count + (s.count === 1 ? ' order' : ' orders');
}

function takeRow(row) {
  if (row && typeof row === 'object' && row.orderId !== null && row.orderId !== undefined) {
    model.latencyByOrder.set(String(row.orderId), row);
  }
}

export function onOrderLatency(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p !== 'object') return;
  takeRow(p.row);
  if (p.summary && typeof p.summary === 'object') model.latencySummary = p.summary;
  drawSummary();
  model.ordersVersion++;
  scheduleRender();
}

export async function loadLatency() {
  try {
    const r = await invoke('get_order_latency');
    if (!r || typeof r !== 'object') return;
    if (Array.isArray(r.rows)) for (const row of r.rows) takeRow(row);
    if (r.summary && typeof r.summary === 'object') model.latencySummary = r.summary;
    drawSummary();
    model.ordersVersion++;
    scheduleRender();
  } catch (e) {
    console.error('[page] get_order_latency failed:', e);
  }
}
