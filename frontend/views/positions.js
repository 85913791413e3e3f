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

// Each column's [text, class] of one position, the Close button's column aside.
function cellsOf(p) {
  const sym = positionSymbol(p);
  const qty = num(p.quantity) || 0;
  const live = positionPnl(sym);
  const u = live.unrealized;
  return {
    sym,
    closable: qty !== 0,
    cells: [
      [sym, 'sym'],
      [qty.toFixed(1), 'num ' + (qty >= 0 ? 'positive' : 'negative')],
      [fmt(p.cost), 'num'],
      [fmt(p.costBasis), 'num'],
      [fmt(live.last), 'num last'],
      u === null ? ['--', 'num unrealized'] : [signed(u), 'num unrealized pnl ' + (u >= 0 ? 'positive' : 'negative')],
    ],
  };
}

function newRow({ sym, closable, cells }) {
  const tr = document.createElement('tr');
  for (const [text, cls] of cells) td(tr, text, cls);
  const action = td(tr, '', 'action');
  if (closable) {
    const b = el('button', 'btn-close', 'Close');
    b.type = 'button';
    b.dataset.symbol = sym;
    b.disabled = model.closingSymbols.has(sym.toUpperCase());
    action.appendChild(b);
  }
  return tr;
}

// Quotes move the Last and Unrealized figures many times a second: when the rows are the same
// positions as drawn, only the cells whose text or colour changed are touched, so the browser
// lays out a few cells instead of the whole table.
export function renderPositions(list) {
  const positions = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
  const rows = positions.map(cellsOf);
  const drawn = model.positionRows;
  const same = rows.length === drawn.length && rows.every((r, i) => r.sym === drawn[i].sym && r.closable === drawn[i].closable);
  if (same) {
    rows.forEach((r, i) => {
      const tr = drawn[i].tr;
      r.cells.forEach(([text, cls], c) => {
        const [was, wasCls] = drawn[i].cells[c];
        const cell = tr.cells[c];
        if (text !== was) cell.textContent = text;
        if (cls !== wasCls) cell.className = cls;
      });
      drawn[i].cells = r.cells;
    });
    return;
  }
  model.positionRows = rows.map((r) => ({ sym: r.sym, closable: r.closable, cells: r.cells, tr: newRow(r) }));
  $('pos-count').textContent = String(rows.length);
  $('positions-empty').classList.toggle('hidden', rows.length > 0);
  $('positions-table').tBodies[0].replaceChildren(...model.positionRows.map((r) => r.tr));
}

export function clearPositions() {
  model.positionRows = [];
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
