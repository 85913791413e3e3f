// The positions table with the host's last price and unrealized P&L of each position, and its
// Close buttons: a whole position closed at a limit price off the quote.
import { errText, invoke } from '../bridge.js';
import { $, el, setObStatus, td } from '../dom.js';
import { positionPnl, signed } from '../hostpnl.js';
import { keyTime } from '../latency.js';
import { model } from '../model.js';
import { followSent } from '../outcomes.js';
import { closeSide, fmt, limitPrice, num } from '../prices.js';

const CLOSE_BUTTON_OFFSET = 0.05;

function positionSymbol(pos) {
  if (typeof pos.symbol === 'string' && pos.symbol !== '') return pos.symbol;
  const key = pos.positionKey;
  if (key && typeof key.positionCode === 'string' && key.positionCode !== '') return key.positionCode;
  return '?';
}

export function renderPositions(list) {
  const positions = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
  const rows = positions.map((p) => {
    const sym = positionSymbol(p);
    const live = positionPnl(sym);
    return [sym, num(p.quantity) || 0, fmt(p.cost), fmt(p.costBasis), fmt(live.last), live.unrealized];
  });
  const sig = JSON.stringify(rows);
  if (sig === model.positionsSignature) return;
  model.positionsSignature = sig;
  $('pos-count').textContent = String(rows.length);
  $('positions-empty').classList.toggle('hidden', rows.length > 0);
  const out = [];
  for (const [sym, qty, cost, basis, last, unrealized] of rows) {
    const tr = document.createElement('tr');
    td(tr, sym, 'sym');
    td(tr, qty.toFixed(1), 'num ' + (qty >= 0 ? 'positive' : 'negative'));
    td(tr, cost, 'num');
    td(tr, basis, 'num');
    td(tr, last, 'num last');
    if (unrealized === null) td(tr, '--', 'num unrealized');
    else td(tr, signed(unrealized), 'num unrealized pnl ' + (unrealized >= 0 ? 'positive' : 'negative'));
    const action = td(tr, '', 'action');
    if (qty !== 0) {
      const b = el('button', 'btn-close', 'Close');
      b.type = 'button';
      b.dataset.symbol = sym;
      b.disabled = model.closingSymbols.has(sym.toUpperCase());
      action.appendChild(b);
    }
    out.push(tr);
  }
  $('positions-table').tBodies[0].replaceChildren(...out);
}

export function clearPositions() {
  model.positionsSignature = null;
  $('positions-table').tBodies[0].replaceChildren();
  $('pos-count').textContent = '0';
  $('positions-empty').classList.remove('hidden');
}

// The row's Close stays disabled while a close of its symbol (button or hotkey) is with the
// host: a second one would be sized from the same position and reverse it.
function showClosing(sym) {
  const closing = model.closingSymbols.has(sym);
  for (const b of $('positions-table').tBodies[0].querySelectorAll('button.btn-close')) {
    if (b.dataset.symbol.toUpperCase() === sym) b.disabled = closing;
  }
}

// Runs one close_symbol_position call with the symbol marked as closing until it answers.
export async function closeSymbol(symbol, fraction, price, at) {
  const sym = symbol.toUpperCase();
  model.closingSymbols.add(sym);
  showClosing(sym);
  try {
    return await invoke('close_symbol_position', { symbol, fraction, price, keyTime: at });
  } finally {
    model.closingSymbols.delete(sym);
    showClosing(sym);
  }
}

async function closeFromButton(symbol, at) {
  const sym = symbol.toUpperCase();
  if (model.closingSymbols.has(sym)) return;
  const side = closeSide(model.cachedPositions.get(sym));
  const price = limitPrice(model.currentPrices.get(sym), side, CLOSE_BUTTON_OFFSET);
  try {
    const reply = await closeSymbol(symbol, 1.0, price, at);
    setObStatus('Closed ' + symbol, 'ok');
    followSent(reply);
  } catch (e) {
    setObStatus('Close error: ' + errText(e), 'error');
  }
}

export function wirePositions() {
  $('positions-table').tBodies[0].addEventListener('click', (e) => {
    const b = e.target.closest('button.btn-close');
    if (b) closeFromButton(b.dataset.symbol, keyTime(e));
  });
}
