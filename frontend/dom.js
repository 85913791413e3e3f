// Small DOM helpers shared by the page's parts: element lookup, cells and elements with text
// (never markup), and the three status lines, each of whose texts also goes to the message log.
import { showInFull } from './fulltext.js';
import { logMessage } from './messages.js';
import { model } from './model.js';

export const $ = (id) => document.getElementById(id);

export function td(row, text, cls) {
  const cell = document.createElement('td');
  cell.textContent = text === null || text === undefined ? '' : String(text);
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

export function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

// Toolbar status; kind "error" colours it. The toolbar has room for a few words only: a longer
// text is shown in full beside it until it changes or the trader clicks it away.
export function setStatus(text, kind) {
  clearTimeout(model.statusTimer);
  model.statusTimer = null;
  const s = $('status-text');
  s.textContent = text;
  s.title = text;
  s.className = kind || '';
  showInFull(s, kind);
  logMessage(text);
}

// Order-bar status; kind "ok" or "error" colours it. It wraps onto up to four lines; a longer
// text is shown in full as the toolbar's are. `until`, when given, says when the text no
// longer holds and goes (settleObStatus); an error said while the session is not live goes once
// it is live again, since that is what it was about.
export function setObStatus(text, kind, until) {
  const s = $('ob-status');
  s.textContent = text;
  s.className = kind || '';
  showInFull(s, kind);
  model.obStatusUntil = until || (kind === 'error' && !model.connected ? () => model.connected : null);
  logMessage(text); // and the log, the status's tooltip
}

// Clears the order-bar status once the condition it told of has ended.
export function settleObStatus() {
  const until = model.obStatusUntil;
  if (until && until()) setObStatus('');
}

// Locate pane status.
export function setLocStatus(text, kind) {
  const s = $('loc-status');
  s.textContent = text;
  s.className = kind || '';
  logMessage(text);
}

export function barSymbol() {
  return $('ob-symbol').value.trim().toUpperCase();
}

// Fields that take typing: while one has the focus, keys are text, not hotkeys.
export function isTextTarget(node) {
  if (!node || node === document.body) return false;
  if (node.isContentEditable) return true;
  const tag = node.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  if (tag !== 'INPUT') return false;
  const nonText = ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'];
  return nonText.indexOf((node.type || '').toLowerCase()) < 0;
}
