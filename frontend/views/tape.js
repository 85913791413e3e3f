// Time & sales of the order bar's symbol: the host's trade-prints batches join the tape in the
// model at once; the drawing, once per frame, puts only the new prints on top and drops the
// rows past the cap, so a burst costs the rows it adds, not a rebuilt table.
import { invoke } from '../bridge.js';
import { timeOfDay } from '../clock.js';
import { $, barSymbol, td } from '../dom.js';
import { mergePrints, TAPE_ROWS } from '../market.js';
import { model } from '../model.js';
import { fmt } from '../prices.js';
import { scheduleRender } from '../render.js';

// A new symbol in the order bar starts the tape and the chart afresh.
export function followBarSymbol() {
  const sym = barSymbol();
  if (sym === model.marketSymbol) return;
  model.marketSymbol = sym;
  model.tapePrints = [];
  model.tapeFresh = TAPE_ROWS + 1; // redraw every row
  model.tapeVersion++;
  model.chartSeries = [];
  model.chartVersion++;
  // The host sends the prints of this one symbol only.
  invoke('watch_prints', { symbol: sym }).catch(() => {});
}

// What the market view shows changes with the bar's symbol, the theme and the pane's size, none
// of which is an event of the host: each asks for a redraw.
export function wireMarket() {
  $('ob-symbol').addEventListener('input', scheduleRender);
  new MutationObserver(scheduleRender).observe(document.documentElement, { attributes: true, attributeFilter: ['data-theme'] });
}

export function onTradePrints(ev) {
  const p = ev && ev.payload;
  if (!p || typeof p !== 'object' || typeof p.symbol !== 'string' || !Array.isArray(p.prints)) return;
  followBarSymbol();
  if (!model.marketSymbol || p.symbol.toUpperCase() !== model.marketSymbol) return;
  const { tape, added } = mergePrints(model.tapePrints, p.prints);
  if (added === 0) return;
  model.tapePrints = tape;
  model.tapeFresh += added;
  model.tapeVersion++;
  scheduleRender();
}

function printRow(print) {
  const tr = document.createElement('tr');
  tr.className = 'print-' + print.side;
  td(tr, print.time === null ? '--' : timeOfDay(new Date(print.time)), 'time');
  td(tr, fmt(print.price), 'num');
  td(tr, print.size === null ? '' : String(print.size), 'num');
  return tr;
}

export function renderTape() {
  followBarSymbol();
  if (model.tapeDrawn === model.tapeVersion) return;
  const body = $('tape-table').tBodies[0];
  const prints = model.tapePrints;
  const fresh = Math.min(model.tapeFresh, prints.length);
  if (model.tapeFresh > TAPE_ROWS || model.tapeDrawn === -1) {
    body.replaceChildren(...prints.map(printRow));
  } else if (fresh > 0) {
    const rows = document.createDocumentFragment();
    for (let i = 0; i < fresh; i++) rows.appendChild(printRow(prints[i]));
    body.insertBefore(rows, body.firstChild);
    while (body.rows.length > prints.length) body.deleteRow(-1);
  }
  model.tapeFresh = 0;
  model.tapeDrawn = model.tapeVersion;
  $('tape-empty').classList.toggle('hidden', prints.length > 0);
  // The same text written again would still replace the node at every frame.
  const title = $('market-symbol');
  if (title.textContent !== model.marketSymbol) title.textContent = model.marketSymbol;
}
