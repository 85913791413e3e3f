// The host's quote-feed-status on the page: "delayed" beside the quote line of the bar's symbol
// while its quotes are delayed, the reason in the order-bar status when a symbol has none, and
// the bar's symbol asked for again when a new session connects.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const PRICES = { AAPL: fx.quote('AAPL', 10.12, 10.2, 10.15), MSFT: fx.quote('MSFT', 400, 400.1, 400.05) };

function quoteLine(page) {
  return page.evaluate(() => Array.from(document.getElementById('ob-quote').children).map((c) => [c.className, c.textContent]));
}

describe('quote feed status', () => {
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

  it('marks delayed quotes of the bar symbol and shows why a symbol has none', async () => {
    const { page, host } = await h.openWindow(suite, {
      table: { lookup_symbols: { result: [{ symbol: 'AAPL', description: 'Apple Inc.', borrow_status: null }] } },
      snapshot: fx.state({ prices: PRICES }),
    });
    await h.enterSymbol(page, host, 'AAPL');
    await host.waitForCall('subscribe_quotes');
    await h.expectText(page, '#ob-quote .last', 'Last: 10.15');

    await host.emit('quote-feed-status', { symbol: 'AAPL', delayed: true, reason: null });
    await h.expectText(page, '#ob-quote .delayed', 'delayed');
    assert.deepEqual((await quoteLine(page)).at(-1), ['delayed', 'delayed']);
    // The mark stays through later quotes, and another symbol's status leaves it alone.
    await host.emit('state-update', { state: fx.state({ prices: { AAPL: fx.quote('AAPL', 10.3, 10.4, 10.35) } }) });
    await h.expectText(page, '#ob-quote .last', 'Last: 10.35');
    await host.emit('quote-feed-status', { symbol: 'MSFT', delayed: false, reason: null });
    assert.deepEqual((await quoteLine(page)).at(-1), ['delayed', 'delayed']);
    await screenshot(page, 'quote-delayed');

    // Live again: the mark goes.
    await host.emit('quote-feed-status', { symbol: 'AAPL', delayed: false, reason: null });
    await page.waitForFunction(() => document.querySelector('#ob-quote .delayed') === null);

    const reason = 'No quotes for AAPL: Requested market data is not subscribed. Delayed market data is not enabled. (error 10168)';
    await host.emit('quote-feed-status', { symbol: 'AAPL', delayed: false, reason });
    await h.expectText(page, '#ob-status', reason);
    await h.expectClass(page, '#ob-status', 'error');
    // Another symbol's reason is not the bar's business.
    await host.emit('quote-feed-status', { symbol: 'MSFT', delayed: false, reason: 'No quotes for MSFT: x' });
    assert.equal(await h.text(page, '#ob-status'), reason);
  });

  it('asks for the bar symbol again when a session connects, and forgets delayed marks on disconnect', async () => {
    const { page, host } = await h.openWindow(suite, {
      table: { lookup_symbols: { result: [{ symbol: 'AAPL', description: 'Apple Inc.', borrow_status: null }] } },
      snapshot: fx.state({ prices: PRICES }),
    });
    await h.enterSymbol(page, host, 'AAPL');
    await host.waitForCall('subscribe_quotes', 1);
    await host.emit('quote-feed-status', { symbol: 'AAPL', delayed: true, reason: null });
    await h.expectText(page, '#ob-quote .delayed', 'delayed');

    await host.emit('connection-status', fx.DISCONNECTED);
    await h.expectText(page, '#connect-btn', 'Connect');
    await page.waitForFunction(() => document.querySelector('#ob-quote .delayed') === null);

    await host.emit('connection-status', fx.CONNECTED);
    assert.deepEqual(await host.waitForCall('subscribe_quotes', 2), { symbols: ['AAPL'] });
  });
});
