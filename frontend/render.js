// Drawing, coalesced: state updates can arrive hundreds per second, so each one only changes
// the model and asks for a redraw; the redraw runs once per animation frame and draws the
// latest snapshot.
import { barSymbol } from './dom.js';
import { renderLocateHistory } from './locates.js';
import { model } from './model.js';
import { borrowFromInstruments, renderQuoteLine } from './orderbar.js';
import { renderAccountDesc, renderAccountSelect } from './views/accounts.js';
import { renderMetrics } from './views/metrics.js';
import { renderOrders } from './views/orders.js';
import { renderPositions } from './views/positions.js';

export function scheduleRender() {
  if (model.renderScheduled) return;
  model.renderScheduled = true;
  model.rafHandle = requestAnimationFrame(flushRender);
  // Animation frames stop in a hidden window; the timer keeps the model drawn there too.
  model.fallbackHandle = setTimeout(flushRender, 100);
}

export function cancelRender() {
  if (!model.renderScheduled) return;
  model.renderScheduled = false;
  cancelAnimationFrame(model.rafHandle);
  clearTimeout(model.fallbackHandle);
}

function flushRender() {
  if (!model.renderScheduled) return;
  cancelRender();
  render();
}

// One part that fails to draw leaves the others drawn.
function guarded(what, fn) {
  try {
    fn();
  } catch (e) {
    console.error('[page] drawing ' + what + ' failed:', e);
  }
}

function render() {
  const st = model.latestState;
  guarded('orders', renderOrders);
  if (model.locateHistoryDirty) guarded('locates', renderLocateHistory);
  if (!st) return;
  guarded('metrics', () => renderMetrics(st.metrics));
  guarded('positions', () => renderPositions(st.positions));
  guarded('account', () => {
    renderAccountDesc(st.current_account);
    renderAccountSelect(st.accounts, st.current_account);
  });
  guarded('quote', () => {
    const sym = barSymbol();
    if (sym && model.currentPrices.has(sym)) renderQuoteLine();
  });
  guarded('borrow', () => {
    if (Array.isArray(st.instruments)) borrowFromInstruments(st.instruments);
  });
}
