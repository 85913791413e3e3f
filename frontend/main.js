// brisklot trading window: wires the page's parts to the elements and to the host's events,
// then starts: hotkeys, saved theme, splash, and the host's current state. The page reaches
// the host only through window.host (bridge.js), in place before this module runs.
import { invoke, listen } from './bridge.js';
import { applyConnectedLook, loadDestinations, loadStartupWarnings, onBrokerNotice, onConnectionStatus, onJournalWarning, wireConnection } from './connection.js';
import { $ } from './dom.js';
import { loadHotkeys, wireHotkeys } from './hotkeys.js';
import { loadPnl, onPnlUpdate } from './hostpnl.js';
import { setDestinations, wireLocates } from './locates.js';
import { loadLatency, onOrderLatency } from './latency.js';
import { loadRisk, onRiskStatus } from './limits.js';
import { logMessage } from './messages.js';
import { model } from './model.js';
import { onBorrowStatus, onQuoteFeedStatus, wireOrderBar } from './orderbar.js';
import { wireResize } from './resize.js';
import { wireReview } from './review.js';
import { wireSettings } from './settings.js';
import { showSplash } from './splash.js';
import { loadTheme } from './themes.js';
import { absorbOrderHistory, absorbState, onLocateUpdate, onOrderHistory, onStateUpdate } from './updates.js';
import { wireOrders } from './views/orders.js';
import { loadPositionClosing, onPositionClosing, wirePositions } from './views/positions.js';
import { onTradePrints, wireMarket } from './views/tape.js';

function wire() {
  wireConnection();
  wirePositions();
  wireOrders();
  wireResize();
  wireOrderBar();
  wireLocates();
  wireSettings();
  wireHotkeys();
  wireReview();
  wireMarket();
}

// A page loaded while connected: every order the session has seen, not only the latest list.
function loadOrderHistory() {
  invoke('get_order_history')
    .then(absorbOrderHistory)
    .catch((e) => console.error('[page] get_order_history failed:', e));
}

async function start() {
  wire();
  const listens = [
    listen('connection-status', onConnectionStatus),
    listen('state-update', onStateUpdate),
    listen('hotkeys-updated', () => loadHotkeys()),
    listen('short-locate-update', onLocateUpdate),
    listen('short-locate-destinations', (ev) => setDestinations(ev && ev.payload)),
    listen('quote-feed-status', onQuoteFeedStatus),
    listen('journal-warning', onJournalWarning),
    listen('pnl-update', onPnlUpdate),
    listen('position-pnl', onPnlUpdate),
    listen('trade-prints', onTradePrints),
    listen('order-latency', onOrderLatency),
    listen('risk-status', onRiskStatus),
    listen('position-closing', onPositionClosing),
    listen('order-history', onOrderHistory),
    listen('broker-notice', onBrokerNotice),
    listen('borrow-status', onBorrowStatus),
    // The whole story of a failure the status lines told in short words.
    listen('message-log', (ev) => logMessage(ev && ev.payload && ev.payload.text)),
  ];
  for (const p of listens) p.catch((e) => console.error('[page] listen failed:', e));
  loadStartupWarnings();
  loadRisk();
  loadLatency();
  invoke('get_version')
    .then((v) => {
      $('version-badge').textContent = 'v' + v;
    })
    .catch((e) => console.error('[page] get_version failed:', e));

  await loadHotkeys();
  await loadTheme();
  showSplash();
  try {
    const snap = await invoke('get_state');
    if (snap && snap.connected === true && snap.state && typeof snap.state === 'object') {
      applyConnectedLook(true);
      // A live update that already arrived is newer than this snapshot.
      if (model.stateUpdatesSeen === 0) absorbState(snap.state);
      loadOrderHistory();
      loadPnl();
      loadPositionClosing();
      loadDestinations();
    }
  } catch (e) {
    console.error('[page] get_state failed:', e);
  }
}

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
else start();
