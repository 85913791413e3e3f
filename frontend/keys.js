// Key presses as hotkey texts, and the trading actions a hotkey can name. No DOM here: a key
// event is read only for its key and modifier flags.
import { num } from './prices.js';

export const BARE_MODIFIERS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

// "Ctrl", "Alt", "Shift" (when held, in that order) and the produced character joined by "+";
// a single letter is upper-cased. The produced character, not the key cap: Shift+1 on a US
// layout is "Shift+!". A bare modifier press is no hotkey: null.
export function normaliseKey(e) {
  const k = e.key;
  if (typeof k !== 'string' || k === '' || BARE_MODIFIERS.has(k)) return null;
  const parts = [];
  if (e.ctrlKey) parts.push('Ctrl');
  if (e.altKey) parts.push('Alt');
  if (e.shiftKey) parts.push('Shift');
  parts.push(/^\p{L}$/u.test(k) ? k.toUpperCase() : k);
  return parts.join('+');
}

export const ACTION_LABELS = {
  limit_buy: 'Limit Buy',
  limit_sell: 'Limit Sell',
  market_buy: 'Market Buy',
  market_sell: 'Market Sell',
  close_position: 'Close Position',
  close_half: 'Close Half',
  fill_half_bp: '50% Buying Power',
  fill_full_bp: '100% Buying Power',
};

// A binding as the splash lists it: the action's label (an unknown action shows its name)
// and its own quantity when it has one.
export function bindingText(b) {
  let text = Object.prototype.hasOwnProperty.call(ACTION_LABELS, b.action) ? ACTION_LABELS[b.action] : b.action;
  const q = num(b.quantity);
  if (q !== null && q !== 0) text += ' (' + q + ')';
  return text;
}
