// The order bar's lookup: the list of matching symbols (keyboard and mouse), the name that always
// belongs to the symbol in the bar, the refusal of an order for a symbol the platform does not
// know, and the borrow badge as the host derives it.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const AAPL = { symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' };
const AAL = { symbol: 'AAL', description: 'American Airlines Group', borrow_status: null };
const AAON = { symbol: 'AAON', description: 'AAON Inc.', borrow_status: null };
const MARKET_BUY = { key: 'F2', action: 'market_buy', quantity: 5, price_offset: null };

// The list under the symbol field as the page draws it: each entry's symbol, ">" marking the one
// the arrows chose; [] while it is hidden.
function listedNow() {
  const box = document.getElementById('ob-suggest');
  if (box.classList.contains('hidden')) return [];
  return Array.from(box.children).map((li) => (li.classList.contains('active') ? '>' : '') + li.querySelector('.sg-symbol').textContent);
}

async function expectListed(page, expected) {
  const want = JSON.stringify(expected);
  const end = Date.now() + 5000;
  for (;;) {
    const seen = JSON.stringify(await page.evaluate(listedNow));
    if (seen === want) return;
    if (Date.now() > end) throw new Error(`list: expected ${want}, saw ${seen}`);
    await h.sleep(20);
  }
}

// Types into the symbol field (it keeps the focus) and waits for the lookup of that text.
async function type(page, host, text) {
  const before = (await host.calls('lookup_symbols')).length;
  await page.fill('#ob-symbol', text);
  await host.waitForCall('lookup_symbols', before + 1);
}

