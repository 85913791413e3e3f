// The orders table: the session's history newest first with the host's FIFO P&L column, final
// orders faded, and a Cancel button on working orders that have a chain id.
import { errText, invoke } from '../bridge.js';
import { timeText } from '../clock.js';
import { $, el, setObStatus, td } from '../dom.js';
import { ackCell } from '../latency.js';
import { orderPnl } from '../hostpnl.js';
import { model } from '../model.js';
import { goneText, isFinalOrder, orderHistory, orderTimeText } from '../pnl.js';
import { fmt, num } from '../prices.js';

// While the broker has not told an order's fate, the row says so in the connector's words
// ("Sent, awaiting the gateway", "Status unknown since 10:31:02").
const UNTOLD = new Set(['PENDING_NEW', 'UNKNOWN']);

function statusText(o) {
  const status = typeof o.status === 'string' && o.status ? o.status : '?';
  if (UNTOLD.has(status) && typeof o.actionCode === 'string' && o.actionCode) return o.actionCode;
  return status;
}

// `gone`: when the order was last seen, when the list after a reconnect lacked it (else
// undefined); its row says so in place of the old status, and offers no Cancel.
function orderRow(o, p, ack, gone) {
  const tr = document.createElement('tr');
  if (isFinalOrder(o)) tr.className = 'final';
  else if (gone !== undefined) tr.className = 'gone';
  const side = typeof o.side === 'string' ? o.side : '';
  td(tr, typeof o.instrument === 'string' && o.instrument ? o.instrument : '?', 'sym');
  td(tr, side, side === 'BUY' ? 'buy' : 'sell');
  td(tr, typeof o.type === 'string' && o.type ? o.type : '?');
  td(tr, Math.abs(num(o.quantity) || 0).toFixed(1), 'num');
  td(tr, fmt(o.limitPrice), 'num');
  td(tr, fmt(o.averagePrice), 'num');
  if (p === null) td(tr, '--', 'num');
  else td(tr, (p >= 0 ? '+' : '') + p.toFixed(2), 'num pnl ' + (p >= 0 ? 'positive' : 'negative'));
  if (gone !== undefined) td(tr, goneText(gone), 'status gone-mark');
  else td(tr, statusText(o), 'status');
  td(tr, timeText(orderTimeText(o)), 'time');
  const ackTd = td(tr, ack ? ack.text : '--', 'num ack');
  if (ack) ackTd.title = ack.title;
  const action = td(tr, '', 'action');
  const chain = o.orderChainId;
  if (!isFinalOrder(o) && gone === undefined && chain !== null && chain !== undefined && chain !== '') {
    const b = el('button', 'btn-cancel', 'Cancel');
    b.type = 'button';
    b.dataset.chain = String(chain);
    action.appendChild(b);
  }
  return tr;
}

// Redrawn only when the history or the host's P&L changed since the last drawing. The sort
// covers the whole history; the DOM work covers only rows whose order or P&L changed, and rows
// that keep their place are not touched.
export function renderOrders() {
  if (model.ordersDrawn === model.ordersVersion) return;
  model.ordersDrawn = model.ordersVersion;
  const { hist } = orderHistory(model.sessionOrders);
  const old = model.orderRows;
  const rows = new Map();
  for (const { key, o } of hist) {
    const p = orderPnl(key);
    const was = old.get(key);
    const ack = ackCell(o.orderId);
    const gone = model.ordersGone.get(key);
    const same = was && was.o === o && was.pnl === p && was.gone === gone && (was.ack ? was.ack.text : null) === (ack ? ack.text : null);
    rows.set(key, same ? was : { o, pnl: p, ack, gone, tr: orderRow(o, p, ack, gone) });
  }
  const body = $('orders-table').tBodies[0];
  for (const [key, row] of old) {
    const now = rows.get(key);
    if (!now || now.tr !== row.tr) row.tr.remove();
  }
  let at = body.firstChild;
  for (const row of rows.values()) {
    if (at === row.tr) at = at.nextSibling;
    else body.insertBefore(row.tr, at);
  }
  model.orderRows = rows;
  const count = String(rows.size);
  if ($('ord-count').textContent !== count) $('ord-count').textContent = count;
  $('orders-empty').classList.toggle('hidden', rows.size > 0);
}

export function clearOrders() {
  model.orderRows = new Map();
  model.ordersDrawn = model.ordersVersion;
  $('orders-table').tBodies[0].replaceChildren();
  $('ord-count').textContent = '0';
  $('orders-empty').classList.remove('hidden');
}

async function cancelFromButton(chainId) {
  try {
    await invoke('cancel_order', { orderChainId: chainId });
  } catch (e) {
    setObStatus('Cancel error: ' + errText(e), 'error');
  }
}

export function wireOrders() {
  $('orders-table').tBodies[0].addEventListener('click', (e) => {
    const b = e.target.closest('button.btn-cancel');
    if (b) cancelFromButton(b.dataset.chain);
  });
}
