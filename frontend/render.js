// Drawing, coalesced: state updates can arrive hundreds per second, so each one only changes
// the model and asks for a redraw; the redraw runs once per animation frame and draws the
// latest snapshot, each part only where it changed.
import { barSymbol, settleObStatus } from './dom.js';
import { renderLocateHistory } from './locates.js';
import { model } from './model.js';
import { renderQuoteLine } from './orderbar.js';
import { settleOrders } from './pnl.js';
import { accountIdOf, renderAccountDesc, renderAccountSelect } from './views/accounts.js';
import { renderChart } from './views/chart.js';
import { renderMetrics } from './views/metrics.js';
import { renderOrders } from './views/orders.js';
import { renderPositions } from './views/positions.js';
import { renderTape } from './views/tape.js';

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

// A change of a long orders table costs the browser a relayout and repaint of every row (a new
// order on top shifts them all), far more than a frame. Drawn at every change, a burst of orders
// would then get one such frame per event and fall behind without end. So a long table is
// redrawn at most once per ORDERS_GAP_MS after the frame that last drew it has ended, or once per
// the time that frame took when that is longer (at most ORDERS_MAX_GAP_MS); the events have the
// time between. A short table is redrawn at every change.
const LONG_TABLE_ROWS = 100;
const ORDERS_GAP_MS = 100;
const ORDERS_MAX_GAP_MS = 250;

function drawOrders() {
  if (model.pendingOrders.size && settleOrders(model.sessionOrders, model.pendingOrders) > 0) model.ordersVersion++;
  if (model.ordersDrawn === model.ordersVersion) return;
  const now = performance.now();
  if (model.ordersFrameEnd !== null) {
    const took = model.ordersFrameEnd - model.ordersDrawnAt;
    const long = model.orderRows.size >= LONG_TABLE_ROWS || model.sessionOrders.size >= LONG_TABLE_ROWS;
    const due = long ? model.ordersFrameEnd + Math.min(ORDERS_MAX_GAP_MS, Math.max(ORDERS_GAP_MS, took)) : 0;
    if (now < due) {
      if (model.ordersTimer === null) {
        model.ordersTimer = setTimeout(() => {
          model.ordersTimer = null;
          scheduleRender();
        }, due - now);
      }
      return;
    }
  } else if (model.ordersDrawnAt !== null) {
    return; // that frame is still being drawn; its end asks for the next redraw
  }
  model.ordersDrawnAt = now;
  model.ordersFrameEnd = null;
  // A task queued now runs once the browser has laid out and painted this frame.
  setTimeout(() => {
    model.ordersFrameEnd = performance.now();
    if (model.ordersDrawn !== model.ordersVersion) scheduleRender();
  }, 0);
  renderOrders();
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
  guarded('orders', drawOrders);
  if (model.locateHistoryDirty) guarded('locates', renderLocateHistory);
  guarded('tape', renderTape);
  guarded('chart', renderChart);
  if (!st) return;
  guarded('metrics', () => renderMetrics(st.metrics));
  guarded('positions', () => renderPositions(st.positions, accountIdOf(st.current_account)));
  guarded('account', () => {
    renderAccountDesc(st.current_account);
    renderAccountSelect(st.accounts, st.current_account);
  });
  guarded('quote', () => {
    const sym = barSymbol();
    if (sym && model.currentPrices.has(sym)) renderQuoteLine();
  });
  // A status whose condition ended with this state (a quote live again) goes.
  guarded('order-bar status', settleObStatus);
}
