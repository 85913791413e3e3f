// The message log: every text the status lines showed, with its time, the last 200 of them. The
// status lines are narrow and a new text replaces the old one at once; here each stays in full,
// as the order-bar status's tooltip and in a pane opened with "m".
import { model } from './model.js';

const LOG_LIMIT = 200;

function clock(date) {
  const p = (n) => String(n).padStart(2, '0');
  return p(date.getHours()) + ':' + p(date.getMinutes()) + ':' + p(date.getSeconds());
}

function lines() {
  return model.messageLog.map((m) => m.time + '  ' + m.text);
}

export function logMessage(text) {
  if (typeof text !== 'string' || text === '') return;
  model.messageLog.unshift({ time: clock(new Date()), text });
  if (model.messageLog.length > LOG_LIMIT) model.messageLog.length = LOG_LIMIT;
  const status = document.getElementById('ob-status');
  if (status) status.title = lines().join('\n');
  if (model.messageLogOpen) drawMessageLog();
}

function drawMessageLog() {
  const list = document.getElementById('message-list');
  const items = model.messageLog.map((m) => {
    const li = document.createElement('li');
    const time = document.createElement('span');
    time.className = 'message-time';
    time.textContent = m.time;
    const text = document.createElement('span');
    text.className = 'message-text';
    text.textContent = m.text;
    li.append(time, text);
    return li;
  });
  list.replaceChildren(...items);
  document.getElementById('message-empty').classList.toggle('hidden', items.length > 0);
}

export function setMessageLog(open) {
  model.messageLogOpen = open;
  document.getElementById('message-log').classList.toggle('hidden', !open);
  if (open) drawMessageLog();
}
