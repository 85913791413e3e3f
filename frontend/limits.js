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

// The day's P&L is unknown while an open position has no price (the host sends null and names
// the symbols in `unpriced`): the bar says "—", never a made-up zero.
export function drawLimitBar() {
  const r = model.riskStatus;
  const bar = $('limit-bar');
  const limit = r && r.limits ? r.limits.max_daily_loss : null;
  bar.classList.toggle('hidden', !isNum(limit));
  if (!isNum(limit)) return;
  const pnl = isNum(r.day_pnl) ? r.day_pnl : null;
  const used = pnl === null || limit <= 0 ? (r.loss_reached ? 1 : 0) : Math.min(1, Math.max(0, -pnl / limit));
  $('limit-fill').style.width = (r.loss_reached ? 100 : Math.round(used * 100)) + '%';
  $('limit-text').textContent = (pnl === null ? '\u2014' : money(pnl)) + ' / -' + limit.toFixed(2);
  bar.classList.toggle('reached', r.loss_reached === true);
  bar.classList.toggle('near', r.loss_reached !== true && used >= 0.75);
  const unpriced = Array.isArray(r.unpriced) ? r.unpriced.filter((s) => typeof s === 'string') : [];
  const why = pnl === null ? "Day's P&L unknown" + (unpriced.length ? ': no price for ' + unpriced.join(', ') : '') : '';
  const what = r.loss_reached === true
    ? 'Daily loss limit reached: only orders that reduce a position until the next New York day'
    : "Day's P&L against max_daily_loss";
  bar.title = why ? what + '\n' + why : what;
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

function limitText(v) {
  return isNum(v) ? String(v) : 'none';
}

// The dialog's fields hold the limits the trader has asked for: those in force, or the whole
// pending set when a looser one waits for the next New York day (a save of the fields as they
// stand then asks for the same again, not for today's values, which would drop the pending
// set). A field whose value waits says under it what is in force today and what from tomorrow.
export function fillLimitFields(status) {
  const limits = status && status.limits ? status.limits : {};
  const pending = status && status.pending ? status.pending : null;
  const asked = pending || limits;
  let waiting = 0;
  for (const [key, id] of LIMIT_FIELDS) {
    $(id).value = isNum(asked[key]) ? String(asked[key]) : '';
    const now = isNum(limits[key]) ? limits[key] : null;
    const next = pending && isNum(pending[key]) ? pending[key] : null;
    const differs = pending !== null && now !== next;
    const note = $(id + '-note');
    note.textContent = differs ? 'in force today: ' + limitText(now) + ' \u00b7 from tomorrow: ' + limitText(next) : '';
    note.classList.toggle('hidden', !differs);
    if (differs) waiting++;
  }
  const note = $('cfg-risk-pending');
  const on = status && typeof status.requested_on === 'string' && status.requested_on ? ' (asked on ' + status.requested_on + ')' : '';
  note.textContent = waiting ? 'Looser limits take effect the next New York day' + on : '';
  note.classList.toggle('hidden', waiting === 0);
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
