// Real chain: the settings dialog saved through the real host into config.toml and its
// credential store (client id left empty is null, the stored password never shown and kept by a
// save that leaves the box empty, spaces of a password kept), a wrong password refused by the
// sim with "Error: ...", and a theme cycled from "metal" to "default" that a restarted host
// gives back.
'use strict';

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, screenshot } = require('../lib/launcher');
const h = require('../lib/harness');
const { RealChain, until, skipReason, stopAll } = require('../lib/real-chain');

describe('real chain: settings and theme', { skip: skipReason }, () => {
  let suite;
  let chain;
  before(async () => {
    suite = await Suite.start();
    chain = new RealChain({ config: { theme: 'metal' } });
    await chain.start();
  });
  after(() => stopAll(suite, chain));

  async function openFresh() {
    const { page } = await suite.open(chain.bridge);
    await h.dismissSplash(page);
    return page;
  }

  async function openSettings(page) {
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden', false);
  }

  // Saves the dialog and waits for this save's answer: the status may still say "Config
  // saved" from the save before.
  async function save(page) {
    await page.evaluate(() => {
      document.getElementById('status-text').textContent = '';
    });
    await page.click('#cfg-save');
    await h.expectText(page, '#status-text', 'Config saved');
  }

  it('saves the settings: an empty client id is null, the stored password is kept and never shown, spaces of a password are kept', async () => {
    const page = await openFresh();
    // the start-up move put the file's credentials into the store and out of the file
    assert.doesNotMatch(chain.readConfig(), /secret|username/);
    await openSettings(page);
    assert.equal(await page.inputValue('#cfg-user'), 'trader');
    // the password stays in the host: an empty box that says one is stored
    assert.equal(await page.inputValue('#cfg-pass'), '');
    assert.equal(await page.getAttribute('#cfg-pass', 'placeholder'), 'stored');

    await page.selectOption('#cfg-broker', 'ibkr');
    await page.fill('#cfg-gateway', '127.0.0.1:4002');
    await page.fill('#cfg-client-id', '');
    await save(page);
    let cfg = await chain.bridge.invoke('get_config');
    assert.equal(cfg.broker_type, 'ibkr');
    assert.equal(cfg.client_id, null);
    assert.equal(cfg.password, '');
    assert.equal(cfg.password_stored, true);
    assert.doesNotMatch(chain.readConfig(), /client_id/);

    // the sim checks the password as sent: with the spaces it is wrong
    const lastLogin = async () => {
      const login = (await chain.sim.requests()).filter((r) => r.path === '/api/auth/login').pop();
      return JSON.parse(login.body).password;
    };
    const connectRefused = async () => {
      await page.evaluate(() => {
        document.getElementById('status-text').textContent = '';
      });
      await page.click('#connect-btn');
      await page.waitForFunction(() => document.getElementById('status-text').textContent.startsWith('Error: '), null, { timeout: 20000 });
      assert.match(await h.text(page, '#status-text'), /Login failed/);
    };
    await openSettings(page);
    await page.selectOption('#cfg-broker', 'dxtrade');
    await page.fill('#cfg-pass', ' secret ');
    await save(page);
    cfg = await chain.bridge.invoke('get_config');
    assert.equal(cfg.broker_type, 'dxtrade');
    assert.equal(cfg.password, '');
    assert.equal(cfg.base_url, chain.sim.url);
    assert.doesNotMatch(chain.readConfig(), /secret/);
    await connectRefused();
    assert.equal(await lastLogin(), ' secret ');
    await screenshot(page, 'real-login-refused');

    // saved again without retyping it: the stored password (the spaced one) is the one sent
    await openSettings(page);
    assert.equal(await page.inputValue('#cfg-pass'), '');
    await page.fill('#cfg-account', 'PAPER1');
    await save(page);
    await connectRefused();
    assert.equal(await lastLogin(), ' secret ');

    await openSettings(page);
    await page.fill('#cfg-pass', 'secret');
    await save(page);
    await page.click('#connect-btn');
    await h.expectText(page, '#connect-btn', 'Disconnect', 20000);
    await openSettings(page);
    assert.equal(await page.inputValue('#cfg-pass'), '');
    assert.equal(await page.getAttribute('#cfg-pass', 'placeholder'), 'stored');
    await page.click('#cfg-cancel');
    await suite.close();
  });

  it('cycles the theme from "metal" to "default" and gets it back after a restart', async () => {
    let page = await openFresh();
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'metal');
    await page.keyboard.press('t');
    await h.expectText(page, '#ob-status', 'Theme: Default');
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);
    // the default theme is written as "default" or left out of the file
    await until(() => {
      const m = /^theme\s*=\s*"(\w*)"/m.exec(chain.readConfig());
      return m === null || m[1] === 'default';
    }, { what: 'theme saved' });
    await suite.close();

    const exit = await chain.restartHost();
    assert.equal(exit.code, 0);
    page = await openFresh();
    assert.ok([null, 'default'].includes((await chain.bridge.invoke('get_config')).theme));
    assert.equal(await page.evaluate(() => document.documentElement.getAttribute('data-theme')), null);

    // and a theme other than the default survives a restart too
    await page.keyboard.press('t');
    await h.expectText(page, '#ob-status', 'Theme: Terminal Green');
    await until(() => /^theme\s*=\s*"terminal"/m.test(chain.readConfig()), { what: 'theme saved' });
    await suite.close();
    await chain.restartHost();
    page = await openFresh();
    await page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'terminal');
    await screenshot(page, 'real-theme-restored');
    assert.deepEqual(chain.bridge.protocolErrors, []);
  });
});
