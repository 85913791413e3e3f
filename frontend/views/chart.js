// The tick chart of the order bar's symbol on a canvas: the last price since the symbol was
// chosen, the bid/ask band around it, and as horizontal lines the open position's average price
// and the working orders' limit prices. Drawn from render.js, so at most once per animation
// frame, and only when something it shows changed. Colours are the theme's CSS variables.
import { $ } from '../dom.js';
import { addChartPoint, priceRange } from '../market.js';
import { model } from '../model.js';
import { isFinalOrder } from '../pnl.js';
import { num } from '../prices.js';
import { followBarSymbol } from './tape.js';

const LABEL_WIDTH = 80;

// The lines across the chart: [{kind: 'avg'|'buy'|'sell', price}].
function chartLevels(sym) {
  const levels = [];
  if (!sym) return levels;
  const st = model.latestState;
  const positions = st && Array.isArray(st.positions) ? st.positions : [];
  for (const p of positions) {
    if (!p || typeof p !== 'object' || typeof p.symbol !== 'string' || p.symbol.toUpperCase() !== sym) continue;
    const qty = num(p.quantity);
    if (!qty) continue;
    let avg = num(p.costBasis);
    if (avg === null && num(p.cost) !== null) avg = Math.abs(p.cost / qty);
    if (avg !== null && avg > 0) levels.push({ kind: 'avg', price: avg });
  }
  for (const o of model.sessionOrders.values()) {
    if (!o || typeof o.instrument !== 'string' || o.instrument.toUpperCase() !== sym || isFinalOrder(o)) continue;
    const price = num(o.limitPrice);
    if (price === null || !(price > 0)) continue;
    levels.push({ kind: o.side === 'BUY' ? 'buy' : 'sell', price });
  }
  levels.sort((a, b) => b.price - a.price || (a.kind < b.kind ? -1 : 1));
  return levels;
}

function colours() {
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  return {
    bg: v('--bg-primary'),
    grid: v('--border-color'),
    text: v('--text-muted'),
    last: v('--text-primary'),
    band: v('--accent'),
    bid: v('--bid-color'),
    ask: v('--ask-color'),
    avg: v('--warning'),
  };
}

export function renderChart() {
  followBarSymbol();
  const sym = model.marketSymbol;
  const q = sym ? model.currentPrices.get(sym) : null;
  if (q && addChartPoint(model.chartSeries, { bid: num(q.bid), ask: num(q.ask), last: num(q.last) })) model.chartVersion++;
  const canvas = $('chart-canvas');
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  const levels = chartLevels(sym);
  const theme = document.documentElement.getAttribute('data-theme') || 'default';
  const sig = [sym, model.chartVersion, w, h, theme, JSON.stringify(levels)].join('|');
  if (sig === model.chartSignature) return;
  model.chartSignature = sig;
  model.chartDraws++;
  if (canvas.width !== w) canvas.width = w;
  if (canvas.height !== h) canvas.height = h;
  canvas.dataset.draws = String(model.chartDraws);
  canvas.dataset.levels = JSON.stringify(levels);
  canvas.dataset.points = String(model.chartSeries.length);
  draw(canvas.getContext('2d'), w, h, ratio, model.chartSeries, levels, colours());
}

function draw(ctx, w, h, ratio, series, levels, c) {
  ctx.fillStyle = c.bg;
  ctx.fillRect(0, 0, w, h);
  const range = priceRange(
    series,
    levels.map((l) => l.price),
  );
  if (!range) return;
  const plotW = Math.max(1, w - LABEL_WIDTH * ratio);
  const y = (price) => h - ((price - range.lo) / (range.hi - range.lo)) * h;
  const x = (i) => (series.length < 2 ? plotW : (i / (series.length - 1)) * plotW);

  // The band: the ask forward, the bid back, over the points that have both.
  const both = [];
  series.forEach((p, i) => {
    if (p.bid !== null && p.ask !== null) both.push([i, p]);
  });
  if (both.length) {
    ctx.beginPath();
    both.forEach(([i, p], k) => (k ? ctx.lineTo(x(i), y(p.ask)) : ctx.moveTo(x(i), y(p.ask))));
    for (let k = both.length - 1; k >= 0; k--) ctx.lineTo(x(both[k][0]), y(both[k][1].bid));
    ctx.closePath();
    ctx.globalAlpha = 0.22;
    ctx.fillStyle = c.band;
    ctx.fill();
    ctx.globalAlpha = 1;
  }

  ctx.beginPath();
  let started = false;
  series.forEach((p, i) => {
    if (p.last === null) return;
    if (started) ctx.lineTo(x(i), y(p.last));
    else ctx.moveTo(x(i), y(p.last));
    started = true;
  });
  ctx.strokeStyle = c.last;
  ctx.lineWidth = 1.5 * ratio;
  ctx.stroke();

  ctx.font = 10 * ratio + 'px monospace';
  ctx.textBaseline = 'middle';
  ctx.setLineDash([4 * ratio, 3 * ratio]);
  for (const l of levels) {
    const colour = l.kind === 'avg' ? c.avg : l.kind === 'buy' ? c.bid : c.ask;
    const ly = Math.round(y(l.price)) + 0.5;
    ctx.strokeStyle = colour;
    ctx.lineWidth = ratio;
    ctx.beginPath();
    ctx.moveTo(0, ly);
    ctx.lineTo(plotW, ly);
    ctx.stroke();
    ctx.fillStyle = colour;
    ctx.fillText((l.kind === 'avg' ? 'AVG ' : '') + l.price.toFixed(2), plotW + 3 * ratio, ly);
  }
  ctx.setLineDash([]);
  const last = series.length ? series[series.length - 1].last : null;
  if (last !== null) {
    ctx.fillStyle = c.last;
    ctx.fillText(last.toFixed(2), plotW + 3 * ratio, Math.min(h - 6 * ratio, Math.max(6 * ratio, y(last))));
  }
}
