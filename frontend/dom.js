// Small DOM helpers shared by the page's parts: element lookup, cells and elements with text
// (never markup), and the three status lines, each of whose texts also goes to the message log.
import { logMessage } from './messages.js';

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

// Toolbar status.
export function setStatus(text) {
  const s = $('status-text');
  s.textContent = text;
  s.title = text;
  logMessage(text);
}

// Order-bar status; kind "ok" or "error" colours it.
export function setObStatus(text, kind) {
  const s = $('ob-status');
  s.textContent = text;
  s.className = kind || '';
  logMessage(text); // and the log, the status's tooltip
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
