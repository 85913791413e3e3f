// How many shares a hotkey trades: its own quantity or the order bar's, or as many as a share
// of the buying power pays for at the ask. No DOM here.
import { askOrLast, num } from './prices.js';

// A binding's quantity when set and not 0, else the quantity field's number, else 0.
export function hotkeyQuantity(binding, fieldText) {
  const q = num(binding.quantity);
  if (q !== null && q !== 0) return q;
  const field = parseFloat(fieldText);
  return Number.isFinite(field) ? field : 0;
}

// Whole shares that fraction × buying power buys at the ask (or last). Gives {error} with the
// text for the order-bar status, or {quantity, price, status}.
export function sizeFromBuyingPower(metrics, quote, fraction) {
  const bp = metrics ? num(metrics.stockBuyingPower) : null;
  if (bp === null || !(bp > 0)) return { error: 'No buying power data' };
  const price = quote ? askOrLast(quote) : null;
  if (price === null || !(price > 0)) return { error: 'No price data' };
  // The small epsilon keeps 0.3 / 0.1 at 3 shares despite binary rounding.
  const quantity = Math.floor((bp * fraction) / price + 1e-9);
  if (quantity <= 0) return { error: 'Qty too small' };
  const status = Math.round(fraction * 100) + '% BP = ' + quantity + ' shares @ $' + price.toFixed(2);
  return { quantity, price, status };
}
