// Small helpers shared by the page tests: waiting for texts and classes, the splash, and a
// one-call "connected window" set-up over the fake host.
'use strict';

const { FakeHost } = require('./fake-host');
const fx = require('./fixtures');
const { textCutOf } = require('./text-cut');

// Waits until the element's text equals the expected text; the error names what was seen.
async function expectText(page, selector, expected, timeout = 5000) {
  try {
    await page.waitForFunction(
      ([sel, want]) => {
        const e = document.querySelector(sel);
        return e !== null && e.textContent === want;
      },
      [selector, expected],
      { timeout }
    );
  } catch (_) {
    const seen = await page.evaluate((sel) => {
      const e = document.querySelector(sel);
      return e === null ? '<no element>' : e.textContent;
    }, selector);
    throw new Error(`${selector}: expected text ${JSON.stringify(expected)}, saw ${JSON.stringify(seen)}`);
  }
}

async function expectClass(page, selector, cls, present = true, timeout = 5000) {
  try {
    await page.waitForFunction(
      ([sel, c, on]) => {
        const e = document.querySelector(sel);
        return e !== null && e.classList.contains(c) === on;
      },
      [selector, cls, present],
      { timeout }
    );
  } catch (_) {
    const seen = await page.evaluate((sel) => {
      const e = document.querySelector(sel);
      return e === null ? '<no element>' : e.className;
    }, selector);
    throw new Error(`${selector}: expected class ${cls} ${present ? 'present' : 'absent'}, classes ${JSON.stringify(seen)}`);
  }
}

function text(page, selector) {
  return page.evaluate((sel) => {
    const e = document.querySelector(sel);
    return e === null ? null : e.textContent;
  }, selector);
}

// Cell texts of a table body, one array per row.
function rows(page, tableId) {
  return page.evaluate(
    (id) => Array.from(document.getElementById(id).tBodies[0].rows).map((r) => Array.from(r.cells).map((c) => c.textContent)),
    tableId
  );
}

// Waits until the table body's cell texts, passed through pick (row => value), equal the expected
// list; the error shows what was seen. Totals and dialogs are drawn as an event arrives, tables
// on the next frame: a table read after them must wait too.
async function expectRows(page, tableId, expected, pick = (r) => r, timeout = 5000) {
  const want = JSON.stringify(expected);
  const end = Date.now() + timeout;
  for (;;) {
    const seen = (await rows(page, tableId)).map(pick);
    if (JSON.stringify(seen) === want) return;
    if (Date.now() > end) throw new Error(`${tableId}: expected rows ${want}, saw ${JSON.stringify(seen)}`);
    await sleep(20);
  }
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// The start-up splash swallows the first key; dismiss it once its guard time has passed.
async function dismissSplash(page) {
  await page.waitForFunction(() => {
    const s = document.getElementById('hotkey-splash');
    return s && !s.classList.contains('hidden') && s.classList.contains('visible');
  });
  await sleep(80);
  await page.keyboard.press('F2');
  await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('hidden'));
}

// Opens the page on a fake host, dismisses the splash and (unless connected is false) brings
// the window into the connected look with one state snapshot and, when given, the host's P&L.
async function openWindow(suite, { table = {}, snapshot = fx.state(), connected = true, pnl = null } = {}) {
  const host = new FakeHost(table);
  const opened = await suite.open(host);
  await host.ready();
  await dismissSplash(opened.page);
  if (connected) {
    await host.emit('connection-status', fx.CONNECTED);
    if (snapshot) await host.emit('state-update', { state: snapshot });
    if (pnl) await host.emit('pnl-update', pnl);
    await expectText(opened.page, '#connect-btn', 'Disconnect');
  }
  return { ...opened, host };
}

// Types a symbol into the order bar and waits for its lookup to have been asked.
async function enterSymbol(page, host, symbol) {
  const before = (await host.calls('lookup_symbols')).length;
  await page.fill('#ob-symbol', symbol);
  await host.waitForCall('lookup_symbols', before + 1);
  await page.evaluate(() => document.activeElement && document.activeElement.blur());
}

// Waits until the element shows the text, then fails if any of it is cut (text-cut.js).
async function expectReadable(page, selector, expected, timeout = 5000) {
  await expectText(page, selector, expected, timeout);
  const cut = await page.evaluate(textCutOf, selector);
  if (cut) throw new Error(`${selector} ${JSON.stringify(expected)} is cut: ${cut}`);
}

module.exports = { expectReadable, expectText, expectClass, expectRows, text, rows, sleep, dismissSplash, openWindow, enterSymbol };
