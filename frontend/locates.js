// The short locator pane: destinations, requests, the live quote with its countdown, accept
// and decline, and the history of this connection's locates.
import { errText, invoke } from './bridge.js';
import { parseTime, timeText } from './clock.js';
import { $, setLocStatus, td } from './dom.js';
import { model } from './model.js';
import { grouped, num } from './prices.js';

const SETTLED_LOCATE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);

// "LOCATE_ONE_SHORT_LOCATE" → "LOCATE ONE".
function destinationLabel(code) {
  return code.replace(/_/g, ' ').replace(/SHORT LOCATE$/, '').trim();
}

export function setDestinations(list) {
  model.shortLocateDestinations = Array.isArray(list) ? list.filter((c) => typeof c === 'string') : [];
  const opts = model.shortLocateDestinations.map((code) => {
    const o = document.createElement('option');
    o.value = code;
    o.textContent = destinationLabel(code);
    return o;
  });
  $('loc-dest').replaceChildren(...opts);
  $('locate-toggle').classList.toggle('hidden', model.shortLocateDestinations.length === 0);
}

export function locateButtonVisible() {
  return !$('locate-toggle').classList.contains('hidden');
}

export function setLocatePane(open, focus) {
  model.locatePaneOpen = open;
  $('locate-pane').classList.toggle('hidden', !open);
  $('locate-toggle').classList.toggle('active', open);
  if (open && focus) $('loc-symbol').focus();
  if (!open && document.activeElement && $('locate-pane').contains(document.activeElement)) document.activeElement.blur();
}

async function requestLocate() {
  const symbol = $('loc-symbol').value.trim().toUpperCase();
  const quantity = parseInt($('loc-qty').value, 10);
  const destination = $('loc-dest').value;
  if (!symbol) return setLocStatus('Enter symbol', 'error');
  if (!(quantity > 0)) return setLocStatus('Enter quantity', 'error');
  if (!destination) return setLocStatus('No destination', 'error');
  const btn = $('loc-submit');
  btn.disabled = true;
  setLocStatus('Requesting...');
  try {
    await invoke('request_short_locate', { symbol, quantity, destination });
    setLocStatus('Locate requested for ' + symbol, 'ok');
  } catch (e) {
    setLocStatus('Error: ' + errText(e), 'error');
  }
  btn.disabled = false;
}

function hasQuote(req) {
  return req.status === 'QUOTED' && req.quote && typeof req.quote === 'object';
}

function sameQuote(a, b) {
  return JSON.stringify(a.quote) === JSON.stringify(b.quote);
}

// Merges one request into the history and marks it for the next redraw; false when there was
// nothing to merge. fromEvent: a short-locate-update event; otherwise one entry of a state
// snapshot, which never revives a quote the page has settled or one that has already expired.
export function mergeLocate(req, fromEvent) {
  if (!req || typeof req !== 'object' || req.id === null || req.id === undefined || req.id === '') return false;
  const idx = model.locateHistory.findIndex((r) => r.id === req.id);
  if (idx >= 0) model.locateHistory[idx] = req;
  else model.locateHistory.unshift(req);
  if (hasQuote(req)) {
    if (fromEvent || mayReactivate(req)) activateLocate(req);
  } else if (fromEvent && model.activeLocate && model.activeLocate.id === req.id) {
    clearActiveLocate();
  }
  model.locateHistoryDirty = true;
  if (fromEvent && !model.locatePaneOpen && locateButtonVisible()) {
    // Opened by the broker, not by the trader: never take the focus, which would turn the
    // hotkeys off without the trader knowing.
    setLocatePane(true, false);
  }
  return true;
}

function mayReactivate(req) {
  if (model.settledLocates.has(req.id)) return false;
  const exp = parseTime(req.quote.expiresAt);
  return exp === null || exp > Date.now();
}

function activateLocate(req) {
  const active = model.activeLocate;
  if (active && active.id === req.id && sameQuote(active, req) && model.locateCountdownTimer !== null) {
    model.activeLocate = req;
    return;
  }
  model.activeLocate = req;
  const q = req.quote;
  $('lq-symbol').textContent = typeof req.symbol === 'string' && req.symbol ? req.symbol : '?';
  $('lq-avail').textContent = grouped(q.availableQuantity);
  $('lq-rate').textContent = '$' + (num(q.ratePerShare) || 0).toFixed(4);
  $('lq-total').textContent = '$' + (num(q.totalCost) || 0).toFixed(2);
  $('locate-quote').classList.remove('hidden');
  startCountdown(q.expiresAt);
}

