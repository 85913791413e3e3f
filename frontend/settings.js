// The settings dialog: the broker part of the configuration and the discipline limits, read and
// saved through the host.
import { errText, invoke } from './bridge.js';
import { $, setStatus } from './dom.js';
import { loadLimitFields, readLimitFields, saveLimits } from './limits.js';
import { model } from './model.js';
import { num } from './prices.js';

export function brokerLabel(type) {
  if (type === 'dxtrade') return 'dxTrade';
  if (type === 'ibkr') return 'IBKR';
  return String(type);
}

function showBrokerGroup() {
  const ibkr = $('cfg-broker').value === 'ibkr';
  $('cfg-dxtrade-fields').classList.toggle('hidden', ibkr);
  $('cfg-ibkr-fields').classList.toggle('hidden', !ibkr);
}

export function setBrokerField(type) {
  $('cfg-broker').value = type === 'ibkr' ? 'ibkr' : 'dxtrade';
  showBrokerGroup();
}

function textOf(v) {
  return typeof v === 'string' ? v : '';
}

export async function openConfig() {
  model.configModalOpen = true;
  const seq = ++model.configOpenSeq;
  const limits = loadLimitFields();
  try {
    const cfg = await invoke('get_config');
    if (seq !== model.configOpenSeq || !model.configModalOpen) return;
    if (cfg && typeof cfg === 'object') {
      setBrokerField(typeof cfg.broker_type === 'string' && cfg.broker_type ? cfg.broker_type : 'dxtrade');
      $('cfg-url').value = textOf(cfg.base_url);
      $('cfg-user').value = textOf(cfg.username);
      // The host never gives the password: the box stays empty, marked when one is stored.
      $('cfg-pass').value = '';
      $('cfg-pass').placeholder = cfg.password_stored === true ? 'stored' : 'password';
      $('cfg-gateway').value = textOf(cfg.gateway_address);
      $('cfg-account').value = textOf(cfg.account_id);
      $('cfg-client-id').value = num(cfg.client_id) === null ? '' : String(cfg.client_id);
      $('cfg-allow-live').checked = cfg.allow_live === true;
    }
  } catch (e) {
    console.error('[page] get_config failed:', e);
  }
  await limits;
  // Escape pressed again while the host answered: the dialog stays closed.
  if (seq !== model.configOpenSeq || !model.configModalOpen) return;
  $('config-modal').classList.remove('hidden');
  $('cfg-url').focus();
}

export function closeConfig() {
  model.configOpenSeq++;
  model.configModalOpen = false;
  $('config-modal').classList.add('hidden');
  const pass = $('cfg-pass');
  pass.type = 'password';
  pass.value = '';
  if (document.activeElement && $('config-modal').contains(document.activeElement)) document.activeElement.blur();
}

// The password is sent as typed (left empty, the host keeps the stored one); the other text
// fields trimmed.
async function saveConfig(e) {
  e.preventDefault();
  const clientText = $('cfg-client-id').value.trim();
  let clientId = null;
  if (clientText !== '') {
    const n = parseInt(clientText, 10);
    clientId = Number.isFinite(n) ? n : null;
  }
  const config = {
    broker_type: $('cfg-broker').value,
    base_url: $('cfg-url').value.trim(),
    username: $('cfg-user').value.trim(),
    password: $('cfg-pass').value,
    gateway_address: $('cfg-gateway').value.trim(),
    client_id: clientId,
    account_id: $('cfg-account').value.trim(),
    allow_live: $('cfg-allow-live').checked,
  };
  const limits = readLimitFields();
  if (limits.error) return setStatus('Save failed: ' + limits.error);
  const save = $('cfg-save');
  save.disabled = true;
  try {
    await invoke('save_config', { config });
    await saveLimits(limits.risk);
    setStatus('Config saved');
    closeConfig();
  } catch (err) {
    setStatus('Save failed: ' + errText(err));
  }
  save.disabled = false;
}

function togglePassword() {
  const pass = $('cfg-pass');
  pass.type = pass.type === 'password' ? 'text' : 'password';
}

export function wireSettings() {
  $('config-form').addEventListener('submit', saveConfig);
  $('cfg-cancel').addEventListener('click', closeConfig);
  $('cfg-broker').addEventListener('change', showBrokerGroup);
  $('cfg-pass-toggle').addEventListener('click', togglePassword);
}
