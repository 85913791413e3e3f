// The account block of the toolbar: the current account's description and the selector of
// the session's accounts.
import { $ } from '../dom.js';

const SEP = ' \u00b7 ';

function paperText(a) {
  return a.paperMoney === true ? 'Paper' : 'Live';
}

export function renderAccountDesc(acct) {
  if (!acct || typeof acct !== 'object') return;
  const parts = [];
  if (typeof acct.accountCode === 'string' && acct.accountCode) parts.push(acct.accountCode);
  parts.push(paperText(acct));
  if (Array.isArray(acct.tradeAssetTypes) && acct.tradeAssetTypes.length) parts.push(acct.tradeAssetTypes.join('/'));
  if (typeof acct.currency === 'string' && acct.currency) parts.push(acct.currency);
  const text = parts.join(SEP);
  if ($('account-desc').textContent !== text) $('account-desc').textContent = text;
}

// The id of an account record as text, '' for none.
export function accountIdOf(acct) {
  return acct && typeof acct === 'object' ? String(acct.id) : '';
}

// The options are rebuilt only when the account ids change, so a selection the trader has
// open survives the updates that stream in meanwhile.
export function renderAccountSelect(accounts, current) {
  if (!Array.isArray(accounts) || accounts.length === 0) return;
  const sel = $('account-select');
  const list = accounts.filter((a) => a && typeof a === 'object');
  const ids = list.map((a) => String(a.id)).join(',');
  if (sel.dataset.ids !== ids) {
    const opts = list.map((a) => {
      const o = document.createElement('option');
      o.value = String(a.id);
      const code = typeof a.accountCode === 'string' ? a.accountCode : '';
      o.textContent = [String(a.id), code, paperText(a)].filter((s) => s !== '').join(SEP);
      return o;
    });
    sel.replaceChildren(...opts);
    sel.dataset.ids = ids;
  }
  const id = accountIdOf(current);
  if (id !== '' && id !== sel.value) sel.value = id;
}

export function clearAccounts() {
  const sel = $('account-select');
  sel.replaceChildren();
  sel.dataset.ids = '';
  $('account-desc').textContent = '';
}
