// Every key press of the page: the splash and the dialog first, then the trader's hotkey
// bindings, then the fixed application keys. Trading hotkeys send orders priced off the live
// quote and sized from the bindings, the order bar or the buying power.
import { errText, invoke } from './bridge.js';
import { doConnect, doDisconnect, doRefresh } from './connection.js';
import { $, barSymbol, isTextTarget, setObStatus } from './dom.js';
import { normaliseKey } from './keys.js';
import { keyTime } from './latency.js';
import { locateButtonVisible, setLocatePane } from './locates.js';
import { setMessageLog } from './messages.js';
import { setReview } from './review.js';
import { model } from './model.js';
import { placeOrder, prefillSide, refuseStaleQuote, setSide } from './orderbar.js';
import { limitPrice } from './prices.js';
import { closeConfig, openConfig } from './settings.js';
import { sizeFromBuyingPower, hotkeyQuantity } from './sizing.js';
import { showSplash, splashKey } from './splash.js';
import { cycleTheme } from './themes.js';
import { closePosition } from './views/positions.js';

// The map is empty while the host answers and stays empty when it fails.
export async function loadHotkeys() {
  model.hotkeyMap.clear();
  try {
    const list = await invoke('get_hotkeys');
    if (Array.isArray(list)) {
      for (const b of list) {
        if (b && typeof b.key === 'string' && typeof b.action === 'string') model.hotkeyMap.set(b.key, b);
      }
    }
  } catch (e) {
    console.error('[page] get_hotkeys failed:', e);
  }
}

// Actions priced or sized off the quote; a close is priced too, and refuses a stale quote in
// the close action the Close buttons share.
const PRICED = new Set(['limit_buy', 'limit_sell', 'fill_half_bp', 'fill_full_bp']);

async function dispatchHotkey(b, at) {
  const symbol = barSymbol();
  if (!symbol) return setObStatus('Enter symbol first', 'error');
  // Nothing is priced or sized off a quote from before a lost connection.
  if (PRICED.has(b.action) && refuseStaleQuote(symbol)) return;
  if (!model.connected) return setObStatus('Not connected', 'error');
  const quote = model.currentPrices.get(symbol);
  try {
    switch (b.action) {
      case 'close_position':
        return closePosition(symbol, 1.0, b.price_offset, at);
      case 'close_half':
        return closePosition(symbol, 0.5, b.price_offset, at);
      case 'limit_buy':
      case 'limit_sell': {
        const buy = b.action === 'limit_buy';
        const quantity = hotkeyQuantity(b, $('ob-qty').value);
        if (!(quantity > 0)) return setObStatus('No quantity', 'error');
        const price = limitPrice(quote, buy ? 'BUY' : 'SELL', b.price_offset);
        if (price === null) return setObStatus('No price data', 'error');
        setObStatus((buy ? 'Buying' : 'Selling') + ' ' + quantity + ' ' + symbol + ' @ ' + price + '...');
        return await placeOrder({ symbol, side: buy ? 'BUY' : 'SELL', orderType: 'LIMIT', quantity, price, tif: 'DAY' }, at);
      }
      case 'market_buy':
      case 'market_sell': {
        const buy = b.action === 'market_buy';
        const quantity = hotkeyQuantity(b, $('ob-qty').value);
        if (!(quantity > 0)) return setObStatus('No quantity', 'error');
        setObStatus((buy ? 'Buying' : 'Selling') + ' ' + quantity + ' ' + symbol + '...');
        return await placeOrder({ symbol, side: buy ? 'BUY' : 'SELL', orderType: 'MARKET', quantity, price: null, tif: 'DAY' }, at);
      }
      case 'fill_half_bp':
        return fillFromBuyingPower(quote, 0.5);
      case 'fill_full_bp':
        return fillFromBuyingPower(quote, 1.0);
      default:
        return setObStatus('Unknown action: ' + b.action, 'error');
    }
  } catch (e) {
    setObStatus('Error: ' + errText(e), 'error');
  }
}

function fillFromBuyingPower(quote, fraction) {
  const size = sizeFromBuyingPower(model.currentMetrics, quote, fraction);
  if (size.error) return setObStatus(size.error, 'error');
  $('ob-qty').value = String(size.quantity);
  setObStatus(size.status, 'ok');
}

function onKeyDown(e) {
  if (model.splashOpen) {
    splashKey(e);
    return;
  }
  if (model.reviewOpen && (e.key === 'Escape' || e.key === 'v')) {
    e.preventDefault();
    setReview(false);
    return;
  }
  if (model.messageLogOpen && (e.key === 'Escape' || e.key === 'm')) {
    e.preventDefault();
    setMessageLog(false);
    return;
  }
  if (e.key === 'Escape') {
    e.preventDefault();
    if (model.configModalOpen) closeConfig();
    else openConfig();
    return;
  }
  if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
    e.preventDefault();
    invoke('close_window').catch((err) => console.error('[page] close_window failed:', err));
    return;
  }
  if (model.configModalOpen) return;
  if (isTextTarget(document.activeElement)) return;
  const norm = normaliseKey(e);
  if (norm === null) return;
  const binding = model.hotkeyMap.get(norm);
  if (binding) {
    e.preventDefault();
    // A held key repeats; one press sends one order.
    if (!e.repeat) dispatchHotkey(binding, keyTime(e));
    return;
  }
  // Fixed application keys compare the produced character, without Ctrl, Alt or Meta. Every
  // key acted on has its default prevented, so a key that moves the focus into a field is not
  // typed there as well.
  if (e.ctrlKey || e.altKey || e.metaKey) return;
  switch (e.key) {
    case '?':
      e.preventDefault();
      showSplash();
      return;
    case 't':
      e.preventDefault();
      cycleTheme();
      return;
    case 'm':
      e.preventDefault();
      setMessageLog(true);
      return;
    case 'v':
      e.preventDefault();
      setReview(true);
      return;
    case 'c':
      if (!model.connected && model.lostSince === null) {
        e.preventDefault();
        if (!$('connect-btn').disabled) doConnect();
      }
      return;
    case 'd':
      // A lost session is still one to disconnect: that stops the reconnect attempts.
      if (model.connected || model.lostSince !== null) {
        e.preventDefault();
        if (!$('connect-btn').disabled) doDisconnect();
      }
      return;
    case 'b':
    case 's': {
      if (model.connected) {
        e.preventDefault();
        const side = e.key === 'b' ? 'BUY' : 'SELL';
        setSide(side);
        prefillSide(side);
        $('ob-symbol').focus();
      }
      return;
    }
    case 'l':
      // The pane is offered only once the host has named a locate destination.
      if (model.connected && (model.locatePaneOpen || locateButtonVisible())) {
        e.preventDefault();
        setLocatePane(!model.locatePaneOpen, true);
      }
      return;
    case 'r':
      if (model.connected) {
        e.preventDefault();
        doRefresh();
      }
      return;
    default:
  }
}

export function wireHotkeys() {
  document.addEventListener('keydown', onKeyDown);
}
