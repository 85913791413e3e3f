// The positions table with the host's last price and unrealized P&L of each position, and its
// Close buttons; and the one close action that the buttons and the close hotkeys share: a
// position closed at a limit price off the quote, refused off a stale quote, shown "Closing…"
// while it works, and kept in place, flat, for a moment once it is gone (rowhold.js).
import { errText, invoke } from '../bridge.js';
import { $, el, setObStatus, td } from '../dom.js';
import { pnlOf, positionPnl } from '../hostpnl.js';
import { keyTime } from '../latency.js';
import { model } from '../model.js';
import { refuseStaleQuote } from '../orderbar.js';
import { closePlacedText } from '../ordertext.js';
import { reportPlaced } from '../outcomes.js';
import { closeSide, fmt, limitPrice, num, pnlText } from '../prices.js';
import { scheduleRender } from '../render.js';
import { layoutRows } from '../rowhold.js';

const CLOSE_BUTTON_OFFSET = 0.05;
const QTY_COLUMN = 1;
const UNREALIZED_COLUMN = 5;
const ACTION_COLUMN = 6;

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
    open: qty !== 0,
    cells: [
      [sym, 'sym'],
      [qty.toFixed(1), 'num ' + (qty >= 0 ? 'positive' : 'negative')],
      [fmt(p.cost), 'num'],
      [fmt(p.costBasis), 'num'],
      [fmt(live.last), 'num last'],
      [pnlText(u), 'num unrealized' + pnlOf(u)],
    ],
  };
}

// A row whose position is gone keeps what it showed, flat, with nothing to value.
function heldCells(cells) {
  const held = cells.slice();
  held[QTY_COLUMN] = ['0.0', 'num'];
  held[UNREALIZED_COLUMN] = [pnlText(null), 'num unrealized'];
  return held;
}

// True while a close of the symbol is with the host (the page's own command not yet answered)
// or working at the broker (the host's position-closing).
function isClosing(sym) {
  const s = sym.toUpperCase();
  return model.closingSymbols.has(s) || (model.closingByHost.get(s) || 0) > 0;
}

// What the row's last column holds: 'close' (a Close to click), 'closing' ("Closing…",
// disabled), 'flat' (a held row: its Close stays where it was, disabled) or 'none'.
function actionOf(row) {
  if (row.open) return isClosing(row.sym) ? 'closing' : 'close';
  return row.heldUntil !== null ? 'flat' : 'none';
}

function drawAction(row) {
  row.tr.classList.toggle('flat', !row.open);
  row.tr.classList.toggle('closing', row.action === 'closing');
  const cell = row.tr.cells[ACTION_COLUMN];
  let b = cell.querySelector('button.btn-close');
  if (row.action === 'none') {
    if (b) b.remove();
    return;
  }
  if (!b) {
    b = el('button', 'btn-close', '');
    b.type = 'button';
    cell.appendChild(b);
  }
  const text = row.action === 'closing' ? 'Closing\u2026' : 'Close';
  if (b.textContent !== text) b.textContent = text;
  b.disabled = row.action !== 'close';
  b.dataset.symbol = row.sym;
}

function drawCells(row, cells) {
  cells.forEach(([text, cls], c) => {
    const [was, wasCls] = row.cells[c] || [null, null];
    const cell = row.tr.cells[c];
    if (text !== was) cell.textContent = text;
    if (cls !== wasCls) cell.className = cls;
  });
  row.cells = cells;
}

function newTr(cells) {
  const tr = document.createElement('tr');
  for (const [text, cls] of cells) td(tr, text, cls);
  td(tr, '', 'action');
  return tr;
}

// The hold ends without any event: a redraw is asked for when the first hold runs out.
function wakeAt(end) {
  if (end === model.positionHoldEnd) return;
  clearTimeout(model.positionHoldTimer);
  model.positionHoldEnd = end;
  model.positionHoldTimer =
    end === null
      ? null
      : setTimeout(() => {
          model.positionHoldTimer = null;
          model.positionHoldEnd = null;
          scheduleRender();
        }, Math.max(0, end - Date.now()) + 1);
}

