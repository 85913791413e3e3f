// The host's journal-warning: orders are not being saved, said in the toolbar in full until the
// next session connects.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

describe('order journal warning', () => {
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
});
