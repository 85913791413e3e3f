// The market view of the order bar's symbol: the time & sales tape fed by trade-prints batches
// (colours by side, newest on top, at most 200 rows, other symbols left out) and the tick chart
// with the position's average price and the working orders' limits, drawn once per frame.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

const LOOKUP = { lookup_symbols: { result: [{ symbol: 'AAPL', description: 'Apple Inc.', borrow_status: null }] } };
const print = (size, price = 187.25, side = 'between') => ({ time: 1765800000000 + size, price, size, side });

function tapeRows(page) {
  return page.evaluate(() => Array.from(document.querySelectorAll('#tape-table tbody tr')).map((tr) => [tr.className, ...Array.from(tr.cells).map((c) => c.textContent)]));
}

function levels(page) {
  return page.evaluate(() => JSON.parse(document.getElementById('chart-canvas').dataset.levels || '[]'));
}

describe('market view', () => {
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

  it('puts each batch on top of the tape, coloured by side, 200 rows at most', async () => {
    const { page, host } = await h.openWindow(suite, { table: LOOKUP });
    await h.enterSymbol(page, host, 'aapl');
    await host.emit('trade-prints', {
      symbol: 'AAPL',
      prints: [print(1, 187.3, 'ask'), print(2, 187.2, 'bid'), print(3, 187.25, 'between'), print(4, 187.25, null)],
    });
    await page.waitForFunction(() => document.querySelectorAll('#tape-table tbody tr').length === 4);
    const rows = await tapeRows(page);
    assert.deepEqual(
      rows.map((r) => [r[0], r[2], r[3]]),
      [
        ['print-unknown', '187.25', '4'],
        ['print-between', '187.25', '3'],
        ['print-bid', '187.20', '2'],
        ['print-ask', '187.30', '1'],
      ],
    );
    assert.match(rows[0][1], /^\d\d:\d\d:\d\d$/);
    // Colours are the theme's: at the ask the positive colour, at the bid the negative one.
    const colours = await page.evaluate(() => {
      const css = getComputedStyle(document.documentElement);
      const probe = document.createElement('span');
      document.body.appendChild(probe);
      const resolve = (name) => {
        probe.style.color = css.getPropertyValue(name).trim();
        return getComputedStyle(probe).color;
      };
      const cell = (cls) => getComputedStyle(document.querySelector('#tape-table tr.' + cls + ' td')).color;
      const out = { ask: [cell('print-ask'), resolve('--positive')], bid: [cell('print-bid'), resolve('--negative')] };
      probe.remove();
      return out;
    });
    assert.equal(colours.ask[0], colours.ask[1]);
    assert.equal(colours.bid[0], colours.bid[1]);
    assert.notEqual(colours.ask[0], colours.bid[0]);
    await screenshot(page, 'market-tape');

    // Another symbol's prints are not this tape's; a burst of batches within one task leaves the
    // newest 200, in order.
    await host.emit('trade-prints', { symbol: 'MSFT', prints: [print(999, 400)] });
    const burst = [];
    for (let b = 0; b < 30; b++) burst.push({ event: 'trade-prints', payload: { symbol: 'AAPL', prints: Array.from({ length: 10 }, (_, i) => print(5 + b * 10 + i)) } });
    await host.emitBurst(burst);
    await page.waitForFunction(() => document.querySelector('#tape-table tbody tr td:nth-child(3)').textContent === '304');
    const capped = await tapeRows(page);
    assert.equal(capped.length, 200);
    assert.deepEqual(
      capped.map((r) => Number(r[3])),
      Array.from({ length: 200 }, (_, i) => 304 - i),
    );

    // A new symbol starts its tape afresh.
    await h.enterSymbol(page, host, 'MSFT');
    await page.waitForFunction(() => document.querySelectorAll('#tape-table tbody tr').length === 0);
    await h.expectText(page, '#tape-empty', 'No prints');
  });

  it('draws the position and working orders as lines, once per frame however many updates', async () => {
    const snapshot = fx.state({
      positions: [fx.position('AAPL', 100, 18705, 187.05), fx.position('TSLA', -20, -4812.4, 240.62)],
      orders: [
        fx.order({ chain: 'o1', symbol: 'AAPL', side: 'BUY', limit: 186.9 }),
        fx.order({ chain: 'o2', symbol: 'AAPL', side: 'SELL', limit: 187.6 }),
        fx.order({ chain: 'o3', symbol: 'AAPL', side: 'SELL', limit: 187.4, status: 'FILLED', filled: 100, avg: 187.4 }),
        fx.order({ chain: 'o4', symbol: 'TSLA', side: 'BUY', limit: 239 }),
      ],
    });
    const { page, host } = await h.openWindow(suite, { table: LOOKUP, snapshot });
    await h.enterSymbol(page, host, 'AAPL');
    await page.waitForFunction(() => document.getElementById('chart-canvas').dataset.levels);
    assert.deepEqual(await levels(page), [
      { kind: 'sell', price: 187.6 },
      { kind: 'avg', price: 187.05 },
      { kind: 'buy', price: 186.9 },
    ]);

    // 100 quotes within one task, then two frames: one drawing, of the newest quote.
    const before = await page.evaluate(() => Number(document.getElementById('chart-canvas').dataset.draws));
    const updates = [];
    for (let i = 1; i <= 100; i++) updates.push({ event: 'state-update', payload: { state: fx.state({ ...snapshot, prices: { AAPL: fx.quote('AAPL', 187.2 + i / 100, 187.3 + i / 100, 187.25 + i / 100) } }) } });
    await host.emitBurst(updates);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const after = await page.evaluate(() => Number(document.getElementById('chart-canvas').dataset.draws));
    assert.equal(after - before, 1);
    await h.expectText(page, '#ob-quote .last', 'Last: 188.25');

    // The order filled: its line goes. The position closed: the average goes.
    await host.emit('state-update', {
      state: fx.state({ ...snapshot, positions: [], orders: [fx.order({ chain: 'o1', symbol: 'AAPL', side: 'BUY', limit: 186.9, status: 'CANCELLED' }), snapshot.orders[1]] }),
    });
    await page.waitForFunction(() => JSON.parse(document.getElementById('chart-canvas').dataset.levels).length === 1);
    assert.deepEqual(await levels(page), [{ kind: 'sell', price: 187.6 }]);
    // The canvas shows the theme's colours: the sell line in the ask colour.
    const painted = await page.evaluate(() => {
      const c = document.getElementById('chart-canvas');
      const ctx = c.getContext('2d');
      const want = getComputedStyle(document.documentElement).getPropertyValue('--ask-color').trim();
      const probe = document.createElement('canvas').getContext('2d');
      probe.fillStyle = want;
      probe.fillRect(0, 0, 1, 1);
      const [r, g, b] = probe.getImageData(0, 0, 1, 1).data;
      const data = ctx.getImageData(0, 0, c.width, c.height).data;
      for (let i = 0; i < data.length; i += 4) if (data[i] === r && data[i + 1] === g && data[i + 2] === b) return true;
      return false;
    });
    assert.ok(painted, 'no pixel in the ask colour');
    await screenshot(page, 'market-chart');
  });
});
