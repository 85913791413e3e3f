// Account-state snapshots as the host writes them (snake_case containers, camelCase records),
// built from small factories so each test states only what it is about.
'use strict';

const ACCOUNTS = [
  { id: '1001', accountCode: 'DEMO-1001', paperMoney: true, cashType: 'MARGIN', tradeAssetTypes: ['STOCK', 'OPTION'], currency: 'USD' },
  { id: '1002', accountCode: 'LIVE-1002', paperMoney: false, cashType: 'CASH', tradeAssetTypes: ['STOCK'], currency: 'USD' },
];

const METRICS = {
  availableFunds: 48210.5,
  openPl: -125.4,
  equity: 52340.12,
  initialMargin: 4129.62,
  maintenanceMargin: 3100,
  netLiquidation: 52340.12,
  cashWithoutLoan: 48000,
  stockBuyingPower: 10000,
  settledFunds: 48000,
  dayClosedPl: 312.75,
  dayNetPl: 187.35,
  dayOpenPl: -125.4,
};

function position(symbol, quantity, cost, costBasis, extra = {}) {
  return Object.assign(
    {
      uid: 'p-' + symbol,
      accountId: '1001',
      positionKey: { instrumentId: 'i-' + symbol, positionCode: symbol },
      quantity,
      cost,
      costBasis,
      openCost: cost,
      marginRate: 0.25,
      time: 1765800000000,
      modifiedTime: 1765800000000,
      userLogin: 'trader',
      takeProfit: null,
      stopLoss: null,
      symbol,
    },
    extra
  );
}

// An order with all 23 keys the host writes. effect: first-leg positionEffect.
function order({
  chain,
  id = chain,
  symbol,
  side = 'BUY',
  type = 'LIMIT',
  qty = 100,
  limit = null,
  avg = null,
  filled = 0,
  status = 'WORKING',
  effect = 'OPENING',
  time = '2026-12-15T14:30:00Z',
  finalStatus = null,
} = {}) {
  return {
    account: '1001',
    orderId: id === undefined ? null : id,
    orderCode: null,
    version: 1,
    clientOrderId: null,
    actionCode: null,
    legCount: 1,
    type,
    instrument: symbol,
    status,
    finalStatus,
    side,
    tif: 'DAY',
    legs: [{ instrument: symbol, positionEffect: effect, price: limit, legRatio: 1, quantity: qty, filledQuantity: filled, remainingQuantity: qty - filled, averagePrice: avg }],
    issueTime: time,
    transactionTime: time,
    orderChainId: chain === undefined ? null : chain,
    quantity: qty,
    limitPrice: limit,
    averagePrice: avg,
    filledQuantity: filled,
    remainingQuantity: qty - filled,
    timeInForce: 'DAY',
  };
}

function instrument(symbol, description, additionalFields = null) {
  return {
    id: 'i-' + symbol,
    symbol,
    description,
    type: 'STOCK',
    subtype: null,
    currency: 'USD',
    currencyPrecision: 2,
    precision: 2,
    pipsSize: null,
    quantityIncrement: 1,
    quantityPrecision: 0,
    priceIncrement: 0.01,
    lotSize: 1,
    multiplier: 1,
    open: true,
    tradingHours: null,
    additionalFields,
  };
}

function quote(symbol, bid, ask, last) {
  return { symbol, bid, ask, last, timestamp: 1765800000000 };
}

function locate({ id, symbol = 'XYZ', qty = 1000, status = 'QUOTED', quote: q = null, createdAt = '2026-12-15T14:30:00Z', destination = 'LOCATE_ONE_SHORT_LOCATE' }) {
  return { id, symbol, requestedQuantity: qty, destination, status, quote: q, createdAt };
}

function locateQuote({ available = 1000, rate = 0.015, total = 15, expiresAt = '' } = {}) {
  return { availableQuantity: available, ratePerShare: rate, totalCost: total, expiresAt };
}

// A pnl-update payload as the host writes it; `orders` maps order keys to their P&L.
function pnl(over = {}) {
  return Object.assign({ account: '1001', total_realized: 0, total_unrealized: 0, symbols: [], orders: {}, positions: [], curve: [] }, over);
}

function state(over = {}) {
  return Object.assign(
    {
      current_account: ACCOUNTS[0],
      accounts: ACCOUNTS,
      metrics: METRICS,
      positions: [position('AAPL', 3, 561.6, 187.2), position('TSLA', -20, -4812.4, 240.62)],
      orders: [],
      instruments: [instrument('AAPL', 'Apple Inc.', { VELOCITY_EASY_TO_BORROW: 'true' })],
      prices: { AAPL: quote('AAPL', 187.2, 187.3, 187.25) },
      connected: true,
      status: 'Connected',
      short_locate_requests: [],
    },
    over
  );
}

// The picture a trader has by mid-day, as the benchmarks use it: 500 orders of the day (round
// trips, some still working), 50 positions, 200 instruments and quotes for 100 of them.
function midDay({ orders = 500, positions = 50, instruments = 200, quoted = 100 } = {}) {
  const sym = (i) => 'S' + String(i + 1).padStart(3, '0');
  const list = [];
  for (let i = 0; i < orders; i++) {
    const min = String(i % 60).padStart(2, '0');
    list.push(
      order({
        chain: 'd' + i,
        symbol: sym(i % positions),
        side: i % 2 ? 'SELL' : 'BUY',
        qty: 100,
        avg: 10 + (i % 7),
        filled: 100,
        status: i % 5 ? 'FILLED' : 'WORKING',
        effect: i % 2 ? 'CLOSING' : 'OPENING',
        time: `2026-12-15T1${i % 6}:${min}:00Z`,
      })
    );
  }
  const pos = [];
  for (let i = 0; i < positions; i++) pos.push(position(sym(i), i % 2 ? -100 : 100, 1000, 10));
  const inst = [];
  for (let i = 0; i < instruments; i++) inst.push(instrument(sym(i), 'Synthetic ' + sym(i), { VELOCITY_EASY_TO_BORROW: i % 3 ? 'true' : 'false' }));
  const prices = {};
  for (let i = 0; i < quoted; i++) prices[sym(i)] = quote(sym(i), 10 + i / 100, 10.01 + i / 100, 10 + i / 100);
  return state({ orders: list, positions: pos, instruments: inst, prices });
}

const CONNECTED = { connected: true, account: '1001', status: 'Connected' };
const DISCONNECTED = { connected: false, account: '1001', status: 'Disconnected' };

module.exports = { ACCOUNTS, METRICS, position, order, instrument, quote, locate, locateQuote, state, pnl, midDay, CONNECTED, DISCONNECTED };
