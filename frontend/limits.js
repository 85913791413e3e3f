// The discipline limits on the page: the day's P&L against the daily loss limit (the limit bar)
// and the limit fields of the settings dialog. The host enforces them; the page only shows them
// and asks for changes (a looser value waits for the next New York day).
import { invoke } from './bridge.js';
import { $ } from './dom.js';
import { model } from './model.js';

export const LIMIT_FIELDS = [
  ['max_daily_loss', 'cfg-max-daily-loss'],
  ['max_order_shares', 'cfg-max-order-shares'],
  ['max_order_notional', 'cfg-max-order-notional'],
  ['max_position_shares', 'cfg-max-position-shares'],
];

function isNum(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

function money(v) {
  return (v < 0 ? '-' : '') + Math.abs(v).toFixed(2);
}

export function drawLimitBar() {
  const r = model.riskStatus;
  const bar = $('limit-bar');
  const limit = r && r.limits ? r.limits.max_daily_loss : null;
  bar.classList.toggle('hidden', !isNum(limit));
  if (!isNum(limit)) return;
  const pnl = isNum(r.day_pnl) ? r.day_pnl : null;
  const used = pnl === null || limit <= 0 ? (r.loss_reached ? 1 : 0) : Math.min(1, Math.max(0, -pnl / limit));
  $('limit-fill').style.width = (r.loss_reached ? 100 : Math.round(used * 100)) + '%';
  $('limit-text').textContent = (pnl === null ? '--' : money(pnl)) + ' / -' + limit.toFixed(2);
  bar.classList.toggle('reached', r.loss_reached === true);
  bar.classList.toggle('near', r.loss_reached !== true && used >= 0.75);
  bar.title = r.loss_reached === true
    ? 'Daily loss limit reached: only orders that reduce a position until the next New York day'
    : "Day's P&L against max_daily_loss";
}

export function onRiskStatus(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p !== 'object') return;
  model.riskStatus = p;
  drawLimitBar();
}

export async function loadRisk() {
  try {
    model.riskStatus = await invoke('get_risk');
    drawLimitBar();
  } catch (e) {
    console.error('[page] get_risk failed:', e);
  }
}

// The dialog's fields: the limits in force, and what waits for tomorrow in the pending note.
export function fillLimitFields(status) {
  const limits = status && status.limits ? status.limits : {};
  for (const [key, id] of LIMIT_FIELDS) $(id).value = isNum(limits[key]) ? String(limits[key]) : '';
  const pending = status && status.pending ? status.pending : null;
  const note = $('cfg-risk-pending');
  if (!pending) {
    note.textContent = '';
    note.classList.add('hidden');
    return;
  }
  const parts = [];
  for (const [key] of LIMIT_FIELDS) {
    const now = limits[key];
    const next = pending[key];
    if (now !== next) parts.push(key + ' ' + (isNum(next) ? next : 'none'));
  }
  note.textContent = 'Pending from the next New York day: ' + (parts.length ? parts.join(', ') : 'no change');
  note.classList.remove('hidden');
}

// An empty field is no limit; anything else must be a number of at least 0.
export function readLimitFields() {
  const risk = {};
  for (const [key, id] of LIMIT_FIELDS) {
    const text = $(id).value.trim();
    if (text === '') {
      risk[key] = null;
      continue;
    }
    const n = Number(text);
    if (!Number.isFinite(n) || n < 0) return { error: 'Invalid ' + key + ': ' + text };
    risk[key] = n;
  }
  return { risk };
}

export async function loadLimitFields() {
  try {
    const status = await invoke('get_risk');
    fillLimitFields(status);
    return status;
  } catch (e) {
    console.error('[page] get_risk failed:', e);
    return null;
  }
}

export async function saveLimits(risk) {
  model.riskStatus = await invoke('save_risk', { risk });
  drawLimitBar();
}
