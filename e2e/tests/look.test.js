// The window's look: the header row never overlaps at the default and the minimum window
// size, the page keeps its fixed fonts and unselectable text, and every theme is drawn
// (screenshots of the main states go to e2e/artifacts/).
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const THEMES = ['default', 'terminal', 'cyberpunk', 'blood', 'metal'];

function busyState() {
  const t = (m) => `2026-12-15T14:${String(m).padStart(2, '0')}:00Z`;
  return fx.state({
    positions: [
      fx.position('AAPL', 300, 56160, 187.2),
      fx.position('TSLA', -20, -4812.4, 240.62),
      fx.position('NVDA', 150, 18150.75, 121.005),
    ],
    orders: [
      fx.order({ chain: 'a', symbol: 'AAPL', side: 'BUY', qty: 300, limit: 187.2, avg: 187.2, filled: 300, status: 'FILLED', time: t(1) }),
      fx.order({ chain: 'b', symbol: 'TSLA', side: 'SELL', qty: 20, limit: 240.62, avg: 240.62, filled: 20, status: 'FILLED', time: t(2) }),
      fx.order({ chain: 'c', symbol: 'AAPL', side: 'SELL', qty: 100, limit: 188.1, avg: 188.1, filled: 100, status: 'FILLED', effect: 'CLOSING', time: t(3) }),
      fx.order({ chain: 'd', symbol: 'NVDA', side: 'BUY', qty: 150, limit: 121.01, status: 'WORKING', time: t(4) }),
      fx.order({ chain: 'e', symbol: 'MSFT', side: 'BUY', qty: 50, limit: 410.5, status: 'CANCELLED', time: t(5) }),
    ],
    prices: { AAPL: fx.quote('AAPL', 187.2, 187.3, 187.25) },
    short_locate_requests: [
      fx.locate({ id: 'L1', symbol: 'GME', qty: 500, status: 'ACCEPTED', quote: fx.locateQuote({ rate: 0.021, total: 10.5 }) }),
      fx.locate({ id: 'L2', symbol: 'AMC', qty: 2000, status: 'DECLINED', quote: fx.locateQuote({ rate: 0.0075, total: 15 }) }),
    ],
  });
}

async function noOverlap(page) {
  return page.evaluate(() => {
    const r = (sel) => document.querySelector(sel).getBoundingClientRect();
    const left = r('.toolbar-left');
    const metrics = r('#metrics-bar');
    const right = [r('#locate-toggle'), r('#account-info')].filter((b) => b.width > 0);
    const firstRight = Math.min(...right.map((b) => b.left));
    return { leftEnd: left.right, metricsStart: metrics.left, metricsEnd: metrics.right, rightStart: firstRight };
  });
}

describe('look of the window', () => {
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

  it('keeps the toolbar, metrics and account block apart at 1000 and 900 pixels', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: busyState() });
    await host.emit('short-locate-destinations', ['LOCATE_ONE_SHORT_LOCATE']);
    await h.expectClass(page, '#locate-toggle', 'hidden', false);
    for (const width of [1000, 900]) {
      await page.setViewportSize({ width, height: 620 });
      const b = await noOverlap(page);
      assert.ok(b.leftEnd <= b.metricsStart, `width ${width}: ${JSON.stringify(b)}`);
      assert.ok(b.metricsEnd <= b.rightStart, `width ${width}: ${JSON.stringify(b)}`);
      assert.equal(b.metricsStart, 320);
    }
    const style = await page.evaluate(() => {
      const cs = getComputedStyle(document.body);
      return [cs.fontSize, cs.fontFamily, cs.userSelect];
    });
    assert.deepEqual(style, ['13px', "\"JetBrains Mono\", \"Fira Code\", \"SF Mono\", \"Cascadia Code\", Consolas, monospace", 'none']);
  });

  it('draws the main states in every theme', async () => {
    const { page, host } = await h.openWindow(suite, {
      snapshot: busyState(),
      table: {
        get_hotkeys: { result: [{ key: 'Shift+!', action: 'limit_buy', quantity: 100, price_offset: null }] },
        lookup_symbols: { result: [{ symbol: 'AAPL', description: 'Apple Inc.', borrow_status: 'ETB' }] },
      },
    });
    await host.emit('short-locate-destinations', ['LOCATE_ONE_SHORT_LOCATE', 'ROUTE_TWO_SHORT_LOCATE']);
    await h.enterSymbol(page, host, 'AAPL');
    await h.expectText(page, '#ob-symbol-name', 'Apple Inc.');
    await page.keyboard.press('Shift+!');
    await h.expectText(page, '#ob-status', 'Buy 100 AAPL LMT 187.20 placed');
    await page.keyboard.press('l');
    await h.expectClass(page, '#locate-pane', 'hidden', false);
    const expires = new Date(Date.now() + 25000).toISOString();
    await host.emit('short-locate-update', fx.locate({ id: 'L3', symbol: 'BBBY', qty: 1000, quote: fx.locateQuote({ available: 1000, expiresAt: expires }) }));
    await h.expectClass(page, '#locate-quote', 'hidden', false);
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    for (const theme of THEMES) {
      await page.evaluate((t) => {
        if (t === 'default') document.documentElement.removeAttribute('data-theme');
        else document.documentElement.setAttribute('data-theme', t);
      }, theme);
      await screenshot(page, `theme-${theme}`);
    }
    await page.evaluate(() => document.documentElement.removeAttribute('data-theme'));
    await page.keyboard.press('Shift+?');
    await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('visible'));
    await page.waitForTimeout(300);
    await screenshot(page, 'splash');
    await page.waitForTimeout(60);
    await page.keyboard.press('F2');
    await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('hidden'));
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden', false);
    await screenshot(page, 'settings');
  });
});
