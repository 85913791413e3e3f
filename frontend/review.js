// The day's review: per-symbol realized P&L and trades, and the realized-P&L curve of the day,
// all from the host's figures. Opened and closed with "v" (Esc closes it too).
import { parseTime, timeOfDay } from './clock.js';
import { $, td } from './dom.js';
import { model } from './model.js';
import { num, pnlText } from './prices.js';

const CURVE_WIDTH = 520;
const CURVE_HEIGHT = 160;

export function setReview(open) {
  model.reviewOpen = open;
  $('review').classList.toggle('hidden', !open);
  if (open) drawReview();
}

export function drawReview() {
  const p = model.hostPnl;
  const symbols = p && Array.isArray(p.symbols) ? p.symbols.filter((s) => s && typeof s.symbol === 'string') : [];
  const rows = symbols.map((s) => {
    const tr = document.createElement('tr');
    const r = num(s.realized);
    td(tr, s.symbol, 'sym');
    td(tr, String(num(s.trades) ?? 0), 'num');
    td(tr, pnlText(r), 'num' + (r === null ? '' : ' pnl ' + (r >= 0 ? 'positive' : 'negative')));
    return tr;
  });
  $('review-table').tBodies[0].replaceChildren(...rows);
  const total = p ? num(p.total_realized) : null;
  const trades = symbols.reduce((n, s) => n + (num(s.trades) ?? 0), 0);
  $('review-total').textContent = total === null ? 'No P&L yet' : 'Realized ' + pnlText(total) + ' in ' + trades + ' trades';
  $('review-empty').classList.toggle('hidden', rows.length > 0);
  drawCurve(p && Array.isArray(p.curve) ? p.curve : []);
}

// The day's realized total after each closing fill, as a step line from zero, with the zero
// line; the canvas keeps the points it drew in data-points for whoever reads it.
function drawCurve(curve) {
  const canvas = $('review-curve');
  const points = curve.filter((c) => c && num(c.total) !== null).map((c) => ({ t: parseTime(c.time), v: c.total }));
  canvas.dataset.points = JSON.stringify(points.map((q) => q.v));
  const ratio = window.devicePixelRatio || 1;
  // Drawn at a fixed size and scaled by the style: the card may still be laid out when it opens.
  const w = CURVE_WIDTH;
  const h = CURVE_HEIGHT;
  canvas.width = Math.round(w * ratio);
  canvas.height = Math.round(h * ratio);
  const g = canvas.getContext('2d');
  g.setTransform(ratio, 0, 0, ratio, 0, 0);
  g.clearRect(0, 0, w, h);
  $('review-span').textContent = '';
  const style = getComputedStyle(canvas);
  const pad = 8;
  const values = [0, ...points.map((q) => q.v)];
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const span = hi - lo || 1;
  const y = (v) => pad + (h - 2 * pad) * (1 - (v - lo) / span);
  const x = (i) => pad + ((w - 2 * pad) * i) / Math.max(1, points.length);
  g.strokeStyle = style.getPropertyValue('--border-color') || '#555';
  g.lineWidth = 1;
  g.beginPath();
  g.moveTo(pad, y(0));
  g.lineTo(w - pad, y(0));
  g.stroke();
  if (points.length === 0) return;
  const last = points[points.length - 1].v;
  g.strokeStyle = last >= 0 ? style.getPropertyValue('--positive') || '#3c3' : style.getPropertyValue('--negative') || '#c33';
  g.lineWidth = 2;
  g.beginPath();
  g.moveTo(x(0), y(0));
  points.forEach((q, i) => {
    g.lineTo(x(i + 1), y(i === 0 ? 0 : points[i - 1].v));
    g.lineTo(x(i + 1), y(q.v));
  });
  g.stroke();
  const first = points[0].t;
  const end = points[points.length - 1].t;
  $('review-span').textContent = first !== null && end !== null ? timeOfDay(new Date(first)) + ' – ' + timeOfDay(new Date(end)) : '';
}

export function wireReview() {
  $('review').addEventListener('click', (e) => {
    if (e.target === $('review')) setReview(false);
  });
}
