// Settings dialog, hotkey splash and themes.
'use strict';

const { describe, it, before, after, afterEach } = require('node:test');
const assert = require('node:assert/strict');
const { Suite } = require('../lib/launcher');
const { FakeHost } = require('../lib/fake-host');
const h = require('../lib/harness');
const fx = require('../lib/fixtures');

// The colour table of the five themes, in cycling order.
const THEME_COLOURS = {
  '--bid-color': ['#33ff77', '#00ff41', '#00e5ff', '#4caf50', '#66bb6a'],
  '--ask-color': ['#ff4455', '#ff1744', '#ff4081', '#ff1744', '#ef5350'],
  '--bg-primary': ['#0d0d0d', '#000000', '#0a0014', '#0d0000', '#1a1a1a'],
  '--bg-secondary': ['#161616', '#0a0a0a', '#120020', '#1a0000', '#222222'],
  '--bg-toolbar': ['#1c1c1c', '#0d1a0d', '#1a0030', '#200000', '#2a2a2a'],
  '--text-primary': ['#f0f0f0', '#00ff41', '#e0e0ff', '#f0d0d0', '#d0d0d0'],
  '--text-muted': ['#999', '#33aa33', '#8080bb', '#994444', '#808080'],
  '--border-color': ['#2a2a2a', '#1a3a1a', '#2a1050', '#3a1010', '#3a3a3a'],
  '--row-even': ['rgba(255, 255, 255, 0.04)', 'rgba(0, 255, 65, 0.03)', 'rgba(0, 229, 255, 0.03)', 'rgba(255, 23, 68, 0.03)', 'rgba(255, 255, 255, 0.03)'],
  '--row-odd': ['transparent', 'transparent', 'transparent', 'transparent', 'transparent'],
  '--positive': ['#33ff77', '#00ff41', '#00e5ff', '#4caf50', '#66bb6a'],
  '--negative': ['#ff4455', '#ff1744', '#ff4081', '#ff1744', '#ef5350'],
  '--accent': ['#5599ff', '#00ff41', '#b388ff', '#ff1744', '#90a4ae'],
};
const THEMES = [
  ['default', 'Default'],
  ['terminal', 'Terminal Green'],
  ['cyberpunk', 'Neon Cyberpunk'],
  ['blood', 'Blood Red'],
  ['metal', 'Metal'],
];

function themeVars(page) {
  return page.evaluate((names) => {
    const cs = getComputedStyle(document.documentElement);
    return Object.fromEntries(names.map((n) => [n, cs.getPropertyValue(n).trim()]));
  }, Object.keys(THEME_COLOURS));
}

