// The order bar: symbol entry with lookup and its list of matches, borrow badge and live quote
// line, side, type, quantity, price, time in force and SEND.
import { errText, invoke } from './bridge.js';
import { timeOfDay } from './clock.js';
import { $, barSymbol, el, setObStatus, settleObStatus } from './dom.js';
import { keyTime } from './latency.js';
import { model } from './model.js';
import { fmt, num, prefillPrice } from './prices.js';
import { placedText } from './ordertext.js';
import { reportPlaced } from './outcomes.js';
import { scheduleRender } from './render.js';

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

// Says so and answers true when pricing off the symbol's quote must be refused; the refusal goes
// once the quote is live again.
export function refuseStaleQuote(sym) {
  const refusal = staleQuoteRefusal(sym);
  if (refusal) setObStatus(refusal, 'error', () => !quoteIsStale(sym));
  return refusal !== null;
}

// "Unknown symbol AA" when the host's lookup found no such symbol; a symbol never looked up
// passes (the host decides), so an order never waits for a lookup.
function unknownSymbolRefusal(sym) {
  return model.symbolInfo.get(sym) === null ? 'Unknown symbol ' + sym : null;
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
  if (refuseStaleQuote(sym)) return;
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

// The one way an order is placed, from SEND or a hotkey: a symbol the platform does not know is
// refused here; the host's answer is told as what was placed ("Buy 100 AAPL LMT 10.13 placed"),
// and the order is followed to its fill or end. The host's refusal is thrown to the caller, which
// says where it came from.
export async function placeOrder(order, at) {
  const unknown = unknownSymbolRefusal(order.symbol);
  // The refusal is about this symbol: it goes once the bar holds another.
  if (unknown) return setObStatus(unknown, 'error', () => barSymbol() !== order.symbol);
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

// A new text: what the bar showed belonged to the old one and goes at once; the lookup follows.
function onSymbolInput() {
  clearTimeout(model.lookupTimer);
  model.lookupTimer = null;
  model.lookupSeq++;
  const text = $('ob-symbol').value.trim();
  renderQuoteLine();
  showSymbolInfo(undefined);
  setMatches([]);
  settleObStatus();
  if (text) model.lookupTimer = setTimeout(() => lookup(text), LOOKUP_DELAY_MS);
}

// The list takes arrows, Enter and Escape; Enter without a chosen entry looks the text up at
// once and never submits an order.
function onSymbolKey(e) {
  const open = model.lookupMatches.length > 0 && !$('ob-suggest').classList.contains('hidden');
  if (open && (e.key === 'ArrowDown' || e.key === 'ArrowUp')) {
    e.preventDefault();
    const n = model.lookupMatches.length;
    const step = e.key === 'ArrowDown' ? 1 : -1;
    highlight(model.lookupActive < 0 && step < 0 ? n - 1 : (model.lookupActive + step + n) % n);
    return;
  }
  if (open && e.key === 'Escape') {
    // The list closes; the settings dialog does not open.
    e.preventDefault();
    e.stopPropagation();
    setMatches([]);
    return;
  }
  if (e.key !== 'Enter') return;
  e.preventDefault();
  if (open && model.lookupActive >= 0) return choose(model.lookupMatches[model.lookupActive]);
  clearTimeout(model.lookupTimer);
  model.lookupTimer = null;
  const text = $('ob-symbol').value.trim();
  if (text) lookup(text);
}

async function lookup(query) {
  const seq = ++model.lookupSeq;
  const sym = query.toUpperCase();
  let matches;
  try {
    matches = await invoke('lookup_symbols', { query });
  } catch (e) {
    // A failed lookup learnt nothing: the symbol is not known either way, and its orders go to
    // the host, which decides.
    if (seq !== model.lookupSeq) return;
    model.symbolInfo.delete(sym);
    showSymbolInfo(undefined);
    return;
  }
  // An answer for an earlier text never shows.
  if (seq !== model.lookupSeq || barSymbol() !== sym) return;
  const list = Array.isArray(matches) ? matches.filter((m) => m && typeof m.symbol === 'string' && m.symbol) : [];
  const exact = list.find((m) => m.symbol.toUpperCase() === sym) || null;
  model.symbolInfo.set(sym, exact);
  showSymbolInfo(exact);
  // The list offers the other matches; the exact one alone needs no choosing.
  setMatches(document.activeElement === $('ob-symbol') && !(exact && list.length === 1) ? list : []);
  if (exact) subscribeBarSymbol(exact.symbol);
}

// The symbol's name and borrow badge: a match of the bar's symbol, null for a symbol the platform
// does not know, undefined while nothing is known.
function showSymbolInfo(info) {
  const name = info ? (typeof info.description === 'string' && info.description ? info.description : info.symbol) : '';
  const line = $('ob-symbol-name');
  line.textContent = name;
  line.title = name;
  setBadge(info ? info.borrow_status : null);
}

// While the session is lost the host keeps the symbol for the reconnect.
function subscribeBarSymbol(symbol) {
  renderQuoteLine();
  if (model.connected || model.lostSince !== null) invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
}

// Draws the list of matches under the symbol field (none: hidden).
function setMatches(list) {
  model.lookupMatches = list;
  model.lookupActive = -1;
  const box = $('ob-suggest');
  box.replaceChildren(
    ...list.map((m, i) => {
      const li = el('li', '', '');
      li.dataset.index = String(i);
      li.setAttribute('role', 'option');
      li.append(el('span', 'sg-symbol', m.symbol), el('span', 'sg-name', typeof m.description === 'string' ? m.description : ''));
      return li;
    })
  );
  box.classList.toggle('hidden', list.length === 0);
}

function highlight(i) {
  model.lookupActive = i;
  const items = $('ob-suggest').children;
  for (let k = 0; k < items.length; k++) {
    items[k].classList.toggle('active', k === i);
    items[k].setAttribute('aria-selected', k === i ? 'true' : 'false');
  }
  if (items[i]) items[i].scrollIntoView({ block: 'nearest' });
}

// A chosen match becomes the bar's symbol: known, named, its quotes asked for.
function choose(m) {
  clearTimeout(model.lookupTimer);
  model.lookupTimer = null;
  model.lookupSeq++;
  $('ob-symbol').value = m.symbol;
  settleObStatus();
  const sym = m.symbol.toUpperCase();
  model.symbolInfo.set(sym, m);
  setMatches([]);
  showSymbolInfo(m);
  subscribeBarSymbol(m.symbol);
  scheduleRender(); // the market view follows the bar
}

// The host's borrow-status: each instrument's status by its one rule; the badge follows the bar
// symbol's when the host has its instrument.
export function onBorrowStatus(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p.statuses !== 'object' || p.statuses === null) return;
  const sym = barSymbol();
  const known = model.symbolInfo.get(sym);
  if (!known) return; // nothing is shown of a symbol not (yet) known
  for (const name of Object.keys(p.statuses)) {
    if (name.toUpperCase() !== sym) continue;
    known.borrow_status = p.statuses[name];
    setBadge(known.borrow_status);
    return;
  }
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

export function wireOrderBar() {
  $('ob-buy').addEventListener('click', () => setSide('BUY'));
  $('ob-sell').addEventListener('click', () => setSide('SELL'));
  $('ob-type').addEventListener('change', onTypeChange);
  $('ob-send').addEventListener('click', sendManual);
  $('ob-symbol').addEventListener('input', onSymbolInput);
  $('ob-symbol').addEventListener('keydown', onSymbolKey);
  $('ob-symbol').addEventListener('blur', () => setMatches([]));
  // mousedown, not click: the field keeps the focus, so the list is still there to be clicked.
  $('ob-suggest').addEventListener('mousedown', (e) => {
    const li = e.target.closest('li');
    if (!li) return;
    e.preventDefault();
    const m = model.lookupMatches[Number(li.dataset.index)];
    if (m) choose(m);
  });
  setSide('BUY');
  onTypeChange();
  // The age of a quiet quote grows without any event: the line is looked at every second.
  model.quoteAgeTimer = setInterval(renderQuoteLine, 1000);
}
