// brisklot trading window: all page behaviour. The page reaches the host only through
// window.host (invoke: command → Promise of the JSON result; listen: event → handler), which
// the shell injects before this script runs. State updates can arrive in bursts of hundreds
// per second, so every update is merged into the page's model at once while drawing is
// coalesced to one redraw per animation frame from the latest snapshot.
'use strict';

(function () {
  // ---------------------------------------------------------------- constants

  const FINAL_STATUSES = new Set(['FILLED', 'COMPLETED', 'CANCELLED', 'CANCELED', 'REJECTED', 'EXPIRED']);
  const SETTLED_LOCATE_STATUSES = new Set(['ACCEPTED', 'DECLINED', 'EXPIRED', 'FAILED']);
  const SEP = ' \u00b7 ';
  const LOOKUP_DELAY_MS = 350;
  const STAMP_DELAY_MS = 1000;
  const SPLASH_GUARD_MS = 50;
  const SPLASH_TIMEOUT_MS = 4000;
  const SPLASH_FADE_OUT_MS = 300;
  const MIN_SHARE = 0.15;
  const CLOSE_BUTTON_OFFSET = 0.05;

  const ACTION_LABELS = {
    limit_buy: 'Limit Buy',
    limit_sell: 'Limit Sell',
    market_buy: 'Market Buy',
    market_sell: 'Market Sell',
    close_position: 'Close Position',
    close_half: 'Close Half',
    fill_half_bp: '50% Buying Power',
    fill_full_bp: '100% Buying Power',
  };

  const APP_KEYS = [
    ['Esc', 'Config'],
    ['c', 'Connect'],
    ['d', 'Disconnect'],
    ['b', 'Buy mode'],
    ['s', 'Sell mode'],
    ['l', 'Locate pane'],
    ['r', 'Refresh'],
    ['t', 'Cycle theme'],
    ['?', 'This screen'],
  ];

  const THEMES = [
    ['default', 'Default'],
    ['terminal', 'Terminal Green'],
    ['cyberpunk', 'Neon Cyberpunk'],
    ['blood', 'Blood Red'],
    ['metal', 'Metal'],
  ];

  const BARE_MODIFIERS = new Set(['Control', 'Alt', 'Shift', 'Meta']);

  // ---------------------------------------------------------------- page state

  let connected = false;
  let configModalOpen = false;
  let currentBrokerLabel = 'Disconnected';
  let splashOpen = false;
  const hotkeyMap = new Map();
  let updatePending = false;
  let updateTimer = null;
  const sessionOrders = new Map();
  const currentPrices = new Map();
  // Symbols whose quotes the host says are delayed (quote-feed-status).
  const delayedQuotes = new Set();
  let currentMetrics = null;
  let cachedPositions = new Map();
  let currentThemeIndex = 0;

  let locatePaneOpen = false;
  let activeLocate = null;
  let locateHistory = [];
  let locateCountdownTimer = null;
  let shortLocateDestinations = [];
  // Ids the page accepted, declined or saw expire: a state snapshot never re-activates them.
  const settledLocates = new Set();

  let activeSide = 'BUY';
  let lookupTimer = null;
  let lookupSeq = 0;

  let splashShownAt = 0;
  let splashTimer = null;
  let splashFadeTimer = null;
  let configOpenSeq = 0;

  // Redraw coalescing.
  let latestState = null;
  let stateUpdatesSeen = 0;
  let renderScheduled = false;
  let rafHandle = 0;
  let fallbackHandle = 0;
  let locateHistoryDirty = false;
  let positionsSignature = null;
  let ordersSignature = null;

  // ---------------------------------------------------------------- helpers

  const $ = (id) => document.getElementById(id);

  function invoke(cmd, args) {
    const h = window.host;
    if (!h || typeof h.invoke !== 'function') return Promise.reject('Host bridge unavailable');
    try {
      return Promise.resolve(h.invoke(cmd, args || {}));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function listen(event, handler) {
    const h = window.host;
    if (!h || typeof h.listen !== 'function') return Promise.reject('Host bridge unavailable');
    const safe = (ev) => {
      try {
        handler(ev);
      } catch (e) {
        console.error('[page] handler for ' + event + ' failed:', e);
      }
    };
    try {
      return Promise.resolve(h.listen(event, safe));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errText(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    try {
      return JSON.stringify(e);
    } catch (_) {
      return String(e);
    }
  }

  function num(v) {
    return typeof v === 'number' && Number.isFinite(v) ? v : null;
  }

  function fmt(v) {
    const n = num(v);
    return n === null ? '--' : n.toFixed(2);
  }

  function td(row, text, cls) {
    const cell = document.createElement('td');
    cell.textContent = text === null || text === undefined ? '' : String(text);
    if (cls) cell.className = cls;
    row.appendChild(cell);
    return cell;
  }

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function brokerLabel(type) {
    if (type === 'dxtrade') return 'dxTrade';
    if (type === 'ibkr') return 'IBKR';
    return String(type);
  }

  function pad2(n) {
    return n < 10 ? '0' + n : String(n);
  }

  function timeOfDay(d) {
    return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
  }

  function parseTime(text) {
    if (typeof text !== 'string' || text === '') return null;
    const ms = Date.parse(text);
    return Number.isNaN(ms) ? null : ms;
  }

  function timeText(text) {
    const ms = parseTime(text);
    return ms === null ? '--' : timeOfDay(new Date(ms));
  }

  function grouped(n) {
    return (num(n) === null ? 0 : n).toLocaleString();
  }

  function setStatus(text) {
    const s = $('status-text');
    s.textContent = text;
    s.title = text;
  }

  function setObStatus(text, kind) {
    const s = $('ob-status');
    s.textContent = text;
    s.title = text;
    s.className = kind || '';
  }

  function setLocStatus(text, kind) {
    const s = $('loc-status');
    s.textContent = text;
    s.className = kind || '';
  }

  function barSymbol() {
    return $('ob-symbol').value.trim().toUpperCase();
  }

  function isTextTarget(node) {
    if (!node || node === document.body) return false;
    if (node.isContentEditable) return true;
    const tag = node.tagName;
    if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
    if (tag !== 'INPUT') return false;
    const nonText = ['checkbox', 'radio', 'button', 'submit', 'reset', 'range', 'color', 'file', 'image'];
    return nonText.indexOf((node.type || '').toLowerCase()) < 0;
  }

  // ---------------------------------------------------------------- connection

  function setBrokerField(type) {
    $('cfg-broker').value = type === 'ibkr' ? 'ibkr' : 'dxtrade';
    showBrokerGroup();
  }

  async function doConnect() {
    const btn = $('connect-btn');
    btn.disabled = true;
    let type = 'dxtrade';
    try {
      const cfg = await invoke('get_config');
      if (cfg && typeof cfg.broker_type === 'string' && cfg.broker_type) type = cfg.broker_type;
    } catch (e) {
      console.error('[page] get_config failed:', e);
    }
    setBrokerField(type);
    currentBrokerLabel = brokerLabel(type);
    setStatus('Connecting to ' + currentBrokerLabel + '\u2026');
    try {
      await invoke('connect');
    } catch (e) {
      setStatus('Error: ' + errText(e));
      btn.disabled = false;
      return;
    }
    loadDestinations();
  }

  function loadDestinations() {
    invoke('get_short_locate_destinations')
      .then((list) => {
        if (Array.isArray(list) && list.length) setDestinations(list);
      })
      .catch(() => {});
  }

  async function doDisconnect() {
    const btn = $('connect-btn');
    btn.disabled = true;
    sessionOrders.clear();
    try {
      await invoke('disconnect');
    } catch (e) {
      setStatus('Error: ' + errText(e));
    }
    btn.disabled = false;
  }

  async function doRefresh() {
    setStatus('Refreshing\u2026');
    try {
      await invoke('refresh');
      setStatus('Refreshed');
    } catch (e) {
      setStatus('Refresh error: ' + errText(e));
    }
  }

  function applyConnectedLook(on) {
    connected = on;
    $('status-dot').className = on ? 'connected' : 'disconnected';
    setStatus(on ? currentBrokerLabel : 'Disconnected');
    const btn = $('connect-btn');
    btn.textContent = on ? 'Disconnect' : 'Connect';
    btn.classList.toggle('connected', on);
    btn.disabled = false;
    $('order-bar').classList.toggle('hidden', !on);
    $('account-select').classList.toggle('hidden', !on);
  }

  function onConnectionStatus(ev) {
    const p = ev && ev.payload;
    if (!p || typeof p !== 'object') return;
    applyConnectedLook(p.connected === true);
    if (!connected) clearDisconnected();
    // A new session has no quote requests yet: ask again for the symbol on the bar.
    else if (barSymbol()) invoke('subscribe_quotes', { symbols: [barSymbol()] }).catch(() => {});
  }

  function clearDisconnected() {
    cancelRender();
    delayedQuotes.clear();
    renderQuoteLine();
    latestState = null;
    sessionOrders.clear();
    setObStatus('');
    const sel = $('account-select');
    sel.replaceChildren();
    sel.dataset.ids = '';
    $('account-desc').textContent = '';
    renderMetrics(null);
    positionsSignature = null;
    ordersSignature = null;
    $('positions-table').tBodies[0].replaceChildren();
    $('orders-table').tBodies[0].replaceChildren();
    $('pos-count').textContent = '0';
    $('ord-count').textContent = '0';
    $('positions-empty').classList.remove('hidden');
    $('orders-empty').classList.remove('hidden');
    clearLocates();
    if (updateTimer !== null) clearTimeout(updateTimer);
    updateTimer = null;
    updatePending = false;
    $('last-update').textContent = '--';
  }

  // ---------------------------------------------------------------- state updates

  function onStateUpdate(ev) {
    const p = ev && ev.payload;
    const st = p && p.state;
    if (!st || typeof st !== 'object') return;
    stateUpdatesSeen++;
    absorbState(st);
    scheduleStamp();
  }

  // Merges one snapshot into the page model; drawing happens later, once per frame.
  function absorbState(st) {
    if (st.metrics && typeof st.metrics === 'object') currentMetrics = st.metrics;
    if (Array.isArray(st.positions)) {
      const m = new Map();
      for (const pos of st.positions) {
        if (pos && typeof pos.symbol === 'string' && pos.symbol !== '') m.set(pos.symbol, num(pos.quantity) || 0);
      }
      cachedPositions = m;
    }
    mergeOrders(st.orders);
    if (st.prices && typeof st.prices === 'object') {
      for (const sym of Object.keys(st.prices)) {
        const q = st.prices[sym];
        if (q && typeof q === 'object') currentPrices.set(sym, q);
      }
    }
    if (Array.isArray(st.short_locate_requests)) {
      for (const req of st.short_locate_requests) mergeLocate(req, false);
    }
    latestState = st;
    scheduleRender();
  }

  function scheduleStamp() {
    if (updatePending) return;
    updatePending = true;
    updateTimer = setTimeout(() => {
      updatePending = false;
      updateTimer = null;
      $('last-update').textContent = 'Updated: ' + timeOfDay(new Date());
    }, STAMP_DELAY_MS);
  }

  function scheduleRender() {
    if (renderScheduled) return;
    renderScheduled = true;
    rafHandle = requestAnimationFrame(flushRender);
    // Animation frames stop in a hidden window; the timer keeps the model drawn there too.
    fallbackHandle = setTimeout(flushRender, 100);
  }

  function cancelRender() {
    if (!renderScheduled) return;
    renderScheduled = false;
    cancelAnimationFrame(rafHandle);
    clearTimeout(fallbackHandle);
  }

  function flushRender() {
    if (!renderScheduled) return;
    cancelRender();
    render();
  }

  function guarded(what, fn) {
    try {
      fn();
    } catch (e) {
      console.error('[page] drawing ' + what + ' failed:', e);
    }
  }

  function render() {
    const st = latestState;
    guarded('orders', renderOrders);
    if (locateHistoryDirty) guarded('locates', renderLocateHistory);
    if (!st) return;
    guarded('metrics', () => renderMetrics(st.metrics));
    guarded('positions', () => renderPositions(st.positions));
    guarded('account', () => {
      renderAccountDesc(st.current_account);
      renderAccountSelect(st.accounts, st.current_account);
    });
    guarded('quote', () => {
      const sym = barSymbol();
      if (sym && currentPrices.has(sym)) renderQuoteLine();
    });
    guarded('borrow', () => {
      if (Array.isArray(st.instruments)) borrowFromInstruments(st.instruments);
    });
  }

  // ---------------------------------------------------------------- metrics

  const METRIC_CELLS = [
    ['m-equity', 'equity', false],
    ['m-bp', 'stockBuyingPower', false],
    ['m-openpl', 'openPl', true],
    ['m-dayrpl', 'dayClosedPl', true],
    ['m-margin', 'initialMargin', false],
  ];

  function renderMetrics(m) {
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

  // ---------------------------------------------------------------- positions

  function positionSymbol(pos) {
    if (typeof pos.symbol === 'string' && pos.symbol !== '') return pos.symbol;
    const key = pos.positionKey;
    if (key && typeof key.positionCode === 'string' && key.positionCode !== '') return key.positionCode;
    return '?';
  }

  function renderPositions(list) {
    const positions = Array.isArray(list) ? list.filter((p) => p && typeof p === 'object') : [];
    const rows = positions.map((p) => [positionSymbol(p), num(p.quantity) || 0, fmt(p.cost), fmt(p.costBasis)]);
    const sig = JSON.stringify(rows);
    if (sig === positionsSignature) return;
    positionsSignature = sig;
    $('pos-count').textContent = String(rows.length);
    $('positions-empty').classList.toggle('hidden', rows.length > 0);
    const out = [];
    for (const [sym, qty, cost, basis] of rows) {
      const tr = document.createElement('tr');
      td(tr, sym, 'sym');
      td(tr, qty.toFixed(1), 'num ' + (qty >= 0 ? 'positive' : 'negative'));
      td(tr, cost, 'num');
      td(tr, basis, 'num');
      const action = td(tr, '', 'action');
      if (qty !== 0) {
        const b = el('button', 'btn-close', 'Close');
        b.type = 'button';
        b.dataset.symbol = sym;
        action.appendChild(b);
      }
      out.push(tr);
    }
    $('positions-table').tBodies[0].replaceChildren(...out);
  }

  async function closeFromButton(symbol) {
    const q = cachedPositions.get(symbol.toUpperCase());
    const side = q !== undefined && q > 0 ? 'SELL' : 'BUY';
    const price = limitPrice(symbol.toUpperCase(), side, CLOSE_BUTTON_OFFSET);
    try {
      await invoke('close_symbol_position', { symbol, fraction: 1.0, price });
      setObStatus('Closed ' + symbol, 'ok');
    } catch (e) {
      setObStatus('Close error: ' + errText(e), 'error');
    }
  }

  // ---------------------------------------------------------------- orders

  function orderKey(o) {
    let k = o.orderChainId;
    if (k === null || k === undefined || k === '') k = o.orderId;
    if (k === null || k === undefined || k === '') return null;
    return String(k);
  }

  function mergeOrders(list) {
    if (!Array.isArray(list)) return;
    const now = Date.now();
    for (const o of list) {
      if (!o || typeof o !== 'object') continue;
      const key = orderKey(o);
      if (key === null) continue;
      const old = sessionOrders.get(key);
      // The payload is this page's own freshly parsed copy: tag it instead of copying it.
      o._addedAt = old ? old._addedAt : now;
      sessionOrders.set(key, o);
    }
  }

  function isFinalOrder(o) {
    return FINAL_STATUSES.has(o.status) || o.finalStatus === true;
  }

  function orderTimeText(o) {
    if (typeof o.transactionTime === 'string' && o.transactionTime) return o.transactionTime;
    if (typeof o.issueTime === 'string' && o.issueTime) return o.issueTime;
    return '';
  }

  function firstLegEffect(o) {
    const leg = Array.isArray(o.legs) ? o.legs[0] : null;
    return leg && typeof leg === 'object' ? leg.positionEffect : undefined;
  }

  // Session history newest first, with the FIFO P&L of every closing order that matched lots.
  // One walk in time order: a closing order consumes only lots opened before it, so closing a
  // position opened before the session never borrows a lot opened after it.
  function orderHistory() {
    const entries = [];
    for (const [key, o] of sessionOrders) entries.push({ key, o, t: orderTimeText(o) });
    // A stable sort: orders of the same second keep the order in which they were first seen,
    // and the later-seen one is the newer.
    const oldestFirst = entries.sort((a, b) => (a.t < b.t ? -1 : a.t > b.t ? 1 : 0));
    const hist = oldestFirst.slice().reverse();
    const eligible = (o) => num(o.averagePrice) !== null && (num(o.filledQuantity) || 0) !== 0 && isFinalOrder(o);

    const lots = new Map();
    const pnl = new Map();
    for (const { key, o } of oldestFirst) {
      const effect = firstLegEffect(o);
      if (effect === 'OPENING') {
        if (typeof o.instrument !== 'string' || o.instrument === '' || !eligible(o)) continue;
        if (!lots.has(o.instrument)) lots.set(o.instrument, []);
        lots.get(o.instrument).push({ price: o.averagePrice, remaining: Math.abs(o.filledQuantity) });
        continue;
      }
      if (effect !== 'CLOSING' || !eligible(o)) continue;
      const queue = lots.get(o.instrument);
      if (!queue || queue.length === 0) continue;
      let toFill = Math.abs(o.filledQuantity);
      let total = 0;
      while (toFill > 0 && queue.length) {
        const lot = queue[0];
        const matched = Math.min(toFill, lot.remaining);
        total += o.side === 'BUY' ? (lot.price - o.averagePrice) * matched : (o.averagePrice - lot.price) * matched;
        lot.remaining -= matched;
        toFill -= matched;
        if (lot.remaining <= 0.0001) queue.shift();
      }
      pnl.set(key, total);
    }
    return { hist, pnl };
  }

  function renderOrders() {
    const { hist, pnl } = orderHistory();
    const rows = hist.map(({ key, o }) => {
      const p = pnl.has(key) ? pnl.get(key) : null;
      const chain = o.orderChainId;
      const cancelId = !isFinalOrder(o) && chain !== null && chain !== undefined && chain !== '' ? String(chain) : null;
      return [
        typeof o.instrument === 'string' && o.instrument ? o.instrument : '?',
        typeof o.side === 'string' ? o.side : '',
        typeof o.type === 'string' && o.type ? o.type : '?',
        Math.abs(num(o.quantity) || 0).toFixed(1),
        fmt(o.limitPrice),
        fmt(o.averagePrice),
        p,
        typeof o.status === 'string' && o.status ? o.status : '?',
        timeText(orderTimeText(o)),
        isFinalOrder(o),
        cancelId,
      ];
    });
    const sig = JSON.stringify(rows);
    if (sig === ordersSignature) return;
    ordersSignature = sig;
    $('ord-count').textContent = String(rows.length);
    $('orders-empty').classList.toggle('hidden', rows.length > 0);
    const out = [];
    for (const [sym, side, type, qty, limit, fill, p, status, time, final, cancelId] of rows) {
      const tr = document.createElement('tr');
      if (final) tr.className = 'final';
      td(tr, sym, 'sym');
      td(tr, side, side === 'BUY' ? 'buy' : 'sell');
      td(tr, type);
      td(tr, qty, 'num');
      td(tr, limit, 'num');
      td(tr, fill, 'num');
      if (p === null) td(tr, '--', 'num');
      else td(tr, (p >= 0 ? '+' : '') + p.toFixed(2), 'num pnl ' + (p >= 0 ? 'positive' : 'negative'));
      td(tr, status, 'status');
      td(tr, time, 'time');
      const action = td(tr, '', 'action');
      if (cancelId !== null) {
        const b = el('button', 'btn-cancel', 'Cancel');
        b.type = 'button';
        b.dataset.chain = cancelId;
        action.appendChild(b);
      }
      out.push(tr);
    }
    $('orders-table').tBodies[0].replaceChildren(...out);
  }

  async function cancelFromButton(chainId) {
    try {
      await invoke('cancel_order', { orderChainId: chainId });
    } catch (e) {
      setObStatus('Cancel error: ' + errText(e), 'error');
    }
  }

  // ---------------------------------------------------------------- accounts

  function paperText(a) {
    return a.paperMoney === true ? 'Paper' : 'Live';
  }

  function renderAccountDesc(acct) {
    if (!acct || typeof acct !== 'object') return;
    const parts = [];
    if (typeof acct.accountCode === 'string' && acct.accountCode) parts.push(acct.accountCode);
    parts.push(paperText(acct));
    if (Array.isArray(acct.tradeAssetTypes) && acct.tradeAssetTypes.length) parts.push(acct.tradeAssetTypes.join('/'));
    if (typeof acct.currency === 'string' && acct.currency) parts.push(acct.currency);
    $('account-desc').textContent = parts.join(SEP);
  }

  function renderAccountSelect(accounts, current) {
    if (!Array.isArray(accounts) || accounts.length === 0) return;
    const sel = $('account-select');
    const list = accounts.filter((a) => a && typeof a === 'object');
    const ids = list.map((a) => String(a.id)).join(',');
    if (sel.dataset.ids !== ids) {
      const opts = list.map((a) => {
        const o = document.createElement('option');
        o.value = String(a.id);
        const code = typeof a.accountCode === 'string' ? a.accountCode : '';
        o.textContent = [String(a.id), code, paperText(a)].filter((s) => s !== '').join(SEP);
        return o;
      });
      sel.replaceChildren(...opts);
      sel.dataset.ids = ids;
    }
    if (current && typeof current === 'object' && String(current.id) !== sel.value) sel.value = String(current.id);
  }

  async function onAccountChange() {
    const id = $('account-select').value;
    if (!id) return;
    sessionOrders.clear();
    scheduleRender();
    setStatus('Switching\u2026');
    try {
      await invoke('switch_account', { accountId: id });
    } catch (e) {
      setStatus('Switch failed: ' + errText(e));
    }
  }

  // ---------------------------------------------------------------- drag handle

  function setupResize() {
    const handle = $('resize-handle');
    const main = $('main-area');
    const pos = $('positions-section');
    const ord = $('orders-section');
    let drag = null;
    handle.addEventListener('pointerdown', (e) => {
      if (e.button !== 0) return;
      const total = main.clientHeight - handle.offsetHeight;
      if (total <= 0) return;
      drag = {
        y: e.clientY,
        total,
        posShare: pos.getBoundingClientRect().height / total,
        ordShare: ord.getBoundingClientRect().height / total,
      };
      handle.setPointerCapture(e.pointerId);
      handle.classList.add('dragging');
      document.body.classList.add('resizing');
      e.preventDefault();
    });
    handle.addEventListener('pointermove', (e) => {
      if (!drag) return;
      let share = drag.posShare + (e.clientY - drag.y) / drag.total;
      if (share < MIN_SHARE) share = MIN_SHARE;
      if (share > 1 - MIN_SHARE) share = 1 - MIN_SHARE;
      pos.style.flex = share + ' 1 0px';
      ord.style.flex = 1 - share + ' 1 0px';
    });
    const end = () => {
      if (!drag) return;
      drag = null;
      handle.classList.remove('dragging');
      document.body.classList.remove('resizing');
    };
    handle.addEventListener('pointerup', end);
    handle.addEventListener('pointercancel', end);
    handle.addEventListener('lostpointercapture', end);
  }

  // ---------------------------------------------------------------- quotes and prices

  // Limit price off the cached quote; null when there is no quote or no base price.
  function limitPrice(symbol, side, offset) {
    const q = currentPrices.get(symbol);
    if (!q) return null;
    const off = num(offset) || 0;
    const first = side === 'BUY' ? num(q.bid) : num(q.ask);
    const base = first !== null && first !== 0 ? first : num(q.last);
    if (base === null) return null;
    const value = side === 'BUY' ? base + off : base - off;
    return Math.round(value * 100) / 100;
  }

  function askOrLast(q) {
    const a = num(q.ask);
    return a !== null && a !== 0 ? a : num(q.last);
  }

  function bidOrLast(q) {
    const b = num(q.bid);
    return b !== null && b !== 0 ? b : num(q.last);
  }

  function renderQuoteLine() {
    const line = $('ob-quote');
    const sym = barSymbol();
    const q = sym ? currentPrices.get(sym) : null;
    const bid = q ? num(q.bid) : null;
    const ask = q ? num(q.ask) : null;
    const last = q ? num(q.last) : null;
    if (!q || (bid === null && ask === null && last === null)) {
      line.replaceChildren();
      return;
    }
    const parts = [el('span', 'bid', fmt(bid))];
    if (bid !== null && ask !== null) parts.push(el('span', 'sep', '/'));
    parts.push(el('span', 'ask', fmt(ask)));
    if (last !== null) parts.push(el('span', 'last', 'Last: ' + last.toFixed(2)));
    if (delayedQuotes.has(sym)) parts.push(el('span', 'delayed', 'delayed'));
    line.replaceChildren(...parts);
  }

  // The host's quote-feed-status: whether a symbol's quotes are delayed, or why it has none.
  function onQuoteFeedStatus(ev) {
    const p = ev && ev.payload;
    if (!p || typeof p.symbol !== 'string') return;
    if (p.delayed === true) delayedQuotes.add(p.symbol);
    else delayedQuotes.delete(p.symbol);
    if (p.symbol !== barSymbol()) return;
    renderQuoteLine();
    if (typeof p.reason === 'string' && p.reason) setObStatus(p.reason, 'error');
  }

  function setBadge(status) {
    const b = $('ob-borrow');
    if (typeof status === 'string' && status) {
      b.textContent = status;
      b.className = status === 'ETB' ? 'etb' : 'htb';
    } else {
      b.textContent = '';
      b.className = '';
    }
  }

  function borrowFromInstruments(instruments) {
    const sym = barSymbol();
    if (!sym) return;
    const inst = instruments.find(
      (i) => i && i.symbol === sym && i.additionalFields && typeof i.additionalFields === 'object'
    );
    if (!inst) return;
    const af = inst.additionalFields;
    const easy = af.VELOCITY_EASY_TO_BORROW === 'true' || af.VISION_EASY_TO_BORROW === 'true';
    setBadge(easy ? 'ETB' : 'HTB');
  }

  // ---------------------------------------------------------------- order bar

  function setSide(side) {
    activeSide = side;
    $('ob-buy').classList.toggle('active', side === 'BUY');
    $('ob-sell').classList.toggle('active', side === 'SELL');
    $('order-bar').dataset.side = side;
  }

  function prefillPrice(side) {
    const sym = barSymbol();
    if (!sym) return;
    const q = currentPrices.get(sym);
    if (!q) return;
    const v = side === 'BUY' ? askOrLast(q) : bidOrLast(q);
    if (v === null) return;
    $('ob-price').value = v.toFixed(2);
  }

  function onTypeChange() {
    const market = $('ob-type').value === 'MARKET';
    const price = $('ob-price');
    price.disabled = market;
    price.classList.toggle('dim', market);
  }

  async function sendManual() {
    const symbol = barSymbol();
    const side = activeSide;
    const orderType = $('ob-type').value;
    const quantity = parseFloat($('ob-qty').value);
    const price = orderType === 'LIMIT' ? parseFloat($('ob-price').value) : null;
    const tif = $('ob-tif').value;
    if (!symbol) return setObStatus('Enter symbol', 'error');
    if (!(quantity > 0)) return setObStatus('Enter quantity', 'error');
    if (orderType === 'LIMIT' && !(price > 0)) return setObStatus('Enter price', 'error');
    const send = $('ob-send');
    setObStatus('Sending...');
    send.disabled = true;
    try {
      await invoke('place_order', { symbol, side, orderType, quantity, price, tif });
      setObStatus('Order sent', 'ok');
    } catch (e) {
      setObStatus('Error: ' + errText(e), 'error');
    }
    send.disabled = false;
  }

  function onSymbolInput() {
    clearTimeout(lookupTimer);
    lookupTimer = null;
    lookupSeq++;
    const text = $('ob-symbol').value.trim();
    renderQuoteLine();
    if (!text) {
      $('ob-symbol-name').textContent = '';
      setBadge(null);
      return;
    }
    lookupTimer = setTimeout(() => lookup(text), LOOKUP_DELAY_MS);
  }

  function onSymbolKey(e) {
    if (e.key !== 'Enter') return;
    e.preventDefault();
    clearTimeout(lookupTimer);
    lookupTimer = null;
    const text = $('ob-symbol').value.trim();
    if (text) lookup(text);
  }

  async function lookup(query) {
    const seq = ++lookupSeq;
    let info;
    try {
      info = await invoke('search_symbol', { query });
    } catch (e) {
      if (seq === lookupSeq) $('ob-symbol-name').textContent = '';
      return;
    }
    // A newer edit of the field makes this answer stale.
    if (seq !== lookupSeq) return;
    if (!info || typeof info !== 'object') {
      $('ob-symbol-name').textContent = '';
      setBadge(null);
      return;
    }
    const symbol = typeof info.symbol === 'string' && info.symbol ? info.symbol : query.toUpperCase();
    $('ob-symbol-name').textContent = typeof info.description === 'string' && info.description ? info.description : symbol;
    setBadge(info.borrow_status);
    renderQuoteLine();
    if (connected) invoke('subscribe_quotes', { symbols: [symbol] }).catch(() => {});
  }

  // ---------------------------------------------------------------- hotkeys

  function normaliseKey(e) {
    const k = e.key;
    if (typeof k !== 'string' || k === '' || BARE_MODIFIERS.has(k)) return null;
    const parts = [];
    if (e.ctrlKey) parts.push('Ctrl');
    if (e.altKey) parts.push('Alt');
    if (e.shiftKey) parts.push('Shift');
    parts.push(/^\p{L}$/u.test(k) ? k.toUpperCase() : k);
    return parts.join('+');
  }

  async function loadHotkeys() {
    hotkeyMap.clear();
    try {
      const list = await invoke('get_hotkeys');
      if (Array.isArray(list)) {
        for (const b of list) {
          if (b && typeof b.key === 'string' && typeof b.action === 'string') hotkeyMap.set(b.key, b);
        }
      }
    } catch (e) {
      console.error('[page] get_hotkeys failed:', e);
    }
  }

  function bindingQuantity(b) {
    const q = num(b.quantity);
    if (q !== null && q !== 0) return q;
    const field = parseFloat($('ob-qty').value);
    return Number.isFinite(field) ? field : 0;
  }

  function closeSide(symbol) {
    const q = cachedPositions.get(symbol);
    return q !== undefined && q > 0 ? 'SELL' : 'BUY';
  }

  async function dispatchHotkey(b) {
    const symbol = barSymbol();
    if (!symbol) return setObStatus('Enter symbol first', 'error');
    if (!connected) return setObStatus('Not connected', 'error');
    try {
      switch (b.action) {
        case 'close_position':
        case 'close_half': {
          const fraction = b.action === 'close_position' ? 1.0 : 0.5;
          const label = b.action === 'close_position' ? 'Closing' : 'Closing half';
          const price = limitPrice(symbol, closeSide(symbol), b.price_offset);
          setObStatus(price !== null ? label + ' ' + symbol + ' @ ' + price + '...' : label + ' ' + symbol + '...');
          await invoke('close_symbol_position', { symbol, fraction, price });
          setObStatus(label.replace('ing', 'ed') + ' ' + symbol, 'ok');
          return;
        }
        case 'limit_buy':
        case 'limit_sell': {
          const buy = b.action === 'limit_buy';
          const quantity = bindingQuantity(b);
          if (!(quantity > 0)) return setObStatus('No quantity', 'error');
          const price = limitPrice(symbol, buy ? 'BUY' : 'SELL', b.price_offset);
          if (price === null) return setObStatus('No price data', 'error');
          setObStatus((buy ? 'Buying' : 'Selling') + ' ' + quantity + ' ' + symbol + ' @ ' + price + '...');
          await invoke('place_order', { symbol, side: buy ? 'BUY' : 'SELL', orderType: 'LIMIT', quantity, price, tif: 'DAY' });
          setObStatus((buy ? 'Bought' : 'Sold') + ' ' + quantity + ' ' + symbol + ' @ ' + price, 'ok');
          return;
        }
        case 'market_buy':
        case 'market_sell': {
          const buy = b.action === 'market_buy';
          const quantity = bindingQuantity(b);
          if (!(quantity > 0)) return setObStatus('No quantity', 'error');
          setObStatus((buy ? 'Buying' : 'Selling') + ' ' + quantity + ' ' + symbol + '...');
          await invoke('place_order', { symbol, side: buy ? 'BUY' : 'SELL', orderType: 'MARKET', quantity, price: null, tif: 'DAY' });
          setObStatus((buy ? 'Bought' : 'Sold') + ' ' + quantity + ' ' + symbol, 'ok');
          return;
        }
        case 'fill_half_bp':
          return sizeFromBuyingPower(symbol, 0.5);
        case 'fill_full_bp':
          return sizeFromBuyingPower(symbol, 1.0);
        default:
          return setObStatus('Unknown action: ' + b.action, 'error');
      }
    } catch (e) {
      setObStatus('Error: ' + errText(e), 'error');
    }
  }

  function sizeFromBuyingPower(symbol, fraction) {
    if (!symbol) return setObStatus('Enter symbol first', 'error');
    const bp = currentMetrics ? num(currentMetrics.stockBuyingPower) : null;
    if (bp === null || !(bp > 0)) return setObStatus('No buying power data', 'error');
    const q = currentPrices.get(symbol);
    const px = q ? askOrLast(q) : null;
    if (px === null || !(px > 0)) return setObStatus('No price data', 'error');
    // The small epsilon keeps 0.3 / 0.1 at 3 shares despite binary rounding.
    const qty = Math.floor((bp * fraction) / px + 1e-9);
    if (qty <= 0) return setObStatus('Qty too small', 'error');
    $('ob-qty').value = String(qty);
    setObStatus(Math.round(fraction * 100) + '% BP = ' + qty + ' shares @ $' + px.toFixed(2), 'ok');
  }

  function onKeyDown(e) {
    if (splashOpen) {
      // The splash's own one-shot dismiss; a bare modifier is the first half of a combination.
      if (!BARE_MODIFIERS.has(e.key) && performance.now() - splashShownAt >= SPLASH_GUARD_MS) {
        e.preventDefault();
        dismissSplash();
      }
      return;
    }
    if (e.key === 'Escape') {
      e.preventDefault();
      if (configModalOpen) closeConfig();
      else openConfig();
      return;
    }
    if (e.ctrlKey && (e.key === 'w' || e.key === 'W')) {
      e.preventDefault();
      invoke('close_window').catch((err) => console.error('[page] close_window failed:', err));
      return;
    }
    if (configModalOpen) return;
    if (isTextTarget(document.activeElement)) return;
    const norm = normaliseKey(e);
    if (norm === null) return;
    const binding = hotkeyMap.get(norm);
    if (binding) {
      e.preventDefault();
      // A held key repeats; one press sends one order.
      if (!e.repeat) dispatchHotkey(binding);
      return;
    }
    // Fixed application keys compare the produced character, without Ctrl, Alt or Meta.
    if (e.ctrlKey || e.altKey || e.metaKey) return;
    switch (e.key) {
      case '?':
        e.preventDefault();
        showSplash();
        return;
      case 't':
        e.preventDefault();
        cycleTheme();
        return;
      case 'c':
        if (!connected) {
          e.preventDefault();
          if (!$('connect-btn').disabled) doConnect();
        }
        return;
      case 'd':
        if (connected) {
          e.preventDefault();
          if (!$('connect-btn').disabled) doDisconnect();
        }
        return;
      case 'b':
      case 's': {
        if (connected) {
          e.preventDefault();
          const side = e.key === 'b' ? 'BUY' : 'SELL';
          setSide(side);
          prefillPrice(side);
          $('ob-symbol').focus();
        }
        return;
      }
      case 'l':
        // The pane is offered only once the host has named a locate destination.
        if (connected && (locatePaneOpen || locateButtonVisible())) {
          e.preventDefault();
          setLocatePane(!locatePaneOpen, true);
        }
        return;
      case 'r':
        if (connected) {
          e.preventDefault();
          doRefresh();
        }
        return;
      default:
    }
  }

  // ---------------------------------------------------------------- short locates

  function destinationLabel(code) {
    return code.replace(/_/g, ' ').replace(/SHORT LOCATE$/, '').trim();
  }

  function setDestinations(list) {
    shortLocateDestinations = Array.isArray(list) ? list.filter((c) => typeof c === 'string') : [];
    const opts = shortLocateDestinations.map((code) => {
      const o = document.createElement('option');
      o.value = code;
      o.textContent = destinationLabel(code);
      return o;
    });
    $('loc-dest').replaceChildren(...opts);
    $('locate-toggle').classList.toggle('hidden', shortLocateDestinations.length === 0);
  }

  function locateButtonVisible() {
    return !$('locate-toggle').classList.contains('hidden');
  }

  function setLocatePane(open, focus) {
    locatePaneOpen = open;
    $('locate-pane').classList.toggle('hidden', !open);
    $('locate-toggle').classList.toggle('active', open);
    if (open && focus) $('loc-symbol').focus();
    if (!open && document.activeElement && $('locate-pane').contains(document.activeElement)) document.activeElement.blur();
  }

  async function requestLocate() {
    const symbol = $('loc-symbol').value.trim().toUpperCase();
    const quantity = parseInt($('loc-qty').value, 10);
    const destination = $('loc-dest').value;
    if (!symbol) return setLocStatus('Enter symbol', 'error');
    if (!(quantity > 0)) return setLocStatus('Enter quantity', 'error');
    if (!destination) return setLocStatus('No destination', 'error');
    const btn = $('loc-submit');
    btn.disabled = true;
    setLocStatus('Requesting...');
    try {
      await invoke('request_short_locate', { symbol, quantity, destination });
      setLocStatus('Locate requested for ' + symbol, 'ok');
    } catch (e) {
      setLocStatus('Error: ' + errText(e), 'error');
    }
    btn.disabled = false;
  }

  function hasQuote(req) {
    return req.status === 'QUOTED' && req.quote && typeof req.quote === 'object';
  }

  function sameQuote(a, b) {
    return JSON.stringify(a.quote) === JSON.stringify(b.quote);
  }

  // fromEvent: a short-locate-update event; otherwise one entry of a state snapshot, which
  // never revives a quote the page has settled or one that has already expired.
  function mergeLocate(req, fromEvent) {
    if (!req || typeof req !== 'object' || req.id === null || req.id === undefined || req.id === '') return;
    const idx = locateHistory.findIndex((r) => r.id === req.id);
    if (idx >= 0) locateHistory[idx] = req;
    else locateHistory.unshift(req);
    if (hasQuote(req)) {
      if (fromEvent || mayReactivate(req)) activateLocate(req);
    } else if (fromEvent && activeLocate && activeLocate.id === req.id) {
      clearActiveLocate();
    }
    locateHistoryDirty = true;
    scheduleRender();
    if (fromEvent && !locatePaneOpen && locateButtonVisible()) {
      // Opened by the broker, not by the trader: take the focus only when nothing holds it.
      setLocatePane(true, !isTextTarget(document.activeElement));
    }
  }

  function mayReactivate(req) {
    if (settledLocates.has(req.id)) return false;
    const exp = parseTime(req.quote.expiresAt);
    return exp === null || exp > Date.now();
  }

  function activateLocate(req) {
    if (activeLocate && activeLocate.id === req.id && sameQuote(activeLocate, req) && locateCountdownTimer !== null) {
      activeLocate = req;
      return;
    }
    activeLocate = req;
    const q = req.quote;
    $('lq-symbol').textContent = typeof req.symbol === 'string' && req.symbol ? req.symbol : '?';
    $('lq-avail').textContent = grouped(q.availableQuantity);
    $('lq-rate').textContent = '$' + (num(q.ratePerShare) || 0).toFixed(4);
    $('lq-total').textContent = '$' + (num(q.totalCost) || 0).toFixed(2);
    $('locate-quote').classList.remove('hidden');
    startCountdown(q.expiresAt);
  }

  function clearActiveLocate() {
    activeLocate = null;
    stopCountdown();
    $('locate-quote').classList.add('hidden');
  }

  function stopCountdown() {
    if (locateCountdownTimer !== null) clearInterval(locateCountdownTimer);
    locateCountdownTimer = null;
  }

  function startCountdown(expiresAt) {
    stopCountdown();
    const cd = $('lq-countdown');
    cd.textContent = '';
    cd.className = '';
    const expiry = parseTime(expiresAt);
    if (expiry === null) return;
    const tick = () => {
      const remaining = Math.max(0, Math.ceil((expiry - Date.now()) / 1000));
      if (remaining === 0) {
        cd.textContent = 'Expired';
        cd.className = 'urgent';
        stopCountdown();
        if (activeLocate) {
          const id = activeLocate.id;
          // A quote the trader already accepted or declined is not declined again.
          if (!settledLocates.has(id)) invoke('decline_short_locate', { locateId: id }).catch(() => {});
          settledLocates.add(id);
          activeLocate = null;
          $('locate-quote').classList.add('hidden');
        }
        return;
      }
      cd.textContent = remaining + 's';
      cd.className = remaining <= 10 ? 'urgent' : remaining <= 30 ? 'warning' : '';
    };
    locateCountdownTimer = setInterval(tick, 1000);
    tick();
  }

  async function locateDecision(accept) {
    if (!activeLocate) return;
    const loc = activeLocate;
    const btn = $(accept ? 'lq-accept' : 'lq-decline');
    btn.disabled = true;
    try {
      await invoke(accept ? 'accept_short_locate' : 'decline_short_locate', { locateId: loc.id });
      settledLocates.add(loc.id);
      setLocStatus((accept ? 'Accepted ' : 'Declined ') + loc.symbol, 'ok');
    } catch (e) {
      setLocStatus((accept ? 'Accept error: ' : 'Decline error: ') + errText(e), 'error');
    }
    btn.disabled = false;
  }

  function renderLocateHistory() {
    locateHistoryDirty = false;
    $('locate-empty').classList.toggle('hidden', locateHistory.length > 0);
    const out = locateHistory.map((r) => {
      const tr = document.createElement('tr');
      if (SETTLED_LOCATE_STATUSES.has(r.status)) tr.className = 'final';
      td(tr, typeof r.symbol === 'string' && r.symbol ? r.symbol : '?', 'sym');
      td(tr, grouped(r.requestedQuantity), 'num');
      const rate = r.quote && typeof r.quote === 'object' ? num(r.quote.ratePerShare) : null;
      td(tr, rate === null ? '--' : '$' + rate.toFixed(4), 'num');
      let cls = 'status';
      if (r.status === 'ACCEPTED') cls += ' positive';
      else if (r.status === 'DECLINED' || r.status === 'FAILED' || r.status === 'EXPIRED') cls += ' negative';
      else if (r.status === 'QUOTED') cls += ' accent';
      td(tr, typeof r.status === 'string' && r.status ? r.status : '?', cls);
      td(tr, timeText(r.createdAt), 'time');
      return tr;
    });
    $('locate-table').tBodies[0].replaceChildren(...out);
  }

  function clearLocates() {
    clearActiveLocate();
    locateHistory = [];
    settledLocates.clear();
    renderLocateHistory();
    setDestinations([]);
    setLocatePane(false, false);
    setLocStatus('');
  }

  // ---------------------------------------------------------------- settings dialog

  function showBrokerGroup() {
    const ibkr = $('cfg-broker').value === 'ibkr';
    $('cfg-dxtrade-fields').classList.toggle('hidden', ibkr);
    $('cfg-ibkr-fields').classList.toggle('hidden', !ibkr);
  }

  function textOf(v) {
    return typeof v === 'string' ? v : '';
  }

  async function openConfig() {
    configModalOpen = true;
    const seq = ++configOpenSeq;
    try {
      const cfg = await invoke('get_config');
      if (seq !== configOpenSeq || !configModalOpen) return;
      if (cfg && typeof cfg === 'object') {
        setBrokerField(typeof cfg.broker_type === 'string' && cfg.broker_type ? cfg.broker_type : 'dxtrade');
        $('cfg-url').value = textOf(cfg.base_url);
        $('cfg-user').value = textOf(cfg.username);
        $('cfg-pass').value = textOf(cfg.password);
        $('cfg-gateway').value = textOf(cfg.gateway_address);
        $('cfg-account').value = textOf(cfg.account_id);
        $('cfg-client-id').value = num(cfg.client_id) === null ? '' : String(cfg.client_id);
        $('cfg-allow-live').checked = cfg.allow_live === true;
      }
    } catch (e) {
      console.error('[page] get_config failed:', e);
    }
    if (seq !== configOpenSeq || !configModalOpen) return;
    $('config-modal').classList.remove('hidden');
    $('cfg-url').focus();
  }

  function closeConfig() {
    configOpenSeq++;
    configModalOpen = false;
    $('config-modal').classList.add('hidden');
    const pass = $('cfg-pass');
    pass.type = 'password';
    if (document.activeElement && $('config-modal').contains(document.activeElement)) document.activeElement.blur();
  }

  async function saveConfig(e) {
    e.preventDefault();
    const clientText = $('cfg-client-id').value.trim();
    let clientId = null;
    if (clientText !== '') {
      const n = parseInt(clientText, 10);
      clientId = Number.isFinite(n) ? n : null;
    }
    const config = {
      broker_type: $('cfg-broker').value,
      base_url: $('cfg-url').value.trim(),
      username: $('cfg-user').value.trim(),
      password: $('cfg-pass').value,
      gateway_address: $('cfg-gateway').value.trim(),
      client_id: clientId,
      account_id: $('cfg-account').value.trim(),
      allow_live: $('cfg-allow-live').checked,
    };
    const save = $('cfg-save');
    save.disabled = true;
    try {
      await invoke('save_config', { config });
      setStatus('Config saved');
      closeConfig();
    } catch (err) {
      setStatus('Save failed: ' + errText(err));
    }
    save.disabled = false;
  }

  function togglePassword() {
    const pass = $('cfg-pass');
    pass.type = pass.type === 'password' ? 'text' : 'password';
  }

  // ---------------------------------------------------------------- splash

  function splashRow(key, text) {
    const row = el('div', 'splash-row');
    row.appendChild(el('span', 'splash-key', key));
    row.appendChild(el('span', 'splash-text', text));
    return row;
  }

  function fillSplash() {
    const app = $('splash-app-keys').querySelector('.splash-rows');
    app.replaceChildren(...APP_KEYS.map(([k, t]) => splashRow(k, t)));
    const trade = $('splash-trade-keys').querySelector('.splash-rows');
    const rows = [];
    for (const b of hotkeyMap.values()) {
      let text = Object.prototype.hasOwnProperty.call(ACTION_LABELS, b.action) ? ACTION_LABELS[b.action] : b.action;
      const q = num(b.quantity);
      if (q !== null && q !== 0) text += ' (' + q + ')';
      rows.push(splashRow(b.key, text));
    }
    if (rows.length === 0) rows.push(el('div', 'splash-none', 'No hotkeys configured'));
    trade.replaceChildren(...rows);
  }

  function showSplash() {
    fillSplash();
    const s = $('hotkey-splash');
    clearTimeout(splashFadeTimer);
    clearTimeout(splashTimer);
    s.classList.remove('hidden', 'fading');
    void s.offsetWidth; // start the fade-in from transparent
    s.classList.add('visible');
    splashOpen = true;
    splashShownAt = performance.now();
    splashTimer = setTimeout(dismissSplash, SPLASH_TIMEOUT_MS);
  }

  function dismissSplash() {
    if (!splashOpen) return;
    splashOpen = false;
    clearTimeout(splashTimer);
    const s = $('hotkey-splash');
    s.classList.remove('visible');
    s.classList.add('fading');
    splashFadeTimer = setTimeout(() => {
      s.classList.add('hidden');
      s.classList.remove('fading');
    }, SPLASH_FADE_OUT_MS);
  }

  // ---------------------------------------------------------------- themes

  function applyTheme(name) {
    const root = document.documentElement;
    if (!name || name === 'default') root.removeAttribute('data-theme');
    else root.setAttribute('data-theme', name);
    const i = THEMES.findIndex((t) => t[0] === name);
    currentThemeIndex = i < 0 ? 0 : i;
  }

  function cycleTheme() {
    currentThemeIndex = (currentThemeIndex + 1) % THEMES.length;
    const [name, label] = THEMES[currentThemeIndex];
    applyTheme(name);
    invoke('save_theme', { theme: name }).catch((e) => console.error('[page] save_theme failed:', e));
    setObStatus('Theme: ' + label);
  }

  async function loadTheme() {
    try {
      const cfg = await invoke('get_config');
      if (cfg && typeof cfg === 'object') {
        if (typeof cfg.theme === 'string' && cfg.theme) applyTheme(cfg.theme);
        // Known before any connect, so a page reloaded while connected names its broker.
        if (typeof cfg.broker_type === 'string' && cfg.broker_type) {
          currentBrokerLabel = brokerLabel(cfg.broker_type);
          setBrokerField(cfg.broker_type);
        }
      }
    } catch (e) {
      console.error('[page] get_config failed:', e);
    }
  }

  // ---------------------------------------------------------------- start-up

  function wire() {
    $('connect-btn').addEventListener('click', () => (connected ? doDisconnect() : doConnect()));
    $('account-select').addEventListener('change', onAccountChange);
    $('positions-table').tBodies[0].addEventListener('click', (e) => {
      const b = e.target.closest('button.btn-close');
      if (b) closeFromButton(b.dataset.symbol);
    });
    $('orders-table').tBodies[0].addEventListener('click', (e) => {
      const b = e.target.closest('button.btn-cancel');
      if (b) cancelFromButton(b.dataset.chain);
    });
    setupResize();

    $('ob-buy').addEventListener('click', () => setSide('BUY'));
    $('ob-sell').addEventListener('click', () => setSide('SELL'));
    $('ob-type').addEventListener('change', onTypeChange);
    $('ob-send').addEventListener('click', sendManual);
    $('ob-symbol').addEventListener('input', onSymbolInput);
    $('ob-symbol').addEventListener('keydown', onSymbolKey);

    $('locate-toggle').addEventListener('click', () => setLocatePane(!locatePaneOpen, true));
    $('locate-close').addEventListener('click', () => setLocatePane(false, false));
    $('loc-submit').addEventListener('click', requestLocate);
    $('locate-form').addEventListener('submit', (e) => e.preventDefault());
    $('loc-symbol').addEventListener('keydown', (e) => {
      if (e.key === 'Enter') {
        e.preventDefault();
        $('loc-submit').click();
      }
    });
    $('lq-accept').addEventListener('click', () => locateDecision(true));
    $('lq-decline').addEventListener('click', () => locateDecision(false));

    $('config-form').addEventListener('submit', saveConfig);
    $('cfg-cancel').addEventListener('click', closeConfig);
    $('cfg-broker').addEventListener('change', showBrokerGroup);
    $('cfg-pass-toggle').addEventListener('click', togglePassword);

    document.addEventListener('keydown', onKeyDown);
    setSide('BUY');
    onTypeChange();
  }

  async function start() {
    wire();
    const listens = [
      listen('connection-status', onConnectionStatus),
      listen('state-update', onStateUpdate),
      listen('hotkeys-updated', () => loadHotkeys()),
      listen('short-locate-update', (ev) => mergeLocate(ev && ev.payload, true)),
      listen('short-locate-destinations', (ev) => setDestinations(ev && ev.payload)),
      listen('quote-feed-status', onQuoteFeedStatus),
    ];
    for (const p of listens) p.catch((e) => console.error('[page] listen failed:', e));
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
        if (stateUpdatesSeen === 0) absorbState(snap.state);
        loadDestinations();
      }
    } catch (e) {
      console.error('[page] get_state failed:', e);
    }
  }

  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start);
  else start();
})();
