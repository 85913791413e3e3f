// The order bar: symbol entry with lookup, borrow badge and live quote line, side, type,
// quantity, price, time in force and SEND.
import { errText, invoke } from './bridge.js';
import { timeOfDay } from './clock.js';
import { $, barSymbol, el, setObStatus } from './dom.js';
import { keyTime } from './latency.js';
import { model } from './model.js';
import { fmt, num, prefillPrice } from './prices.js';
import { placedText } from './ordertext.js';
import { reportPlaced } from './outcomes.js';

const LOOKUP_DELAY_MS = 350;
const QUOTE_AGE_SHOWN_MS = 5000;

// A quote that has not changed since the latest loss of the connection may be long gone.
export function quoteIsStale(sym) {
  if (!model.lastLossAt) return false;
  const seen = model.quoteSeenAt.get(sym);
  return seen === undefined || seen <= model.lastLossAt;
}

// "Quote for AAPL is stale" when pricing off the symbol's quote must be refused, else null.
export function staleQuoteRefusal(sym) {
  return model.currentPrices.has(sym) && quoteIsStale(sym) ? 'Quote for ' + sym + ' is stale' : null;
}

export function staleSinceText() {
  return 'stale since ' + timeOfDay(new Date(model.lastLossAt));
}

export function setSide(side) {
  model.activeSide = side;
  $('ob-buy').classList.toggle('active', side === 'BUY');
  $('ob-sell').classList.toggle('active', side === 'SELL');
  $('order-bar').dataset.side = side;
}

// b/s: the price field gets the side's price off the bar symbol's quote, when there is one.
export function prefillSide(side) {
  const sym = barSymbol();
  if (!sym) return;
  const refusal = staleQuoteRefusal(sym);
  if (refusal) return setObStatus(refusal, 'error');
  const v = prefillPrice(model.currentPrices.get(sym), side);
  if (v === null) return;
  $('ob-price').value = v.toFixed(2);
}

function onTypeChange() {
  const market = $('ob-type').value === 'MARKET';
  const price = $('ob-price');
  price.disabled = market;
  price.classList.toggle('dim', market);
}

// The one way an order is placed, from SEND or a hotkey: the host's answer is told as what was
// placed ("Buy 100 AAPL LMT 10.13 placed"), and the order is followed to its fill or end. A
// refusal is thrown to the caller, which says where it came from.
export async function placeOrder(order, at) {
  const reply = await invoke('place_order', Object.assign({}, order, { keyTime: at }));
  reportPlaced(placedText(order), reply);
}

async function sendManual(e) {
  const at = keyTime(e);
  const symbol = barSymbol();
  const side = model.activeSide;
  const orderType = $('ob-type').value;
  const quantity = parseFloat($('ob-qty').value);
  const price = orderType === 'LIMIT' ? parseFloat($('ob-price').value) : null;
  const tif = $('ob-tif').value;
  if (!symbol) return setObStatus('Enter symbol', 'error');
  if (!(quantity > 0)) return setObStatus('Enter quantity', 'error');
  if (orderType === 'LIMIT' && !(price > 0)) return setObStatus('Enter price', 'error');
  const send = $('ob-send');
  setObStatus('Sending...');
  send.disabled = true;
  try {
    await placeOrder({ symbol, side, orderType, quantity, price, tif }, at);
  } catch (e) {
    setObStatus('Error: ' + errText(e), 'error');
  }
  send.disabled = false;
}

function onSymbolInput() {
  clearTimeout(model.lookupTimer);
  model.lookupTimer = null;
  model.lookupSeq++;
  const text = $('ob-symbol').value.trim();
  renderQuoteLine();
  if (!text) {
    $('ob-symbol-name').textContent = '';
    setBadge(null);
    return;
  }
  model.lookupTimer = setTimeout(() => lookup(text), LOOKUP_DELAY_MS);
}

// Enter looks the symbol up at once and never submits an order.
function onSymbolKey(e) {
  if (e.key !== 'Enter') return;
  e.preventDefault();
  clearTimeout(model.lookupTimer);
  model.lookupTimer = null;
  const text = $('ob-symbol').value.trim();
  if (text) lookup(text);
}

