// The words the order-bar status uses for an order sent from this window: what was placed when
// the host answers, and what became of it once the broker's data shows it final. A reply only
// says the order was placed; "Bought"/"Sold" come from fills alone. Pure: node tests the table.
import { num } from './prices.js';

// A price as the trader typed or the page derived it: cents at least, more digits when it has
// them (a sub-penny limit), never a float's tail.
export function priceText(v) {
  const n = num(v);
  if (n === null) return '--';
  const cents = n.toFixed(2);
  return Math.abs(Number(cents) - n) < 1e-9 ? cents : String(Number(n.toFixed(6)));
}

function sideWord(side) {
  const s = typeof side === 'string' ? side.toUpperCase() : '';
  if (s.startsWith('BUY')) return 'Buy';
  if (s.startsWith('SELL')) return 'Sell';
  return s ? s.charAt(0) + s.slice(1).toLowerCase() : 'Order';
}

// After the host accepted a place_order: "Buy 1 TSLA LMT 182.40 placed", "Sell 7 AAPL MKT placed".
export function placedText({ side, quantity, symbol, orderType, price }) {
  const type = orderType === 'MARKET' ? 'MKT' : 'LMT ' + priceText(price);
  return sideWord(side) + ' ' + quantity + ' ' + symbol + ' ' + type + ' placed';
}

// After the host accepted a close: "Close of 100 AAPL placed" (the shares the page last saw
// held, for a whole close), "Close of half AAPL placed" (the host rounds the half).
export function closePlacedText(symbol, fraction, held) {
  const shares = num(held) === null || held === 0 ? null : Math.abs(held);
  if (fraction < 1) return 'Close of half ' + symbol + ' placed';
  return 'Close of ' + (shares === null ? '' : shares + ' ') + symbol + ' placed';
}

function filledOf(o) {
  return Math.abs(num(o.filledQuantity) || 0);
}

function orderedOf(o) {
  return Math.abs(num(o.quantity) || 0);
}

// The outcome of an order the broker shows final, or null while it is still open:
//   filled              "Bought 1 TSLA @ 182.40" / "Sold 100 AAPL @ 12.35"
//   cancelled, expired  "Cancelled BUY 100 AAPL", "Cancelled BUY 100 AAPL (40 filled)"
//   rejected            "Rejected: {the broker's reason}"
export function outcomeText(o) {
  if (!o || typeof o !== 'object') return null;
  const status = typeof o.status === 'string' ? o.status.toUpperCase() : '';
  const symbol = typeof o.instrument === 'string' ? o.instrument : '';
  const side = typeof o.side === 'string' ? o.side.toUpperCase() : '';
  if (status === 'FILLED' || status === 'COMPLETED') {
    const word = side.startsWith('BUY') ? 'Bought' : side.startsWith('SELL') ? 'Sold' : 'Filled';
    const qty = filledOf(o) || orderedOf(o);
    const avg = num(o.averagePrice);
    return { text: word + ' ' + qty + ' ' + symbol + (avg !== null ? ' @ ' + priceText(avg) : ''), kind: 'ok' };
  }
  if (status === 'REJECTED') {
    const reason = typeof o.actionCode === 'string' && o.actionCode !== '' ? o.actionCode : 'no reason given';
    return { text: 'Rejected: ' + reason, kind: 'error' };
  }
  if (status === 'CANCELLED' || status === 'CANCELED' || status === 'EXPIRED') {
    const word = status === 'EXPIRED' ? 'Expired ' : 'Cancelled ';
    const filled = filledOf(o);
    const part = filled > 0 ? ' (' + filled + ' filled)' : '';
    return { text: word + (side ? side + ' ' : '') + orderedOf(o) + ' ' + symbol + part, kind: 'error' };
  }
  return null;
}
