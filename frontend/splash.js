// The hotkey splash: the fixed application keys and the configured trading hotkeys, shown at
// start and on "?", gone after a few seconds or on the first key press after a short guard.
import { $, el } from './dom.js';
import { BARE_MODIFIERS, bindingText } from './keys.js';
import { model } from './model.js';

const SPLASH_GUARD_MS = 50;
const SPLASH_TIMEOUT_MS = 4000;
const SPLASH_FADE_OUT_MS = 300;

const APP_KEYS = [
  ['Esc', 'Config'],
  ['c', 'Connect'],
  ['d', 'Disconnect'],
  ['b', 'Buy mode'],
  ['s', 'Sell mode'],
  ['l', 'Locate pane'],
  ['r', 'Refresh'],
  ['t', 'Cycle theme'],
  ['m', 'Message log'],
  ['v', 'Day review'],
  ['?', 'This screen'],
];

function splashRow(key, text) {
  const row = el('div', 'splash-row');
  row.appendChild(el('span', 'splash-key', key));
  row.appendChild(el('span', 'splash-text', text));
  return row;
}

function fillSplash() {
  const app = $('splash-app-keys').querySelector('.splash-rows');
  app.replaceChildren(...APP_KEYS.map(([k, t]) => splashRow(k, t)));
  const trade = $('splash-trade-keys').querySelector('.splash-rows');
  const rows = [];
  for (const b of model.hotkeyMap.values()) rows.push(splashRow(b.key, bindingText(b)));
  if (rows.length === 0) rows.push(el('div', 'splash-none', 'No hotkeys configured'));
  trade.replaceChildren(...rows);
}

export function showSplash() {
  fillSplash();
  const s = $('hotkey-splash');
  clearTimeout(model.splashFadeTimer);
  clearTimeout(model.splashTimer);
  s.classList.remove('hidden', 'fading');
  void s.offsetWidth; // start the fade-in from transparent
  s.classList.add('visible');
  model.splashOpen = true;
  model.splashShownAt = performance.now();
  model.splashTimer = setTimeout(dismissSplash, SPLASH_TIMEOUT_MS);
}

function dismissSplash() {
  if (!model.splashOpen) return;
  model.splashOpen = false;
  clearTimeout(model.splashTimer);
  const s = $('hotkey-splash');
  s.classList.remove('visible');
  s.classList.add('fading');
  model.splashFadeTimer = setTimeout(() => {
    s.classList.add('hidden');
    s.classList.remove('fading');
  }, SPLASH_FADE_OUT_MS);
}

// A key press while the splash is open: the first one after the guard time dismisses it and is
// consumed; a bare modifier is the first half of a combination and waits for the rest.
export function splashKey(e) {
  if (!BARE_MODIFIERS.has(e.key) && performance.now() - model.splashShownAt >= SPLASH_GUARD_MS) {
    e.preventDefault();
    dismissSplash();
  }
}
