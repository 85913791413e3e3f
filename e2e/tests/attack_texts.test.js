// A hostile platform's words on the page: a refusal holding markup and control characters is
// shown as text and runs nothing, and the next good order's outcome replaces it.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

describe('hostile refusal texts', () => {
  let suite;
  before(async () => {
    suite = await Suite.start();
  });
  after(async () => {
    await suite.stop();
  });
  afterEach(async () => {
    await suite.close(); // fails on a page error or a content-policy violation
  });

  it('shows markup as text, runs none of it, and gives way to the next outcome', async () => {
    const { page, host } = await h.openWindow(suite, {
      snapshot: fx.state({ prices: { AAPL: fx.quote('AAPL', 10.12, 10.13, 10.13) } }),
      table: { get_hotkeys: { result: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null }] } },
    });
    await h.enterSymbol(page, host, 'AAPL');
    const cases = [
      'Order refused: E1 \u2014 <img src=x onerror="window.__ran=1"><b>bold</b>',
      'Order refused: E2 \u2014 <script>window.__ran=2</script>',
      'Order refused: E3 \u2014 a\u202Eb\u0007c',
    ];
    for (const refusal of cases) {
      await host.reject('place_order', refusal);
      await page.keyboard.press('Shift+!');
      await h.expectText(page, '#ob-status', 'Error: ' + refusal);
      assert.equal(await page.evaluate(() => document.querySelectorAll('#order-bar img, #order-bar script, #order-bar b').length), 0);
    }
    assert.equal(await page.evaluate(() => window.__ran), undefined);
    await host.respond('place_order', '{"orderId":"10"}');
    await page.keyboard.press('Shift+!');
    await h.expectReadable(page, '#ob-status', 'Buy 100 AAPL LMT 10.12 placed');
  });
});
