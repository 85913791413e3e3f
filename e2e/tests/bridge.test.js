// The page over a JSON-lines host process: first over a small stub host (the bridge adapter
// on its own), then over the real `brisklot-gui --headless` when it has been built
// (BRISKLOT_GUI_EXE, else gui/brisklot-gui of $BRISKLOT_BUILD or of the repository's build/).
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { Suite } = require('../lib/launcher');
const { HeadlessBridge } = require('../lib/headless-bridge');
const h = require('../lib/harness');

const STUB = path.resolve(__dirname, '..', 'lib', 'stub-host.js');
const REAL =
  process.env.BRISKLOT_GUI_EXE ||
  path.join(process.env.BRISKLOT_BUILD || path.resolve(__dirname, '..', '..', 'build'), 'gui', 'brisklot-gui');
const haveReal = fs.existsSync(REAL);

describe('page over a headless host process', () => {
  let suite;
  let bridge;
  before(async () => {
    suite = await Suite.start();
  });
  after(async () => {
    await suite.stop();
  });
  afterEach(async () => {
    await suite.close();
    if (bridge) await bridge.stop();
    bridge = null;
  });

  it('carries commands, replies, rejections and events through the stub host', async () => {
    bridge = new HeadlessBridge({ exe: STUB }).start();
    const { page } = await suite.open(bridge);
    await h.expectText(page, '#version-badge', 'v0.5.43 (6dfad086)');
    await h.expectText(page, '#splash-trade-keys .splash-row .splash-key', 'Shift+!');
    await h.dismissSplash(page);
    await page.click('#connect-btn');
    await h.expectText(page, '#status-text', 'dxTrade');
    await h.expectText(page, '#m-equity', '1000.00');
    await h.expectText(page, '#account-desc', 'STUB-1001 \u00b7 Paper \u00b7 STOCK \u00b7 USD');

    await page.fill('#ob-symbol', 'AAPL');
    await page.fill('#ob-qty', '3');
    await page.fill('#ob-price', '12.5');
    await page.click('#ob-send');
    await h.expectText(page, '#ob-status', 'Buy 3 AAPL LMT 12.50 placed');

    await page.click('#connect-btn');
    await h.expectText(page, '#status-text', 'Disconnected');
    await assert.rejects(bridge.invoke('place_order', { symbol: 'AAPL' }), (e) => e === 'Not connected');
    await assert.rejects(bridge.invoke('no_such_command'), (e) => e === 'Unknown command: no_such_command');
    assert.deepEqual(
      bridge.events.map((e) => e.event),
      ['connection-status', 'state-update', 'connection-status']
    );
    assert.deepEqual(bridge.protocolErrors, []);
    const exit = await bridge.stop();
    assert.equal(exit.code, 0);
  });

  it('drives the real host: version, settings saved to config.toml, theme, failed connect', { skip: !haveReal && `no host at ${REAL}` }, async () => {
    const appdata = fs.mkdtempSync(path.join(os.tmpdir(), 'brisklot-e2e-'));
    try {
      bridge = new HeadlessBridge({
        exe: REAL,
        env: Object.assign({}, process.env, { APPDATA: appdata, BRISKLOT_KEYRING: 'memory' }),
      }).start();
      const { page } = await suite.open(bridge);
      // the version names the commit the host was built from
      const version = await bridge.invoke('get_version');
      assert.match(version, /^0\.5\.43 \(([0-9a-f]{7,}( modified)?|unknown)\)$/);
      await h.expectText(page, '#version-badge', 'v' + version);
      await h.expectText(page, '#splash-trade-keys .splash-none', 'No hotkeys configured');
      await h.dismissSplash(page);
      assert.equal(await h.text(page, '#status-text'), 'Disconnected');

      // without a configuration a connect fails with the host's text behind the prefix
      await page.click('#connect-btn');
      await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Error: '));
      assert.equal(await page.isEnabled('#connect-btn'), true);

      await page.keyboard.press('Escape');
      await h.expectClass(page, '#config-modal', 'hidden', false);
      await page.selectOption('#cfg-broker', 'dxtrade');
      await page.fill('#cfg-url', 'https://127.0.0.1:9');
      await page.fill('#cfg-user', 'alice');
      await page.fill('#cfg-pass', ' pw ');
      await page.click('#cfg-save');
      await h.expectText(page, '#status-text', 'Config saved');
      const file = path.join(appdata, 'brisklot', 'config.toml');
      const toml = fs.readFileSync(file, 'utf8');
      assert.match(toml, /base_url\s*=\s*["']https:\/\/127\.0\.0\.1:9["']/);
      assert.doesNotMatch(toml, /alice|pw/);
      // the password stays in the host: the page learns only that one is stored
      assert.deepEqual(await bridge.invoke('get_config').then((c) => [c.username, c.password, c.password_stored]), ['alice', '', true]);

      await page.keyboard.press('t');
      await h.expectText(page, '#ob-status', 'Theme: Terminal Green');
      for (let i = 0; i < 50 && !/theme\s*=\s*["']terminal["']/.test(fs.readFileSync(file, 'utf8')); i++) await h.sleep(50);
      assert.match(fs.readFileSync(file, 'utf8'), /theme\s*=\s*["']terminal["']/);
      assert.deepEqual(bridge.protocolErrors, []);
    } finally {
      if (bridge) await bridge.stop();
      fs.rmSync(appdata, { recursive: true, force: true });
    }
  });
});
