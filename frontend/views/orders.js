// The orders table: the session's history newest first with its FIFO P&L column, final orders
// faded, and a Cancel button on working orders that have a chain id.
import { errText, invoke } from '../bridge.js';
import { timeText } from '../clock.js';
import { $, el, setObStatus, td } from '../dom.js';
import { model } from '../model.js';
import { isFinalOrder, orderHistory, orderTimeText } from '../pnl.js';
import { fmt, num } from '../prices.js';

export function renderOrders() {
  const { hist, pnl } = orderHistory(model.sessionOrders);
  const rows = hist.map(({ key, o }) => {
    const p = pnl.has(key) ? pnl.get(key) : null;
    const chain = o.orderChainId;
    const cancelId = !isFinalOrder(o) && chain !== null && chain !== undefined && chain !== '' ? String(chain) : null;
    return [
      typeof o.instrument === 'string' && o.instrument ? o.instrument : '?',
      typeof o.side === 'string' ? o.side : '',
      typeof o.type === 'string' && o.type ? o.type : '?',
      Math.abs(num(o.quantity) || 0).toFixed(1),
      fmt(o.limitPrice),
      fmt(o.averagePrice),
      p,
      typeof o.status === 'string' && o.status ? o.status : '?',
      timeText(orderTimeText(o)),
      isFinalOrder(o),
      cancelId,
    ];
  });
  const sig = JSON.stringify(rows);
  if (sig === model.ordersSignature) return;
  model.ordersSignature = sig;
  $('ord-count').textContent = String(rows.length);
  $('orders-empty').classList.toggle('hidden', rows.length > 0);
  const out = [];
  for (const [sym, side, type, qty, limit, fill, p, status, time, final, cancelId] of rows) {
    const tr = document.createElement('tr');
    if (final) tr.className = 'final';
    td(tr, sym, 'sym');
    td(tr, side, side === 'BUY' ? 'buy' : 'sell');
    td(tr, type);
    td(tr, qty, 'num');
    td(tr, limit, 'num');
    td(tr, fill, 'num');
    if (p === null) td(tr, '--', 'num');
    else td(tr, (p >= 0 ? '+' : '') + p.toFixed(2), 'num pnl ' + (p >= 0 ? 'positive' : 'negative'));
    td(tr, status, 'status');
    td(tr, time, 'time');
    const action = td(tr, '', 'action');
    if (cancelId !== null) {
      const b = el('button', 'btn-cancel', 'Cancel');
      b.type = 'button';
      b.dataset.chain = cancelId;
      action.appendChild(b);
    }
    out.push(tr);
  }
  $('orders-table').tBodies[0].replaceChildren(...out);
}

export function clearOrders() {
  model.ordersSignature = null;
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
