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

// No metrics: every value "--" and uncoloured.
export function renderMetrics(m) {
  for (const [id, field, signed] of METRIC_CELLS) {
    const cell = $(id);
    if (!m || typeof m !== 'object') {
      cell.textContent = '--';
      cell.className = 'metric-value';
      continue;
    }
    const v = signed ? (num(m[field]) === null ? 0 : m[field]) : m[field];
    cell.textContent = fmt(v);
    cell.className = 'metric-value' + (signed ? (v >= 0 ? ' positive' : ' negative') : '');
  }
}
