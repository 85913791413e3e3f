// Numbers on the page: money and price texts, and the prices the page derives from a quote
// (limit prices for hotkeys and the Close button, the price pre-filled by b/s). No DOM here.

// A finite number, or null for anything else (missing fields, texts, NaN).
export function num(v) {
  return typeof v === 'number' && Number.isFinite(v) ? v : null;
}

// Money and prices: two decimals, "--" when there is no number.
export function fmt(v) {
  const n = num(v);
  return n === null ? '--' : n.toFixed(2);
}

// A P&L figure: signed, two decimals; "—" when the host does not know it (a position
// without a price), never a made-up "+0.00".
export function pnlText(v) {
  const n = num(v);
  return n === null ? '\u2014' : (n >= 0 ? '+' : '') + n.toFixed(2);
}

// Share counts with the locale's thousands separators; missing counts as 0.
export function grouped(n) {
  return (num(n) === null ? 0 : n).toLocaleString();
}

// A zero bid or ask means the side is empty: the last trade stands in for it.
export function askOrLast(q) {
  const a = num(q.ask);
  return a !== null && a !== 0 ? a : num(q.last);
}

export function bidOrLast(q) {
  const b = num(q.bid);
  return b !== null && b !== 0 ? b : num(q.last);
}

// Limit price for a hotkey or a close: a BUY joins the bid plus the offset, a SELL the ask less
// the offset, rounded to cents. Null without a quote or a base price.
export function limitPrice(quote, side, offset) {
  if (!quote) return null;
  const off = num(offset) || 0;
  const base = side === 'BUY' ? bidOrLast(quote) : askOrLast(quote);
  if (base === null) return null;
  const value = side === 'BUY' ? base + off : base - off;
  return Math.round(value * 100) / 100;
}

// Price written into the order bar by b/s: a BUY takes the ask, a SELL the bid.
export function prefillPrice(quote, side) {
  if (!quote) return null;
  return side === 'BUY' ? askOrLast(quote) : bidOrLast(quote);
}

// Side of a close: only a long position sells. A flat or unknown one is taken as short; the
// host decides the real side, this one only picks the quote the price comes from.
export function closeSide(quantity) {
  return quantity !== undefined && quantity > 0 ? 'SELL' : 'BUY';
}