describe('symbol lookup', () => {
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

  it('lists the matches and takes the one chosen by keyboard or mouse', async () => {
    const { page, host } = await h.openWindow(suite, { table: { lookup_symbols: { result: [AAPL, AAL, AAON] } } });
    await type(page, host, 'aa');
    await expectListed(page, ['AAPL', 'AAL', 'AAON']);
    // no match is "AA": nothing is named for it, and the market view still follows the bar
    assert.equal(await h.text(page, '#ob-symbol-name'), '');
    await h.expectText(page, '#market-symbol', 'AA');

    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await expectListed(page, ['AAPL', '>AAL', 'AAON']);
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp'); // wraps to the last
    await expectListed(page, ['AAPL', 'AAL', '>AAON']);
    await page.keyboard.press('ArrowDown'); // and back to the first
    await page.keyboard.press('Enter');
    await expectListed(page, []);
    assert.equal(await page.inputValue('#ob-symbol'), 'AAPL');
    await h.expectText(page, '#ob-symbol-name', 'Apple Inc.');
    await h.expectText(page, '#ob-borrow', 'ETB');
    await h.expectText(page, '#market-symbol', 'AAPL');
    assert.deepEqual(await host.waitForCall('subscribe_quotes'), { symbols: ['AAPL'] });

    // Escape closes the list, not into the settings dialog
    await type(page, host, 'aa');
    await expectListed(page, ['AAPL', 'AAL', 'AAON']);
    await page.keyboard.press('Escape');
    await expectListed(page, []);
    await h.expectClass(page, '#config-modal', 'hidden');

    // the mouse
    await type(page, host, 'aa');
    await expectListed(page, ['AAPL', 'AAL', 'AAON']);
    await page.click('#ob-suggest li:nth-child(2)');
    await expectListed(page, []);
    assert.equal(await page.inputValue('#ob-symbol'), 'AAL');
    await h.expectText(page, '#ob-symbol-name', 'American Airlines Group');
    await h.expectText(page, '#ob-borrow', '');
    assert.deepEqual(await host.waitForCall('subscribe_quotes', 2), { symbols: ['AAL'] });
  });

  it('never shows the name of an earlier text', async () => {
    const { page, host } = await h.openWindow(suite, { table: { lookup_symbols: { result: [AAPL] } } });
    await type(page, host, 'AAPL');
    await h.expectText(page, '#ob-symbol-name', 'Apple Inc.');
    // the old name goes as the text changes, before any answer
    await host.queue('lookup_symbols', { pending: true });
    await page.fill('#ob-symbol', 'A');
    await h.expectText(page, '#ob-symbol-name', '');
    await h.expectText(page, '#ob-borrow', '');
    await host.waitForCall('lookup_symbols', 2);
    // the answer for "AAPL" comes first; the one for "A" comes late and is dropped
    await type(page, host, 'AAPL');
    await h.expectText(page, '#ob-symbol-name', 'Apple Inc.');
    await host.settle('lookup_symbols', { result: [{ symbol: 'A', description: 'Agilent Technologies', borrow_status: 'HTB' }] });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    assert.equal(await h.text(page, '#ob-symbol-name'), 'Apple Inc.');
    assert.equal(await h.text(page, '#ob-borrow'), 'ETB');
    assert.deepEqual(await page.evaluate(listedNow), []);
  });

  it('refuses an order for a symbol the platform does not know, from SEND and from a hotkey', async () => {
    const { page, host } = await h.openWindow(suite, {
      table: { get_hotkeys: { result: [MARKET_BUY] }, lookup_symbols: { result: [AAPL, AAL] } },
    });
    const cases = [
      { symbol: 'AA', send: () => page.click('#ob-send') },
      { symbol: 'AB', send: () => page.keyboard.press('F2') },
    ];
    await page.selectOption('#ob-type', 'MARKET');
    for (const c of cases) {
      await type(page, host, c.symbol);
      await expectListed(page, ['AAPL', 'AAL']);
      await page.evaluate(() => document.activeElement.blur());
      await c.send();
      await h.expectText(page, '#ob-status', 'Unknown symbol ' + c.symbol);
    }
    assert.equal((await host.calls('place_order')).length, 0);
    // the refusal is about AB: it goes with AB from the bar
    await type(page, host, 'AAL');
    await h.expectText(page, '#ob-status', '');
    // a lookup that failed learnt nothing: AA, unknown before, goes to the host
    await host.queue('lookup_symbols', { pending: true });
    await h.enterSymbol(page, host, 'AA');
    await host.settle('lookup_symbols', { error: 'Symbol lookup failed: HTTP error: 500' });
    await page.click('#ob-send');
    assert.equal((await host.waitForOrderCall('place_order', 1)).symbol, 'AA');

    // a symbol the lookup knows goes out; so does one never looked up (the host decides)
    await h.enterSymbol(page, host, 'AAPL');
    await page.keyboard.press('F2');
    assert.equal((await host.waitForOrderCall('place_order', 2)).symbol, 'AAPL');
    await host.reject('lookup_symbols', 'Not connected');
    await h.enterSymbol(page, host, 'ZZZZ');
    await page.click('#ob-send');
    assert.equal((await host.waitForOrderCall('place_order', 3)).symbol, 'ZZZZ');
  });

  it('shows the borrow status the host derived, as instruments change', async () => {
    const { page, host } = await h.openWindow(suite, { table: { lookup_symbols: { result: [AAPL] } } });
    await h.enterSymbol(page, host, 'AAPL');
    await h.expectText(page, '#ob-borrow', 'ETB');
    await h.expectClass(page, '#ob-borrow', 'etb');
    const cases = [
      { statuses: { AAPL: 'HTB', TSLA: 'ETB' }, badge: 'HTB', cls: 'htb' },
      { statuses: { TSLA: 'HTB' }, badge: 'HTB', cls: 'htb' }, // not about AAPL: unchanged
      { statuses: { AAPL: 'ETB' }, badge: 'ETB', cls: 'etb' },
      { statuses: { AAPL: null }, badge: '', cls: '' },
    ];
    for (const c of cases) {
      await host.emit('borrow-status', { statuses: c.statuses });
      await h.expectText(page, '#ob-borrow', c.badge);
      assert.equal(await page.evaluate(() => document.getElementById('ob-borrow').className), c.cls);
    }
    // the vendor's fields in a state are the host's to read, not the page's
    await host.emit('borrow-status', { statuses: { AAPL: 'ETB' } });
    await h.expectText(page, '#ob-borrow', 'ETB');
    await host.emit('state-update', { state: fx.state({ instruments: [fx.instrument('AAPL', 'Apple Inc.', { VELOCITY_EASY_TO_BORROW: 'false' })] }) });
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r()))));
    assert.equal(await h.text(page, '#ob-borrow'), 'ETB');
  });
});
