// The five colour themes: applied through the root element's data-theme attribute, cycled with
// "t" and remembered in the host's configuration.
import { invoke } from './bridge.js';
import { setObStatus } from './dom.js';
import { model } from './model.js';
import { brokerLabel, setBrokerField } from './settings.js';

const THEMES = [
  ['default', 'Default'],
  ['terminal', 'Terminal Green'],
  ['cyberpunk', 'Neon Cyberpunk'],
  ['blood', 'Blood Red'],
  ['metal', 'Metal'],
];

// The default theme is the base style, without the attribute; an unknown name counts as it.
function applyTheme(name) {
  const root = document.documentElement;
  if (!name || name === 'default') root.removeAttribute('data-theme');
  else root.setAttribute('data-theme', name);
  const i = THEMES.findIndex((t) => t[0] === name);
  model.currentThemeIndex = i < 0 ? 0 : i;
}

export function cycleTheme() {
  model.currentThemeIndex = (model.currentThemeIndex + 1) % THEMES.length;
  const [name, label] = THEMES[model.currentThemeIndex];
  applyTheme(name);
  invoke('save_theme', { theme: name }).catch((e) => console.error('[page] save_theme failed:', e));
  setObStatus('Theme: ' + label);
}

// At start: the saved theme, and the configured broker's name for the status text.
export async function loadTheme() {
  try {
    const cfg = await invoke('get_config');
    if (cfg && typeof cfg === 'object') {
      if (typeof cfg.theme === 'string' && cfg.theme) applyTheme(cfg.theme);
      // Known before any connect, so a page reloaded while connected names its broker.
      if (typeof cfg.broker_type === 'string' && cfg.broker_type) {
        model.currentBrokerLabel = brokerLabel(cfg.broker_type);
        setBrokerField(cfg.broker_type);
      }
    }
  } catch (e) {
    console.error('[page] get_config failed:', e);
  }
}
