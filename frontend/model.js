// Everything the page holds between events: what the host last reported, what the trader has
// open, and the timers and caches of the drawing. This is the only module with state; the
// others read and change these fields and keep none of their own, so a reset (disconnect,
// account switch) has one place to look.

export const model = {
  // Connection and the host's picture of the account.
  connected: false,
  currentBrokerLabel: 'Disconnected',
  // Orders seen since the last connect or account switch: order key → order (+ _addedAt).
  // The version counts its changes; the table is redrawn only when it moved on. Orders already
  // held wait in pendingOrders for the next drawing to tell whether they changed.
  sessionOrders: new Map(),
  pendingOrders: new Map(),
  ordersVersion: 0,
  // The order list last merged: the window hands over the very same list while the orders have
  // not changed, and it need not be merged again.
  mergedOrderList: null,
  ordersAccount: null, // the account id whose orders the history holds ('' none); null: no state yet
  // When each order of the history was last in a list the page got (key → ms), and the working
  // orders the first list after a reconnect lacked (key → when last seen): their rows say so.
  orderSeenAt: new Map(),
  ordersGone: new Map(),
  checkOrdersAfterReconnect: false, // set by a reconnect, cleared by the first list after it
  currentPrices: new Map(), // symbol → quote; survives disconnects
  quoteSeenAt: new Map(), // symbol → when its quote last changed (ms); the quote line's age
  // A lost connection: when it was lost (null while live), and when the latest loss began. A
  // quote not seen since the latest loss is stale, even after the reconnect.
  lostSince: null,
  lastLossAt: 0,
  quoteAgeTimer: null,
  delayedQuotes: new Set(), // symbols whose quotes the host says are delayed (quote-feed-status)
  currentMetrics: null,
  hostPnl: null, // the host's P&L of the account: the latest pnl-update and position-pnl together
  reviewOpen: false,
  cachedPositions: new Map(), // symbol → signed quantity
  closingSymbols: new Set(), // upper-case symbols whose close_symbol_position has not answered
  closingByHost: new Map(), // upper-case symbol → quantity the host counts as closing (position-closing)
  // Orders sent from this window whose outcome the trader has not been told yet (by order id).
  sentOrders: new Map(),
  messageLog: [], // newest first: {time, text}; the last 200 status texts
  messageLogOpen: false,
  latestState: null, // the snapshot the next redraw draws
  stateUpdatesSeen: 0,

  // Footer stamp: at most one "Updated:" per second.
  updatePending: false,
  updateTimer: null,

  // Redraws coalesced to one per animation frame. Each part draws only what changed: the
  // orders table keeps a row per order key and rebuilds only the rows whose order or P&L
  // changed, so a button under the pointer survives updates of other orders.
  renderScheduled: false,
  rafHandle: 0,
  fallbackHandle: 0,
  // The positions table as drawn: {key, sym, open, heldUntil, cells: [[text, class]], action, tr};
  // a closed position's row is held in place until heldUntil (rowhold.js), and the timer
  // redraws the table when the first hold ends.
  positionRows: [],
  positionsAccount: null, // the account whose positions the rows are
  positionHoldTimer: null,
  positionHoldEnd: null,
  ordersDrawn: -1, // the ordersVersion the table shows
  ordersDrawnAt: null, // when the table was last redrawn, and when that frame ended
  ordersFrameEnd: null,
  ordersTimer: null,
  orderRows: new Map(), // order key → {o, pnl, tr}
  quoteLineText: '', // what the quote line shows, as one text

  // Order bar and hotkeys.
  hotkeyMap: new Map(), // normalised key text → binding
  activeSide: 'BUY',
  lookupTimer: null,
  lookupSeq: 0, // a lookup answer older than the latest edit is dropped
  // What the host's lookups answered: upper-case symbol → its match ({symbol, description,
  // borrow_status}), or null when the platform has no such symbol. A symbol never looked up is
  // absent; orders for it go to the host as typed.
  symbolInfo: new Map(),
  lookupMatches: [], // the list under the symbol field: the matches of the bar's text
  lookupActive: -1, // the list entry the arrow keys chose
  obStatusUntil: null, // when the order-bar status no longer holds (dom.js settleObStatus)
  statusTimer: null, // puts the broker's name back in the toolbar after "Refreshed"

  // Short locates.
  locatePaneOpen: false,
  activeLocate: null,
  locateHistory: [], // newest first
  locateHistoryDirty: false,
  locateCountdownTimer: null,
  shortLocateDestinations: [],
  // Ids the page accepted, declined or saw expire: a state snapshot never re-activates them.
  settledLocates: new Set(),

  // Market view of the order bar's symbol: time & sales (views/tape.js) and the tick chart
  // (views/chart.js). A new symbol starts both afresh.
  marketSymbol: '',
  tapePrints: [], // newest first, at most TAPE_ROWS: {time, price, size, side}
  tapeVersion: 0,
  tapeDrawn: -1, // the tapeVersion the table shows
  tapeFresh: 0, // prints joined since the table was drawn: the rows it puts on top
  chartSeries: [], // {bid, ask, last}, oldest first, one per change seen at a redraw
  chartVersion: 0,
  chartSignature: '', // what the canvas shows; the same signature draws nothing
  chartDraws: 0, // canvas drawings so far
  chartBox: null, // the canvas's size in CSS pixels, {w, h}, as its observer last saw it
  chartColours: null, // {theme, c}: the theme's colours the chart draws with
  chartGlyphs: new Map(), // colour|ratio → the chart's label glyphs drawn in that colour

  // Overlays and looks.
  configModalOpen: false,
  configOpenSeq: 0, // a get_config answer for a dialog since closed is dropped
  splashOpen: false,
  splashShownAt: 0,
  splashTimer: null,
  splashFadeTimer: null,
  currentThemeIndex: 0,

  // Order latency (order-latency events): order id → the host's row, and today's figures.
  latencyByOrder: new Map(),
  latencySummary: null,
  // The discipline limits and the day's P&L against them (risk-status events).
  riskStatus: null,
};
