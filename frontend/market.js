// The market view's arithmetic, without DOM: prints from the host's trade-prints batches joined
// into the tape (newest first, capped), the chart's series kept to a bound, and the price range
// a chart shows. Node loads this module for its tests.
import { num } from './prices.js';

export const TAPE_ROWS = 200;
export const CHART_POINTS = 2000;

const SIDES = new Set(['ask', 'bid', 'between']);

// One print as the tape keeps it, or null when it is not one: a positive finite price, a size
// that is a number or absent, a time in epoch milliseconds, and a side the host names (anything
// else is unknown, drawn neutral).
export function cleanPrint(p) {
  if (!p || typeof p !== 'object') return null;
  const price = num(p.price);
  if (price === null || !(price > 0)) return null;
  const size = num(p.size);
  const time = num(p.time);
  return {
    time: time === null ? null : time,
    price,
    size: size === null || size < 0 ? null : size,
    side: SIDES.has(p.side) ? p.side : 'unknown',
  };
}

// Joins a batch (oldest first, as the host sends it) onto the tape (newest first): the result
// is newest first and holds at most `cap` prints. Unreadable prints are skipped. Gives the new
// tape and how many of the batch's prints are on it.
export function mergePrints(tape, batch, cap = TAPE_ROWS) {
  const fresh = [];
  if (Array.isArray(batch)) {
    for (const p of batch) {
      const c = cleanPrint(p);
      if (c) fresh.push(c);
    }
  }
  fresh.reverse();
  const joined = fresh.length >= cap ? fresh.slice(0, cap) : fresh.concat(tape.slice(0, cap - fresh.length));
  return { tape: joined, added: Math.min(fresh.length, cap) };
}

// Appends a chart point {bid, ask, last} when it differs from the latest one; the series keeps
// the newest `cap` points. Gives whether the series changed.
export function addChartPoint(series, point, cap = CHART_POINTS) {
  const prev = series.length ? series[series.length - 1] : null;
  if (prev && prev.bid === point.bid && prev.ask === point.ask && prev.last === point.last) return false;
  if (point.bid === null && point.ask === null && point.last === null) return false;
  series.push(point);
  if (series.length > cap) series.splice(0, series.length - cap);
  return true;
}

// The series as the chart draws it, at most `columns` steps wide (one per pixel column): each
// step spans its points, with the lowest bid, the highest ask and the first, lowest, highest and
// last of the last prices. A long series then costs a frame no more vertices than the chart has
// pixels, and every extreme stays in view. A series no wider than `columns` keeps a step per
// point.
export function chartColumns(series, columns) {
  const n = series.length;
  const steps = Math.max(1, Math.min(n, Math.floor(columns)));
  const out = [];
  if (n === 0) return out;
  for (let c = 0; c < steps; c++) {
    const step = { bid: null, ask: null, open: null, low: null, high: null, close: null };
    const to = Math.floor(((c + 1) * n) / steps);
    for (let i = Math.floor((c * n) / steps); i < to; i++) {
      const p = series[i];
      if (p.bid !== null && (step.bid === null || p.bid < step.bid)) step.bid = p.bid;
      if (p.ask !== null && (step.ask === null || p.ask > step.ask)) step.ask = p.ask;
      if (p.last === null) continue;
      if (step.open === null) step.open = p.last;
      if (step.low === null || p.last < step.low) step.low = p.last;
      if (step.high === null || p.last > step.high) step.high = p.last;
      step.close = p.last;
    }
    out.push(step);
  }
  return out;
}

// The price range that holds every point of the series and every level, with a margin so that
// nothing sits on the edge; null when there is nothing to show.
export function priceRange(series, levels) {
  let lo = Infinity;
  let hi = -Infinity;
  const take = (v) => {
    if (typeof v === 'number' && Number.isFinite(v) && v > 0) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
  };
  for (const p of series) {
    take(p.bid);
    take(p.ask);
    take(p.last);
  }
  for (const v of levels) take(v);
  if (lo === Infinity) return null;
  const pad = Math.max((hi - lo) * 0.08, hi * 0.0005, 0.01);
  return { lo: lo - pad, hi: hi + pad };
}
