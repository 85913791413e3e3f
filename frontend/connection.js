// Connect, disconnect, refresh and account switches from the toolbar (and their keys), and
// the page's look following the host's connection-status event.
import { errText, invoke } from './bridge.js';
import { $, barSymbol, setObStatus, setStatus, settleObStatus } from './dom.js';
import { showInFull } from './fulltext.js';
import { clearLocates, setDestinations } from './locates.js';
import { logMessage } from './messages.js';
import { model } from './model.js';
import { renderQuoteLine, staleSinceText } from './orderbar.js';
import { cancelRender, scheduleRender } from './render.js';
import { brokerLabel, setBrokerField } from './settings.js';
import { clearStamp, forgetOrders } from './updates.js';
import { clearAccounts } from './views/accounts.js';
import { renderMetrics } from './views/metrics.js';
import { clearOrders } from './views/orders.js';
import { clearPositions } from './views/positions.js';

// On success the button stays disabled until the host's connection-status event.
export async function doConnect() {
  const btn = $('connect-btn');
  btn.disabled = true;
  let type = 'dxtrade';
  try {
    const cfg = await invoke('get_config');
    if (cfg && typeof cfg.broker_type === 'string' && cfg.broker_type) type = cfg.broker_type;
  } catch (e) {
    console.error('[page] get_config failed:', e);
  }
  setBrokerField(type);
  model.currentBrokerLabel = brokerLabel(type);
  setStatus('Connecting to ' + model.currentBrokerLabel + '\u2026');
  try {
    await invoke('connect');
  } catch (e) {
    setStatus('Error: ' + errText(e), 'error');
    btn.disabled = false;
    return;
  }
  loadDestinations();
}

export function loadDestinations() {
  invoke('get_short_locate_destinations')
    .then((list) => {
      if (Array.isArray(list) && list.length) setDestinations(list);
    })
    .catch(() => {});
}

export async function doDisconnect() {
  const btn = $('connect-btn');
  btn.disabled = true;
  forgetOrders();
  try {
    await invoke('disconnect');
  } catch (e) {
    setStatus('Error: ' + errText(e), 'error');
  }
  btn.disabled = false;
}

// How long "Refreshed" stays before the status names the broker again.
const REFRESHED_SHOWN_MS = 1500;

export async function doRefresh() {
  setStatus('Refreshing\u2026');
  try {
    await invoke('refresh');
    setStatus('Refreshed');
    model.statusTimer = setTimeout(() => {
      if (model.connected) setStatus(model.currentBrokerLabel);
    }, REFRESHED_SHOWN_MS);
  } catch (e) {
    // The host names the parts it could not fetch ("Refresh incomplete: positions not answered").
    setStatus(errText(e), 'error');
  }
}

export function applyConnectedLook(on) {
  model.connected = on;
  model.lostSince = null;
  markStale(false);
  $('status-dot').className = on ? 'connected' : 'disconnected';
  setStatus(on ? model.currentBrokerLabel : 'Disconnected');
  const btn = $('connect-btn');
  btn.textContent = on ? 'Disconnect' : 'Connect';
  btn.classList.toggle('connected', on);
  btn.disabled = false;
  $('order-bar').classList.toggle('hidden', !on);
  $('account-select').classList.toggle('hidden', !on);
}

// The host lost the session and brings it back by itself: what is on screen stays, marked
// stale, and the button still disconnects (which stops the attempts).
function applyLostLook(status) {
  model.connected = false;
  if (model.lostSince === null) {
    model.lostSince = Date.now();
    model.lastLossAt = model.lostSince;
  }
  $('status-dot').className = 'lost';
  setStatus(status, 'error');
  const btn = $('connect-btn');
  btn.textContent = 'Disconnect';
  btn.classList.add('connected');
  btn.disabled = false;
  markStale(true);
  renderQuoteLine();
}