describe('settings dialog, splash and themes', () => {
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

  it('fills the dialog from the configuration and saves trimmed fields with the password as typed', async () => {
    const cfg = {
      broker_type: 'ibkr',
      base_url: 'https://dx.example.test',
      username: 'alice',
      password: 'pw',
      gateway_address: '127.0.0.1:4002',
      client_id: 7,
      account_id: 'DU123',
      allow_live: true,
      theme: null,
    };
    const { page, host } = await h.openWindow(suite, { connected: false, table: { get_config: { result: cfg }, save_config: { pending: true } } });
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden', false);
    assert.equal(await page.inputValue('#cfg-broker'), 'ibkr');
    await h.expectClass(page, '#cfg-dxtrade-fields', 'hidden');
    await h.expectClass(page, '#cfg-ibkr-fields', 'hidden', false);
    assert.equal(await page.inputValue('#cfg-gateway'), '127.0.0.1:4002');
    assert.equal(await page.inputValue('#cfg-client-id'), '7');
    assert.equal(await page.inputValue('#cfg-account'), 'DU123');
    assert.equal(await page.isChecked('#cfg-allow-live'), true);
    const placeholders = await page.evaluate(() =>
      ['cfg-user', 'cfg-pass', 'cfg-account', 'cfg-gateway', 'cfg-client-id'].map((id) => document.getElementById(id).placeholder)
    );
    assert.deepEqual(placeholders, ['username', 'password', 'optional', '127.0.0.1:4001', '2001']);

    // hotkeys and fixed keys are dead while the dialog is open
    await page.evaluate(() => document.activeElement.blur());
    await page.keyboard.press('t');
    assert.equal(await page.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);

    await page.selectOption('#cfg-broker', 'dxtrade');
    await h.expectClass(page, '#cfg-dxtrade-fields', 'hidden', false);
    await h.expectClass(page, '#cfg-ibkr-fields', 'hidden');
    await page.fill('#cfg-url', '  https://new.example.test  ');
    await page.fill('#cfg-user', ' bob ');
    await page.fill('#cfg-pass', '  pass word  ');
    await page.fill('#cfg-account', ' ');
    await page.click('#cfg-pass-toggle');
    assert.equal(await page.getAttribute('#cfg-pass', 'type'), 'text');
    await page.click('#cfg-pass-toggle');
    assert.equal(await page.getAttribute('#cfg-pass', 'type'), 'password');
    await page.selectOption('#cfg-broker', 'ibkr');
    await page.fill('#cfg-client-id', '');
    await page.fill('#cfg-gateway', ' 10.0.0.5:4001 ');
    await page.uncheck('#cfg-allow-live');
    await page.click('#cfg-save');
    assert.deepEqual(await host.waitForCall('save_config'), {
      config: {
        broker_type: 'ibkr',
        base_url: 'https://new.example.test',
        username: 'bob',
        password: '  pass word  ',
        gateway_address: '10.0.0.5:4001',
        client_id: null,
        account_id: '',
        allow_live: false,
      },
    });
    await host.settle('save_config', { error: 'Failed to save config: disk full' });
    await h.expectText(page, '#status-text', 'Save failed: Failed to save config: disk full');
    await h.expectClass(page, '#config-modal', 'hidden', false);

    await page.fill('#cfg-client-id', '0');
    await page.press('#cfg-gateway', 'Enter');
    const second = await host.waitForCall('save_config', 2);
    assert.equal(second.config.client_id, 0);
    await host.settle('save_config', { result: null });
    await h.expectText(page, '#status-text', 'Config saved');
    await h.expectClass(page, '#config-modal', 'hidden');
    assert.equal((await host.calls('connect')).length, 0);
  });

  it('closes the dialog with Escape or Cancel without saving', async () => {
    const { page, host } = await h.openWindow(suite, { connected: false, table: { get_config: { error: 'store locked' } } });
    await page.keyboard.press('Escape');
    // a failed get_config still opens the dialog with whatever the fields held
    await h.expectClass(page, '#config-modal', 'hidden', false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cfg-url');
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden');
    await page.keyboard.press('Escape');
    await h.expectClass(page, '#config-modal', 'hidden', false);
    await page.click('#cfg-cancel');
    await h.expectClass(page, '#config-modal', 'hidden');
    assert.equal((await host.calls('save_config')).length, 0);
  });

  it('cycles the five themes with "t", saves each and restores the saved one at start', async () => {
    const { page, host } = await h.openWindow(suite, { connected: true });
    const seen = [];
    for (let i = 1; i <= 5; i++) {
      await page.keyboard.press('t');
      const [name, label] = THEMES[i % 5];
      await h.expectText(page, '#ob-status', 'Theme: ' + label);
      const attr = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
      assert.equal(attr, name === 'default' ? null : name);
      seen.push(await themeVars(page));
    }
    assert.deepEqual((await host.argsOf('save_theme')).map((a) => a.theme), ['terminal', 'cyberpunk', 'blood', 'metal', 'default']);
    for (let i = 0; i < 5; i++) {
      const idx = (i + 1) % 5;
      for (const [name, values] of Object.entries(THEME_COLOURS)) assert.equal(seen[i][name], values[idx], `${THEMES[idx][0]} ${name}`);
    }

    const again = new FakeHost({ get_config: { result: { broker_type: 'dxtrade', theme: 'blood' } }, save_theme: { error: 'Failed to save config: read-only' } });
    const opened = await suite.open(again);
    await again.ready();
    await opened.page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'blood');
    await h.dismissSplash(opened.page);
    await opened.page.keyboard.press('t');
    // a failed save is only logged; the theme still moves on from the restored one
    await opened.page.waitForFunction(() => document.documentElement.getAttribute('data-theme') === 'metal');
    await h.expectText(opened.page, '#ob-status', 'Theme: Metal');
    await suite.close(opened);
  });

  it('shows the splash at start, guards it for 50 ms and consumes the dismissing key', async () => {
    const bindings = [
      { key: 'Shift+!', action: 'limit_buy', quantity: 1, price_offset: null },
      { key: 'Alt+1', action: 'limit_sell', quantity: 0, price_offset: 0.05 },
      { key: 'F4', action: 'custom_thing', quantity: null, price_offset: null },
    ];
    const host = new FakeHost({ get_hotkeys: { result: bindings } });
    const { page } = await suite.open(host);
    await host.ready();
    await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('visible'));
    const splashRows = (id) =>
      page.evaluate((i) => Array.from(document.querySelectorAll(`#${i} .splash-row`)).map((r) => Array.from(r.children).map((c) => c.textContent)), id);
    assert.deepEqual(await splashRows('splash-trade-keys'), [
      ['Shift+!', 'Limit Buy (1)'],
      ['Alt+1', 'Limit Sell'],
      ['F4', 'custom_thing'],
    ]);
    assert.deepEqual((await splashRows('splash-app-keys')).map((r) => r.join(' ')), [
      'Esc Config',
      'c Connect',
      'd Disconnect',
      'b Buy mode',
      's Sell mode',
      'l Locate pane',
      'r Refresh',
      't Cycle theme',
      'm Message log',
      'v Day review',
      '? This screen',
    ]);
    await page.waitForTimeout(80);
    // the key that dismisses the splash does nothing else
    await page.keyboard.press('Escape');
    await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('hidden'));
    await h.expectClass(page, '#config-modal', 'hidden');

    // a key right after showing does not dismiss it; the 4 s timer does
    const stillOpen = await page.evaluate(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: '?', shiftKey: true, bubbles: true }));
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'x', bubbles: true }));
      return document.getElementById('hotkey-splash').classList.contains('visible');
    });
    assert.equal(stillOpen, true);
    await page.waitForTimeout(1000);
    await h.expectClass(page, '#hotkey-splash', 'visible');
    await page.waitForFunction(() => document.getElementById('hotkey-splash').classList.contains('hidden'), null, { timeout: 6000 });
  });

  it('lists "No hotkeys configured" without bindings', async () => {
    const host = new FakeHost({ get_hotkeys: { error: 'no config' } });
    const { page } = await suite.open(host);
    await host.ready();
    await h.expectText(page, '#splash-trade-keys .splash-none', 'No hotkeys configured');
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('hotkey-splash')).transitionDuration), '0.2s');
    await h.dismissSplash(page);
    assert.equal(await page.evaluate(() => getComputedStyle(document.getElementById('hotkey-splash')).display), 'none');
  });

  it('connects with "c" using the configured broker label', async () => {
    const { page, host } = await h.openWindow(suite, {
      connected: false,
      table: { get_config: { result: { broker_type: 'ibkr', theme: null } }, connect: { pending: true } },
    });
    await page.keyboard.press('c');
    await h.expectText(page, '#status-text', 'Connecting to IBKR\u2026');
    assert.equal(await page.isDisabled('#connect-btn'), true);
    assert.equal(await page.inputValue('#cfg-broker'), 'ibkr');
    await host.settle('connect', { result: null, emit: [{ event: 'connection-status', payload: fx.CONNECTED }] });
    await h.expectText(page, '#status-text', 'IBKR');
    assert.equal(await page.isEnabled('#connect-btn'), true);
  });
});