function clearActiveLocate() {
  model.activeLocate = null;
  stopCountdown();
  $('locate-quote').classList.add('hidden');
}

function stopCountdown() {
  if (model.locateCountdownTimer !== null) clearInterval(model.locateCountdownTimer);
  model.locateCountdownTimer = null;
}

function startCountdown(expiresAt) {
  stopCountdown();
  const cd = $('lq-countdown');
  cd.textContent = '';
  cd.className = '';
  const expiry = parseTime(expiresAt);
  if (expiry === null) return;
  const tick = () => {
    const remaining = Math.max(0, Math.ceil((expiry - Date.now()) / 1000));
    if (remaining === 0) {
      cd.textContent = 'Expired';
      cd.className = 'urgent';
      stopCountdown();
      if (model.activeLocate) {
        const id = model.activeLocate.id;
        // A quote the trader already accepted or declined is not declined again.
        if (!model.settledLocates.has(id)) invoke('decline_short_locate', { locateId: id }).catch(() => {});
        model.settledLocates.add(id);
        model.activeLocate = null;
        $('locate-quote').classList.add('hidden');
      }
      return;
    }
    cd.textContent = remaining + 's';
    cd.className = remaining <= 10 ? 'urgent' : remaining <= 30 ? 'warning' : '';
  };
  model.locateCountdownTimer = setInterval(tick, 1000);
  tick();
}

async function locateDecision(accept) {
  if (!model.activeLocate) return;
  const loc = model.activeLocate;
  const btn = $(accept ? 'lq-accept' : 'lq-decline');
  btn.disabled = true;
  try {
    await invoke(accept ? 'accept_short_locate' : 'decline_short_locate', { locateId: loc.id });
    model.settledLocates.add(loc.id);
    setLocStatus((accept ? 'Accepted ' : 'Declined ') + loc.symbol, 'ok');
  } catch (e) {
    setLocStatus((accept ? 'Accept error: ' : 'Decline error: ') + errText(e), 'error');
  }
  btn.disabled = false;
}

export function renderLocateHistory() {
  model.locateHistoryDirty = false;
  $('locate-empty').classList.toggle('hidden', model.locateHistory.length > 0);
  const out = model.locateHistory.map((r) => {
    const tr = document.createElement('tr');
    if (SETTLED_LOCATE_STATUSES.has(r.status)) tr.className = 'final';
    td(tr, typeof r.symbol === 'string' && r.symbol ? r.symbol : '?', 'sym');
    td(tr, grouped(r.requestedQuantity), 'num');
    const rate = r.quote && typeof r.quote === 'object' ? num(r.quote.ratePerShare) : null;
    td(tr, rate === null ? '--' : '$' + rate.toFixed(4), 'num');
    let cls = 'status';
    if (r.status === 'ACCEPTED') cls += ' positive';
    else if (r.status === 'DECLINED' || r.status === 'FAILED' || r.status === 'EXPIRED') cls += ' negative';
    else if (r.status === 'QUOTED') cls += ' accent';
    td(tr, typeof r.status === 'string' && r.status ? r.status : '?', cls);
    td(tr, timeText(r.createdAt), 'time');
    return tr;
  });
  $('locate-table').tBodies[0].replaceChildren(...out);
}

// Disconnected: no quote, no history, no destinations, pane closed.
export function clearLocates() {
  clearActiveLocate();
  model.locateHistory = [];
  model.settledLocates.clear();
  renderLocateHistory();
  setDestinations([]);
  setLocatePane(false, false);
  setLocStatus('');
}

export function wireLocates() {
  $('locate-toggle').addEventListener('click', () => setLocatePane(!model.locatePaneOpen, true));
  $('locate-close').addEventListener('click', () => setLocatePane(false, false));
  $('loc-submit').addEventListener('click', requestLocate);
  $('locate-form').addEventListener('submit', (e) => e.preventDefault());
  $('loc-symbol').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      $('loc-submit').click();
    }
  });
  $('lq-accept').addEventListener('click', () => locateDecision(true));
  $('lq-decline').addEventListener('click', () => locateDecision(false));
}