// The money figures, positions and orders carry "stale since hh:mm:ss" while the connection is
// lost.
function markStale(on) {
  for (const id of ['metrics-bar', 'positions-section', 'orders-section']) {
    const box = $(id);
    box.classList.toggle('stale', on);
    let mark = box.querySelector(':scope .stale-mark');
    if (!on) {
      if (mark) mark.remove();
      continue;
    }
    if (!mark) {
      mark = document.createElement('span');
      mark.className = 'stale-mark';
      const header = box.querySelector('.section-header');
      if (header) header.appendChild(mark);
      else box.prepend(mark); // the figures: first, where it cannot run under the toolbar
    }
    mark.textContent = staleSinceText();
  }
}

function isLossStatus(text) {
  return typeof text === 'string' && ['Connection lost: ', 'Connection to the platform lost', 'Reconnecting'].some((p) => text.startsWith(p));
}

export function onConnectionStatus(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p !== 'object') return;
  if (p.connected !== true && isLossStatus(p.status)) return applyLostLook(p.status);
  // A new session opens its journal afresh.
  if (p.connected === true && !model.connected) showJournalWarning('');
  // Back after a loss: the new session's first order list tells which orders it lacks.
  if (p.connected === true && model.lostSince !== null) model.checkOrdersAfterReconnect = true;
  applyConnectedLook(p.connected === true);
  // What the order bar said of the session that was not live has ended.
  settleObStatus();
  if (!model.connected) clearDisconnected();
  // A new session has no quote requests yet: ask again for the symbol on the bar.
  else if (barSymbol()) invoke('subscribe_quotes', { symbols: [barSymbol()] }).catch(() => {});
}

// The host's journal-warning: orders are not being saved to the journal; in sight until the
// next connect.
export function onJournalWarning(ev) {
  const p = ev && ev.payload;
  if (p && typeof p.message === 'string') showJournalWarning(p.message);
}

// The host's broker-notice: the broker's word about an order that did not change it (a warning)
// or about the connection's client id; the order-bar status shows it, the message log keeps it.
export function onBrokerNotice(ev) {
  const p = ev && ev.payload;
  if (p && typeof p.text === 'string' && p.text) setObStatus(p.text);
}

function showJournalWarning(text) {
  showWarning('journal-warning', text);
}

// What start-up found wrong (values config.toml gets wrong, a password left in it), for as long
// as the window runs; each in full in the message log too.
export async function loadStartupWarnings() {
  try {
    const warnings = await invoke('get_warnings');
    if (!Array.isArray(warnings)) return;
    const texts = warnings.filter((w) => typeof w === 'string');
    texts.forEach(logMessage);
    showWarning('startup-warning', texts.join(' \u2022 '));
  } catch (e) {
    console.error('[page] get_warnings failed:', e);
  }
}

function showWarning(id, text) {
  const w = $(id);
  w.textContent = text ? '\u26a0 ' + text : '';
  w.title = text;
  w.classList.toggle('hidden', !text);
  showInFull(w, 'warning');
}

// Nothing of the session stays on screen; quotes stay in the model for the next one.
function clearDisconnected() {
  cancelRender();
  model.delayedQuotes.clear();
  renderQuoteLine();
  model.latestState = null;
  forgetOrders();
  setObStatus('');
  model.symbolInfo.clear(); // the next session may be another platform
  clearAccounts();
  renderMetrics(null);
  clearPositions();
  clearOrders();
  clearLocates();
  clearStamp();
}

// A new account starts a new order history; the host reports the switch by its events.
async function onAccountChange() {
  const id = $('account-select').value;
  if (!id) return;
  forgetOrders();
  scheduleRender();
  setStatus('Switching\u2026');
  try {
    await invoke('switch_account', { accountId: id });
  } catch (e) {
    setStatus('Switch failed: ' + errText(e), 'error');
  }
}

export function wireConnection() {
  $('connect-btn').addEventListener('click', () => (model.connected || model.lostSince !== null ? doDisconnect() : doConnect()));
  $('account-select').addEventListener('change', onAccountChange);
}
