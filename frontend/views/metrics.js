// The money-figures bar: five values from the account metrics, the two P&L figures coloured
// by sign.
import { $ } from '../dom.js';
import { fmt, num } from '../prices.js';

const METRIC_CELLS = [
  ['m-equity', 'equity', false],
  ['m-bp', 'stockBuyingPower', false],
  ['m-openpl', 'openPl', true],
  ['m-dayrpl', 'dayClosedPl', true],
  ['m-margin', 'initialMargin', false],
];

// No metrics: every value "--" and uncoloured; a P&L figure the metrics lack is unknown, "—". A cell is written only when its text or colour
// changes: updates arrive with every quote, mostly with the same figures.
export function renderMetrics(m) {
  for (const [id, field, signed] of METRIC_CELLS) {
    let text = '--';
    let cls = 'metric-value';
    if (m && typeof m === 'object') {
      const v = m[field];
      text = fmt(v);
      // An unknown P&L is no zero: "—", uncoloured.
      if (signed && num(v) === null) text = '\u2014';
      else if (signed) cls += v >= 0 ? ' positive' : ' negative';
    }
    const cell = $(id);
    if (cell.textContent !== text) cell.textContent = text;
    if (cell.className !== cls) cell.className = cls;
  }
}
