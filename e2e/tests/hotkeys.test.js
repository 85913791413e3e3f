// Order bar and hotkey trading: key normalisation, the page-wide key handler, limit prices
// off the quote, closes, sizing from buying power, manual SEND and the symbol lookup.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const BINDINGS = [
  { key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: 0.01 },
  { key: 'Shift+@', action: 'limit_buy', quantity: 2, price_offset: null },
  { key: '2', action: 'market_buy', quantity: 7, price_offset: null },
  { key: 'Alt+1', action: 'limit_sell', quantity: 1, price_offset: 0.05 },
  { key: 'Shift+C', action: 'close_half', quantity: null, price_offset: null },
  { key: 'Shift+X', action: 'close_position', quantity: null, price_offset: 0.02 },
  { key: 'F5', action: 'market_sell', quantity: 0, price_offset: null },
  { key: 'F6', action: 'fill_half_bp', quantity: null, price_offset: null },
  { key: 'F7', action: 'fill_full_bp', quantity: null, price_offset: null },
  { key: 'F8', action: 'launch_rocket', quantity: null, price_offset: null },
  { key: 'Ctrl+Alt+Shift+B', action: 'market_buy', quantity: 3, price_offset: null },
];

const PRICES = {
  AAPL: fx.quote('AAPL', 10.123, 10.2, 10.15),
  ZERO: fx.quote('ZERO', 0, 0, 5.55),
  XYZ: fx.quote('XYZ', 32.9, 33.0, 32.95),
  NOQ: fx.quote('NOQ', null, null, null),
};

function openTrading(suite, { table = {}, snapshot } = {}) {
  return h.openWindow(suite, {
    table: Object.assign({ get_hotkeys: { result: BINDINGS } }, table),
    snapshot: snapshot || fx.state({ prices: PRICES }),
  });
}

async function orderAfter(host, n) {
  return host.waitForOrderCall('place_order', n);
}

