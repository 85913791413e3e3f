// The page's only way to the host: window.host, which the shell (or a test host) puts in place
// before the page's scripts run. A missing bridge or a call that throws becomes a rejected
// promise, and a handler that throws is logged instead of breaking the host's event delivery.

export function invoke(cmd, args) {
  const h = window.host;
  if (!h || typeof h.invoke !== 'function') return Promise.reject('Host bridge unavailable');
  try {
    return Promise.resolve(h.invoke(cmd, args || {}));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  const h = window.host;
  if (!h || typeof h.listen !== 'function') return Promise.reject('Host bridge unavailable');
  const safe = (ev) => {
    try {
      handler(ev);
    } catch (e) {
      console.error('[page] handler for ' + event + ' failed:', e);
    }
  };
  try {
    return Promise.resolve(h.listen(event, safe));
  } catch (e) {
    return Promise.reject(e);
  }
}

// The host rejects with plain text; anything else is shown as well as it can be.
export function errText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  try {
    return JSON.stringify(e);
  } catch (_) {
    return String(e);
  }
}