// Quotes move the Last and Unrealized figures many times a second: a row is drawn into the same
// element for as long as its position is shown, and only the cells whose text or colour changed
// are touched, so the browser lays out a few cells instead of the whole table, and a button
// under the pointer stays the very element that was pressed.
export function renderPositions(list, account) {
  const positions = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
  // Another account's positions did not close: its rows are not held.
  if (account !== model.positionsAccount) {
    model.positionsAccount = account;
    model.positionRows = [];
  }
  const now = Date.now();
  const byKey = new Map();
  const seen = new Map();
  const live = positions.map((p) => {
    const c = cellsOf(p);
    const n = (seen.get(c.sym) || 0) + 1;
    seen.set(c.sym, n);
    const key = n === 1 ? c.sym : c.sym + '#' + n;
    byKey.set(key, c);
    return { key, open: c.open };
  });
  const drawn = new Map(model.positionRows.map((r) => [r.key, r]));
  const { rows, nextEnd } = layoutRows(model.positionRows, live, now);
  const next = rows.map((r) => {
    const c = byKey.get(r.key);
    const before = drawn.get(r.key);
    const sym = c ? c.sym : before.sym;
    const cells = c ? c.cells : heldCells(before.cells);
    const row = before || { key: r.key, sym, cells, tr: newTr(cells), action: null };
    Object.assign(row, { sym, open: r.open, heldUntil: r.heldUntil });
    if (before) drawCells(row, cells);
    const action = actionOf(row);
    if (action !== row.action || !before) {
      row.action = action;
      drawAction(row);
    }
    return row;
  });
  wakeAt(nextEnd);
  const order = next.map((r) => r.tr);
  const body = $('positions-table').tBodies[0];
  const moved = order.length !== body.rows.length || order.some((tr, i) => body.rows[i] !== tr);
  model.positionRows = next;
  const count = String(positions.length);
  if ($('pos-count').textContent !== count) $('pos-count').textContent = count;
  if (!moved) return;
  $('positions-empty').classList.toggle('hidden', next.length > 0);
  body.replaceChildren(...order);
}

export function clearPositions() {
  model.positionRows = [];
  model.positionsAccount = null;
  model.closingByHost.clear();
  wakeAt(null);
  $('positions-table').tBodies[0].replaceChildren();
  $('pos-count').textContent = '0';
  $('positions-empty').classList.remove('hidden');
}

// The closing marks changed: each row's last column follows at once, not at the next frame, so
// the second click of a double-click already meets a disabled button.
function drawClosing() {
  for (const row of model.positionRows) {
    const action = actionOf(row);
    if (action === row.action) continue;
    row.action = action;
    drawAction(row);
  }
}

// The host's position-closing: {account, symbols: {SYMBOL: quantity closing}}, sent whenever it
// changes; get_position_closing answers the same for a page loaded while connected.
export function absorbPositionClosing(p) {
  if (!p || typeof p !== 'object') return;
  model.closingByHost.clear();
  const symbols = p.symbols && typeof p.symbols === 'object' ? p.symbols : {};
  for (const [sym, qty] of Object.entries(symbols)) {
    const n = num(qty);
    if (n !== null && n !== 0) model.closingByHost.set(sym.toUpperCase(), Math.abs(n));
  }
  drawClosing();
}

export function onPositionClosing(ev) {
  absorbPositionClosing(ev && ev.payload);
}

export function loadPositionClosing() {
  invoke('get_position_closing')
    .then(absorbPositionClosing)
    .catch((e) => console.error('[page] get_position_closing failed:', e));
}

// The one close of a position, from its row's Close (the whole position, 0.05 inside the quote)
// or a close hotkey (its fraction and offset). Off a stale quote it refuses, as every priced
// hotkey does; while the page's own close of the symbol is with the host a second one is refused
// too, since it would be sized from the same position and reverse it.
export async function closePosition(symbol, fraction, offset, at) {
  const sym = symbol.toUpperCase();
  if (refuseStaleQuote(sym)) return;
  if (model.closingSymbols.has(sym)) return setObStatus('Close of ' + sym + ' already sent', 'error');
  const held = model.cachedPositions.get(sym);
  const price = limitPrice(model.currentPrices.get(sym), closeSide(held), offset);
  const label = fraction < 1 ? 'Closing half ' : 'Closing ';
  setObStatus(label + sym + (price !== null ? ' @ ' + price : '') + '...');
  model.closingSymbols.add(sym);
  drawClosing();
  try {
    const reply = await invoke('close_symbol_position', { symbol: sym, fraction, price, keyTime: at });
    reportPlaced(closePlacedText(sym, fraction, held), reply);
  } catch (e) {
    setObStatus('Close error: ' + errText(e), 'error');
  } finally {
    model.closingSymbols.delete(sym);
    drawClosing();
  }
}

export function wirePositions() {
  $('positions-table').tBodies[0].addEventListener('click', (e) => {
    const b = e.target.closest('button.btn-close');
    if (b && !b.disabled) closePosition(b.dataset.symbol, 1.0, CLOSE_BUTTON_OFFSET, keyTime(e));
  });
}
