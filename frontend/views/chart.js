// The tick chart of the order bar's symbol on a canvas: the last price since the symbol was
// chosen, the bid/ask band around it, and as horizontal lines the open position's average price
// and the working orders' limit prices. Drawn from render.js, so at most once per animation
// frame, and only when something it shows changed. Colours are the theme's CSS variables.
import { $ } from '../dom.js';
import { addChartPoint, chartColumns, priceRange } from '../market.js';
import { model } from '../model.js';
import { isFinalOrder } from '../pnl.js';
import { num } from '../prices.js';
import { scheduleRender } from '../render.js';
import { followBarSymbol } from './tape.js';

const LABEL_WIDTH = 80;

// The chart's labels are drawn from glyphs rendered once per colour: fillText costs the browser
// milliseconds a call here, and the last price's label changes at every frame. The font is
// monospace, so every glyph has the same advance.
const GLYPHS = '0123456789.-AVG ';

function glyphAtlas(colour, ratio) {
  const key = colour + '|' + ratio;
  let atlas = model.chartGlyphs.get(key);
  if (atlas) return atlas;
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d');
  const font = 10 * ratio + 'px monospace';
  ctx.font = font;
  const advance = Math.ceil(ctx.measureText('0').width);
  const height = Math.ceil(14 * ratio);
  canvas.width = advance * GLYPHS.length;
  canvas.height = height;
  ctx.font = font; // a new size resets the context
  ctx.textBaseline = 'middle';
  ctx.fillStyle = colour;
  for (let i = 0; i < GLYPHS.length; i++) ctx.fillText(GLYPHS[i], i * advance, height / 2);
  atlas = { canvas, advance, height };
  model.chartGlyphs.set(key, atlas);
  return atlas;
}

// `text` with its left edge at x and its middle at y; characters without a glyph are skipped.
function drawLabel(ctx, text, x, y, colour, ratio) {
  const a = glyphAtlas(colour, ratio);
  const top = Math.round(y - a.height / 2);
  for (let i = 0; i < text.length; i++) {
    const g = GLYPHS.indexOf(text[i]);
    if (g >= 0) ctx.drawImage(a.canvas, g * a.advance, 0, a.advance, a.height, Math.round(x) + i * a.advance, top, a.advance, a.height);
  }
}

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

// The theme's colours, read once per theme: reading them makes the browser work out the page's
// style there and then.
function colours(theme) {
  if (model.chartColours && model.chartColours.theme === theme) return model.chartColours.c;
  const css = getComputedStyle(document.documentElement);
  const v = (name) => css.getPropertyValue(name).trim();
  const c = {
    bg: v('--bg-primary'),
    grid: v('--border-color'),
    text: v('--text-muted'),
    last: v('--text-primary'),
    band: v('--accent'),
    bid: v('--bid-color'),
    ask: v('--ask-color'),
    avg: v('--warning'),
  };
  model.chartColours = { theme, c };
  return c;
}

// The canvas's size in CSS pixels, kept by an observer: reading it from the element at every
// frame would make the browser lay the page out there and then.
function canvasBox(canvas) {
  if (typeof ResizeObserver === 'undefined') return { w: canvas.clientWidth, h: canvas.clientHeight };
  if (!model.chartBox) {
    model.chartBox = { w: canvas.clientWidth, h: canvas.clientHeight };
    new ResizeObserver((entries) => {
      const r = entries[entries.length - 1].contentRect;
      model.chartBox = { w: r.width, h: r.height };
      scheduleRender();
    }).observe(canvas);
  }
  return model.chartBox;
}

export function renderChart() {
  followBarSymbol();
  const sym = model.marketSymbol;
  const q = sym ? model.currentPrices.get(sym) : null;
  if (q && addChartPoint(model.chartSeries, { bid: num(q.bid), ask: num(q.ask), last: num(q.last) })) model.chartVersion++;
  const canvas = $('chart-canvas');
  const ratio = window.devicePixelRatio || 1;
  const box = canvasBox(canvas);
  const w = Math.max(1, Math.round(box.w * ratio));
  const h = Math.max(1, Math.round(box.h * ratio));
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
  draw(canvas.getContext('2d'), w, h, ratio, model.chartSeries, levels, colours(theme));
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
  const steps = chartColumns(series, plotW / ratio);
  const y = (price) => h - ((price - range.lo) / (range.hi - range.lo)) * h;
  const x = (i) => (steps.length < 2 ? plotW : (i / (steps.length - 1)) * plotW);

  // The band: the ask forward, the bid back, over the steps that have both.
  const both = [];
  steps.forEach((p, i) => {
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

  // The last price: through each step's first, extremes and last.
  ctx.beginPath();
  let started = false;
  steps.forEach((p, i) => {
    if (p.open === null) return;
    const px = x(i);
    if (started) ctx.lineTo(px, y(p.open));
    else ctx.moveTo(px, y(p.open));
    started = true;
    if (p.low !== p.high) {
      const [first, second] = p.close >= p.open ? [p.low, p.high] : [p.high, p.low];
      ctx.lineTo(px, y(first));
      ctx.lineTo(px, y(second));
    }
    if (p.close !== p.open) ctx.lineTo(px, y(p.close));
  });
  ctx.strokeStyle = c.last;
  ctx.lineWidth = 1.5 * ratio;
  ctx.stroke();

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
    drawLabel(ctx, (l.kind === 'avg' ? 'AVG ' : '') + l.price.toFixed(2), plotW + 3 * ratio, ly, colour, ratio);
  }
  ctx.setLineDash([]);
  const last = series.length ? series[series.length - 1].last : null;
  if (last !== null) drawLabel(ctx, last.toFixed(2), plotW + 3 * ratio, Math.min(h - 6 * ratio, Math.max(6 * ratio, y(last))), c.last, ratio);
}