async function lookup(query) {
  const seq = ++model.lookupSeq;
  let info;
  try {
    info = await invoke('search_symbol', { query });
  } catch (e) {
    if (seq === model.lookupSeq) $('ob-symbol-name').textContent = '';
    return;
  }
  // A newer edit of the field makes this answer stale.
  if (seq !== model.lookupSeq) return;
  if (!info || typeof info !== 'object') {
    $('ob-symbol-name').textContent = '';
    setBadge(null);
    return;
  }
  const symbol = typeof info.symbol === 'string' && info.symbol ? info.symbol : query.toUpperCase();
  $('ob-symbol-name').textContent = typeof info.description === 'string' && info.description ? info.description : symbol;
  setBadge(info.borrow_status);
  renderQuoteLine();
  // While the session is lost the host keeps the symbol for the reconnect.
  if (model.connected || model.lostSince !== null) invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
}

// Bid / ask and last of the bar symbol; empty without a quote. Drawn only when its text
// changes: most quotes are of other symbols.
export function renderQuoteLine() {
  const sym = barSymbol();
  const q = sym ? model.currentPrices.get(sym) : null;
  const bid = q ? num(q.bid) : null;
  const ask = q ? num(q.ask) : null;
  const last = q ? num(q.last) : null;
  const empty = !q || (bid === null && ask === null && last === null);
  const stale = !empty && quoteIsStale(sym);
  const seen = model.quoteSeenAt.get(sym);
  const age = !empty && !stale && seen !== undefined ? Date.now() - seen : 0;
  const note = stale ? staleSinceText() : age > QUOTE_AGE_SHOWN_MS ? Math.floor(age / 1000) + ' s old' : '';
  // The delayed mark is part of what is drawn, so it is part of the text compared.
  const delayed = model.delayedQuotes.has(sym) ? 'delayed' : '';
  const text = empty ? '' : [fmt(bid), bid !== null && ask !== null ? '/' : '', fmt(ask), last !== null ? last.toFixed(2) : '', note, delayed].join(' ');
  if (text === model.quoteLineText) return;
  model.quoteLineText = text;
  const line = $('ob-quote');
  if (empty) {
    line.replaceChildren();
    return;
  }
  const parts = [el('span', 'bid', fmt(bid))];
  if (bid !== null && ask !== null) parts.push(el('span', 'sep', '/'));
  parts.push(el('span', 'ask', fmt(ask)));
  // A stale line has room for its mark, not for the last trade as well.
  if (last !== null && !stale) parts.push(el('span', 'last', 'Last: ' + last.toFixed(2)));
  if (note) parts.push(el('span', stale ? 'stale' : 'age', note));
  if (model.delayedQuotes.has(sym)) parts.push(el('span', 'delayed', 'delayed'));
  line.classList.toggle('stale', stale);
  line.replaceChildren(...parts);
}

// The host's quote-feed-status: whether a symbol's quotes are delayed, or why it has none.
export function onQuoteFeedStatus(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p.symbol !== 'string') return;
  if (p.delayed === true) model.delayedQuotes.add(p.symbol);
  else model.delayedQuotes.delete(p.symbol);
  if (p.symbol !== barSymbol()) return;
  renderQuoteLine();
  if (typeof p.reason === 'string' && p.reason) setObStatus(p.reason, 'error');
}

function setBadge(status) {
  const b = $('ob-borrow');
  const text = typeof status === 'string' && status ? status : '';
  const cls = text === '' ? '' : text === 'ETB' ? 'etb' : 'htb';
  if (b.textContent !== text) b.textContent = text;
  if (b.className !== cls) b.className = cls;
}

// The borrow badge follows the bar symbol's instrument in state updates.
export function borrowFromInstruments(instruments) {
  const sym = barSymbol();
  if (!sym) return;
  const inst = instruments.find((i) => i && i.symbol === sym && i.additionalFields && typeof i.additionalFields === 'object');
  if (!inst) return;
  const af = inst.additionalFields;
  const easy = af.VELOCITY_EASY_TO_BORROW === 'true' || af.VISION_EASY_TO_BORROW === 'true';
  setBadge(easy ? 'ETB' : 'HTB');
}

export function wireOrderBar() {
  $('ob-buy').addEventListener('click', () => setSide('BUY'));
  $('ob-sell').addEventListener('click', () => setSide('SELL'));
  $('ob-type').addEventListener('change', onTypeChange);
  $('ob-send').addEventListener('click', sendManual);
  $('ob-symbol').addEventListener('input', onSymbolInput);
  $('ob-symbol').addEventListener('keydown', onSymbolKey);
  setSide('BUY');
  onTypeChange();
  // The age of a quiet quote grows without any event: the line is looked at every second.
  model.quoteAgeTimer = setInterval(renderQuoteLine, 1000);
}