describe('order bar and hotkey trading', () => {
  let suite;
  before(async () => {
    suite = await Suite.start();
  });
  after(async () => {
    await suite.stop();
  });
  afterEach(async () => {
    await suite.close();
  });

  it('sends a limit buy at bid plus offset, rounded to cents', async () => {
    const { page, host } = await openTrading(suite, { table: { place_order: { pending: true } } });
    await h.enterSymbol(page, host, 'aapl');
    await page.keyboard.press('Shift+!');
    assert.deepEqual(await orderAfter(host, 1), { symbol: 'AAPL', side: 'BUY', orderType: 'LIMIT', quantity: 100, price: 10.13, tif: 'DAY' });
    await h.expectText(page, '#ob-status', 'Buying 100 AAPL @ 10.13...');
    await host.settle('place_order', { result: 'Order placed' });
    await h.expectText(page, '#ob-status', 'Buy 100 AAPL LMT 10.13 placed');
    await screenshot(page, 'hotkey-limit-buy');
  });

  it('matches Shift with the 2 key to "Shift+@", not to the digit', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'AAPL');
    await page.keyboard.press('Shift+Digit2');
    const args = await orderAfter(host, 1);
    assert.equal(args.quantity, 2);
    assert.equal(args.orderType, 'LIMIT');
    // the bare digit is its own binding
    await page.keyboard.press('Digit2');
    const market = await orderAfter(host, 2);
    assert.deepEqual(market, { symbol: 'AAPL', side: 'BUY', orderType: 'MARKET', quantity: 7, price: null, tif: 'DAY' });
    await h.expectText(page, '#ob-status', 'Buy 7 AAPL MKT placed');
    // modifiers in the order Ctrl, Alt, Shift; letters upper-cased
    await page.keyboard.press('Control+Alt+Shift+KeyB');
    assert.equal((await orderAfter(host, 3)).quantity, 3);
  });

  it('sells with Alt+1 at ask less offset and falls back to last when the quote side is 0', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'ZERO');
    await page.keyboard.press('Alt+1');
    assert.deepEqual(await orderAfter(host, 1), { symbol: 'ZERO', side: 'SELL', orderType: 'LIMIT', quantity: 1, price: 5.5, tif: 'DAY' });
    await h.expectText(page, '#ob-status', 'Sell 1 ZERO LMT 5.50 placed');
    await page.keyboard.press('Shift+!');
    assert.equal((await orderAfter(host, 2)).price, 5.56);
  });

  it('takes the quantity field for a binding of quantity 0 and refuses without quantity or price', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'AAPL');
    await page.fill('#ob-qty', '40');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('F5');
    assert.deepEqual(await orderAfter(host, 1), { symbol: 'AAPL', side: 'SELL', orderType: 'MARKET', quantity: 40, price: null, tif: 'DAY' });
    await h.expectText(page, '#ob-status', 'Sell 40 AAPL MKT placed');
    await page.fill('#ob-qty', '');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('F5');
    await h.expectText(page, '#ob-status', 'No quantity');

    await h.enterSymbol(page, host, 'NOQ');
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'No price data');
    await h.enterSymbol(page, host, 'UNQUOTED');
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'No price data');
    assert.equal((await host.calls('place_order')).length, 1);
  });

  it('reports the dispatch failures with their texts', async () => {
    const { page, host } = await openTrading(suite, { table: { place_order: { error: 'Insufficient buying power' } } });
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Enter symbol first');
    await h.enterSymbol(page, host, 'AAPL');
    await page.keyboard.press('F8');
    await h.expectText(page, '#ob-status', 'Unknown action: launch_rocket');
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Error: Insufficient buying power');
  });

  it('answers "Not connected" for a hotkey once the window is disconnected with a symbol typed', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'AAPL');
    await host.emit('connection-status', fx.DISCONNECTED);
    await h.expectText(page, '#connect-btn', 'Connect');
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Not connected');
    assert.equal((await host.calls('place_order')).length, 0);
  });

  it('closes half of a long position off the ask and a whole one without a quote', async () => {
    const snapshot = fx.state({ prices: PRICES, positions: [fx.position('AAPL', 3, 30, 10), fx.position('SHRT', -4, -40, 10)] });
    const { page, host } = await openTrading(suite, { snapshot, table: { close_symbol_position: { pending: true } } });
    await h.enterSymbol(page, host, 'AAPL');
    await page.keyboard.press('Shift+C');
    // long 3 shares: the page asks for half (the host rounds up to 2) at the ask
    assert.deepEqual(await host.waitForOrderCall('close_symbol_position'), { symbol: 'AAPL', fraction: 0.5, price: 10.2 });
    await h.expectText(page, '#ob-status', 'Closing half AAPL @ 10.2...');
    await host.settle('close_symbol_position', { result: 'Order placed' });
    await h.expectText(page, '#ob-status', 'Close of half AAPL placed');
    // an update without positions keeps the cached quantities: still a SELL off the ask
    const noPositions = fx.state({ prices: PRICES });
    delete noPositions.positions;
    await host.emit('state-update', { state: noPositions });
    await h.expectText(page, '#pos-count', '0');
    await page.keyboard.press('Shift+C');
    assert.equal((await host.waitForOrderCall('close_symbol_position', 2)).price, 10.2);
    await host.settle('close_symbol_position', { result: 'Order placed' });

    await h.enterSymbol(page, host, 'shrt');
    await page.keyboard.press('Shift+X');
    assert.deepEqual(await host.waitForOrderCall('close_symbol_position', 3), { symbol: 'SHRT', fraction: 1, price: null });
    await h.expectText(page, '#ob-status', 'Closing SHRT...');
    await host.settle('close_symbol_position', { error: 'No position found for SHRT' });
    await h.expectText(page, '#ob-status', 'Close error: No position found for SHRT');

    // short: the close is priced as a BUY off the bid plus the offset
    await h.enterSymbol(page, host, 'XYZ');
    await host.emit('state-update', { state: fx.state({ prices: PRICES, positions: [fx.position('XYZ', -10, -330, 33)] }) });
    await page.keyboard.press('Shift+X');
    assert.deepEqual(await host.waitForOrderCall('close_symbol_position', 4), { symbol: 'XYZ', fraction: 1, price: 32.92 });
  });

  it('sizes from buying power', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'XYZ');
    await page.keyboard.press('F6');
    await h.expectText(page, '#ob-status', '50% BP = 151 shares @ $33.00');
    assert.equal(await page.inputValue('#ob-qty'), '151');
    await page.keyboard.press('F7');
    await h.expectText(page, '#ob-status', '100% BP = 303 shares @ $33.00');
    assert.equal(await page.inputValue('#ob-qty'), '303');

    await h.enterSymbol(page, host, 'NOQ');
    await page.keyboard.press('F6');
    await h.expectText(page, '#ob-status', 'No price data');

    await host.emit('state-update', { state: fx.state({ prices: { BIG: fx.quote('BIG', 1, 20001, 1) } }) });
    await h.enterSymbol(page, host, 'BIG');
    await page.keyboard.press('F7');
    await h.expectText(page, '#ob-status', 'Qty too small');

    await host.emit('state-update', { state: fx.state({ metrics: Object.assign({}, fx.METRICS, { stockBuyingPower: 0 }) }) });
    await page.keyboard.press('F6');
    await h.expectText(page, '#ob-status', 'No buying power data');
    assert.equal((await host.calls('place_order')).length, 0);
  });

  it('does nothing for "c" while connected and swallows hotkeys while typing', async () => {
    const { page, host } = await openTrading(suite);
    await page.keyboard.press('c');
    await page.waitForTimeout(100);
    assert.equal((await host.calls('connect')).length, 0);
    await page.click('#ob-symbol');
    await page.keyboard.type('AB!@2');
    assert.equal(await page.inputValue('#ob-symbol'), 'AB!@2');
    await page.waitForTimeout(100);
    assert.equal((await host.calls('place_order')).length, 0);
  });

  it('makes "b" and "s" pick the side, pre-fill the price and focus the symbol without typing', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'AAPL');
    await page.keyboard.press('s');
    await h.expectClass(page, '#ob-sell', 'active');
    await h.expectClass(page, '#ob-buy', 'active', false);
    assert.equal(await page.inputValue('#ob-price'), '10.12');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'ob-symbol');
    assert.equal(await page.inputValue('#ob-symbol'), 'AAPL');
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('b');
    await h.expectClass(page, '#ob-buy', 'active');
    assert.equal(await page.inputValue('#ob-price'), '10.20');
    assert.equal(await page.inputValue('#ob-symbol'), 'AAPL');
    // a zero bid falls back to last
    await h.enterSymbol(page, host, 'ZERO');
    await page.keyboard.press('s');
    assert.equal(await page.inputValue('#ob-price'), '5.55');
  });

  it('validates and sends a manual order', async () => {
    const { page, host } = await openTrading(suite, { table: { place_order: { pending: true } } });
    await page.click('#ob-send');
    await h.expectText(page, '#ob-status', 'Enter symbol');
    await page.fill('#ob-symbol', ' msft ');
    await page.fill('#ob-qty', '0');
    await page.click('#ob-send');
    await h.expectText(page, '#ob-status', 'Enter quantity');
    await page.fill('#ob-qty', '25');
    await page.click('#ob-send');
    await h.expectText(page, '#ob-status', 'Enter price');
    await page.fill('#ob-price', '410.55');
    await page.click('#ob-sell');
    await page.selectOption('#ob-tif', 'GTC');
    await page.click('#ob-send');
    assert.deepEqual(await orderAfter(host, 1), { symbol: 'MSFT', side: 'SELL', orderType: 'LIMIT', quantity: 25, price: 410.55, tif: 'GTC' });
    await h.expectText(page, '#ob-status', 'Sending...');
    assert.equal(await page.isDisabled('#ob-send'), true);
    await host.settle('place_order', { result: 'ok' });
    await h.expectText(page, '#ob-status', 'Sell 25 MSFT LMT 410.55 placed');
    assert.equal(await page.isEnabled('#ob-send'), true);

    await page.selectOption('#ob-type', 'MARKET');
    assert.equal(await page.isDisabled('#ob-price'), true);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('ob-price')).opacity), '0.4');
    await page.click('#ob-send');
    assert.equal((await orderAfter(host, 2)).price, null);
    await host.settle('place_order', { error: 'Market closed' });
    await h.expectText(page, '#ob-status', 'Error: Market closed');
    await page.selectOption('#ob-type', 'LIMIT');
    assert.equal(await page.isEnabled('#ob-price'), true);
  });

  it('looks the symbol up after a pause, shows the badge and quote, and subscribes', async () => {
    const { page, host } = await openTrading(suite, {
      table: { lookup_symbols: { result: [{ symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'HTB' }] } },
    });
    // four edits in quick succession (one script turn, so well inside the 350 ms pause)
    await page.evaluate(() => {
      const input = document.getElementById('ob-symbol');
      for (const text of ['a', 'aa', 'aap', ' aapl ']) {
        input.value = text;
        input.dispatchEvent(new Event('input', { bubbles: true }));
      }
    });
    assert.deepEqual(await host.waitForCall('lookup_symbols'), { query: 'aapl' });
    await h.expectText(page, '#ob-symbol-name', 'Apple Inc.');
    await h.expectText(page, '#ob-borrow', 'HTB');
    await h.expectClass(page, '#ob-borrow', 'htb');
    assert.deepEqual(await host.waitForCall('subscribe_quotes'), { symbols: ['AAPL'] });
    // one lookup for the whole burst of typing
    assert.equal((await host.calls('lookup_symbols')).length, 1);
    const quote = await page.evaluate(() => Array.from(document.getElementById('ob-quote').children).map((c) => [c.className, c.textContent]));
    assert.deepEqual(quote, [
      ['bid', '10.12'],
      ['sep', '/'],
      ['ask', '10.20'],
      ['last', 'Last: 10.15'],
    ]);

    // Enter looks up at once; no match clears description and badge, a rejection too
    await host.respond('lookup_symbols', []);
    await page.fill('#ob-symbol', 'NOPE');
    await page.keyboard.press('Enter');
    await host.waitForCall('lookup_symbols', 2);
    await h.expectText(page, '#ob-symbol-name', '');
    await h.expectText(page, '#ob-borrow', '');
    assert.equal((await host.calls('place_order')).length, 0);
    await host.respond('lookup_symbols', [{ symbol: 'MSFT', description: '', borrow_status: null }]);
    await page.fill('#ob-symbol', 'MSFT');
    await page.keyboard.press('Enter');
    await h.expectText(page, '#ob-symbol-name', 'MSFT');
    await host.reject('lookup_symbols', 'Not connected');
    await page.fill('#ob-symbol', 'QQQ');
    await page.keyboard.press('Enter');
    await host.waitForCall('lookup_symbols', 4);
    await h.expectText(page, '#ob-symbol-name', '');
    // a quote with only a last price
    await page.fill('#ob-symbol', 'ZERO');
    await page.waitForFunction(() => document.getElementById('ob-quote').textContent.includes('Last: 5.55'));
  });

  it('reloads the bindings on hotkeys-updated and closes the window on Ctrl+W', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'AAPL');
    await host.respond('get_hotkeys', [{ key: 'F9', action: 'market_buy', quantity: 9, price_offset: null }]);
    await host.emit('hotkeys-updated', null);
    await host.waitForCall('get_hotkeys', 2);
    await page.waitForTimeout(50);
    await page.keyboard.press('Shift+!');
    await page.keyboard.press('F9');
    assert.equal((await orderAfter(host, 1)).quantity, 9);
    assert.equal((await host.calls('place_order')).length, 1);
    // a failed reload leaves no bindings
    await host.reject('get_hotkeys', 'boom');
    await host.emit('hotkeys-updated', null);
    await host.waitForCall('get_hotkeys', 3);
    await page.waitForTimeout(50);
    await page.keyboard.press('F9');
    await page.waitForTimeout(50);
    assert.equal((await host.calls('place_order')).length, 1);

    await page.keyboard.press('Control+KeyW');
    await host.waitForCall('close_window');
  });
  it('says what was placed, then follows each order to its outcome: filled, rejected, cancelled with what filled', async () => {
    const { page, host } = await openTrading(suite);
    await h.enterSymbol(page, host, 'aapl');
    const stateWith = (orders) => ({ state: fx.state({ prices: PRICES, orders }) });

    // A resting limit buy is placed, not bought. IBKR's reply names the order; the refusal
    // comes later, with the gateway's text.
    await host.queue('place_order', { result: 'Order 7 submitted' });
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Buy 100 AAPL LMT 10.13 placed');
    await host.emit('state-update', stateWith([fx.order({ id: '7', symbol: 'AAPL', limit: 10.13 })]));
    await page.waitForTimeout(100);
    assert.equal(await h.text(page, '#ob-status'), 'Buy 100 AAPL LMT 10.13 placed', 'working is not filled');
    const refused = Object.assign(fx.order({ id: '7', symbol: 'AAPL', status: 'REJECTED' }), { actionCode: 'No security definition has been found for the request' });
    await host.emit('state-update', stateWith([refused]));
    await h.expectText(page, '#ob-status', 'Rejected: No security definition has been found for the request');

    // DXtrade's reply is JSON; a fill of an order sent elsewhere says nothing
    await host.queue('place_order', { result: '{"orderId":"55","orderChainId":"55"}' });
    await page.keyboard.press('2');
    await h.expectText(page, '#ob-status', 'Buy 7 AAPL MKT placed');
    await host.emit('state-update', stateWith([fx.order({ id: '99', symbol: 'AAPL', status: 'FILLED', filled: 3, avg: 10 })]));
    await page.waitForTimeout(100);
    assert.equal(await h.text(page, '#ob-status'), 'Buy 7 AAPL MKT placed');
    await host.emit('state-update', stateWith([fx.order({ id: '55', symbol: 'AAPL', qty: 7, status: 'FILLED', filled: 7, avg: 10.2 })]));
    await h.expectText(page, '#ob-status', 'Bought 7 AAPL @ 10.20');

    // 40 of 100 filled, the rest cancelled: the order as sent, and the part that filled
    await host.queue('place_order', { result: 'Order 8 submitted' });
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Buy 100 AAPL LMT 10.13 placed');
    await host.emit('state-update', stateWith([fx.order({ id: '8', symbol: 'AAPL', qty: 100, filled: 40, avg: 10.13, status: 'CANCELLED' })]));
    await h.expectText(page, '#ob-status', 'Cancelled BUY 100 AAPL (40 filled)');

    // an outcome already in the state when the reply comes is told at once, after the placing
    await host.emit('state-update', stateWith([fx.order({ id: '56', symbol: 'AAPL', qty: 1, side: 'SELL', status: 'CANCELLED' })]));
    await host.queue('place_order', { result: '{"orderId":56}' });
    await page.keyboard.press('Alt+1');
    await h.expectText(page, '#ob-status', 'Cancelled SELL 1 AAPL');
    const log = await page.getAttribute('#ob-status', 'title');
    assert.match(log, /Cancelled SELL 1 AAPL\n.*Sell 1 AAPL LMT 10\.15 placed/);
  });

  it('keeps every status text with its time in the message log, opened with m and shown as the status tooltip', async () => {
    const { page, host } = await openTrading(suite, { table: { place_order: { error: 'Order refused: REJECTED \u2014 Insufficient buying power for this order of 100 AAPL' } } });
    await h.enterSymbol(page, host, 'aapl');
    await page.keyboard.press('Shift+!');
    const long = 'Error: Order refused: REJECTED \u2014 Insufficient buying power for this order of 100 AAPL';
    await h.expectText(page, '#ob-status', long);
    const tooltip = await page.getAttribute('#ob-status', 'title');
    assert.match(tooltip, /^\d\d:\d\d:\d\d {2}Error: Order refused: .*100 AAPL\n\d\d:\d\d:\d\d {2}Buying 100 AAPL @ 10\.13\.\.\./);

    await page.keyboard.press('m');
    await h.expectClass(page, '#message-log', 'hidden', false);
    const texts = await page.$$eval('#message-list li .message-text', (els) => els.map((e) => e.textContent));
    assert.equal(texts[0], long);
    assert.equal(texts[1], 'Buying 100 AAPL @ 10.13...');
    await page.keyboard.press('m');
    await h.expectClass(page, '#message-log', 'hidden');

    // the last 200 only
    await page.fill('#ob-symbol', '');
    await page.evaluate(() => document.activeElement.blur());
    for (let i = 0; i < 205; i++) await page.keyboard.press('Shift+!');
    await page.keyboard.press('m');
    assert.equal(await page.locator('#message-list li').count(), 200);
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#message-log', 'hidden');
    await h.expectClass(page, '#config-modal', 'hidden');
  });
});
