// What the host warns of in the toolbar: orders not being saved (journal-warning, until the next
// session connects) and a password left in config.toml at start-up (get_warnings, for good).
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

describe('host warnings', () => {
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

  it('stays in sight until the next connect, ignoring malformed events', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state() });
    const warning = () => page.evaluate(() => {
      const w = document.getElementById('journal-warning');
      return [w.classList.contains('hidden'), w.textContent, w.title];
    });
    assert.deepEqual(await warning(), [true, '', '']);

    const text = 'Order journal: disk I/O error \u2014 orders are kept and written when it works again';
    await host.emit('journal-warning', { message: 42 });
    await host.emit('journal-warning', null);
    await host.emit('journal-warning', { message: text });
    await h.expectText(page, '#journal-warning', '\u26a0 ' + text);
    assert.deepEqual(await warning(), [false, '\u26a0 ' + text, text]);

    // Still there through a disconnect, gone when a new session connects.
    await host.emit('connection-status', fx.DISCONNECTED);
    assert.equal((await warning())[0], false);
    await host.emit('connection-status', fx.CONNECTED);
    await page.waitForFunction(() => document.getElementById('journal-warning').classList.contains('hidden'));
  });

  it('shows a broker notice in the order-bar status and keeps it in the message log', async () => {
    const { page, host } = await h.openWindow(suite, { snapshot: fx.state() });
    const text = 'Order 1003: Order TIF was set to DAY based on order preset. (10349)';
    await host.emit('broker-notice', { text: 7 });
    await host.emit('broker-notice', { text });
    await h.expectText(page, '#ob-status', text);
    const logged = await page.evaluate(() => document.getElementById('ob-status').title);
    assert.match(logged, /Order 1003: Order TIF was set to DAY/);
  });
});

describe('start-up warnings', () => {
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

  it('shows a password left in the file for as long as the window runs', async () => {
    const text = 'Password left in config.toml: the credential store refused it (no Secret Service)';
    const { page, host } = await h.openWindow(suite, { table: { get_warnings: { result: [text, 7] } }, snapshot: fx.state() });
    await h.expectText(page, '#startup-warning', '\u26a0 ' + text);
    await host.emit('connection-status', fx.DISCONNECTED);
    await host.emit('connection-status', fx.CONNECTED);
    assert.equal(await page.evaluate(() => document.getElementById('startup-warning').textContent), '\u26a0 ' + text);
    assert.equal(await page.evaluate(() => document.getElementById('journal-warning').classList.contains('hidden')), true);
    // and in full in the message log
    assert.ok((await page.getAttribute('#ob-status', 'title')).includes(text));
  });
});
