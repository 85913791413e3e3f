// Watches what the trading window draws, for the window test and the benchmarks; never part of
// the product page. Injected after (WebKit: the shell's BRISKLOT_TEST_PROBE) or before
// (Chromium: addInitScript) the page's own scripts, it reads only the DOM: every text of the
// order bar's quote line and of the orders count with the time the frame that drew it was done,
// the animation frames the page got, the key presses it saw, and a few texts that tell where
// the page is. Every 250 ms it posts one JSON text
//   {"t": now, "frames": n, "quotes": [[text, ms], ...], "counts": [[text, ms], ...],
//    "keys": [[key, ms], ...], "ui": {"connect": button text, "equity": text, "orders": text,
//    "status": the status text, "stale": the first "stale since" mark or "", "tape": {row class:
//    count}, "chart": {"points", "draws"}, "positions": [{"cells": [texts], "flat": bool,
//    "button": {"x", "y", "text", "disabled"} or null}], "pointer": [x, y] of the last mouse move,
//    "ob": the order-bar status, "texts": {selector: [text, what cuts it or null]}}}
// to window.webkit.messageHandlers.brisklotProbe (the shell) or window.__brisklotProbe (a
// binding a browser test exposes). Times are Date.now(), milliseconds since the epoch.
(() => {
  const webkitProbe = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.brisklotProbe;
  const post = webkitProbe ? (text) => webkitProbe.postMessage(text) : typeof window.__brisklotProbe === 'function' ? (text) => window.__brisklotProbe(text) : null;
  if (!post || window.__brisklotProbeRunning) return;
  window.__brisklotProbeRunning = true;

  let quotes = [];
  let counts = [];
  let keys = [];
  let frames = 0;

  // The page changes these inside its animation-frame callback; a task queued then runs once
  // the browser has laid out and painted that frame.
  const watch = (id, into) => {
    const node = document.getElementById(id);
    if (!node) {
      setTimeout(() => watch(id, into), 20);
      return;
    }
    new MutationObserver(() => {
      const text = node.textContent;
      setTimeout(() => into().push([text, Date.now()]), 0);
    }).observe(node, { childList: true, subtree: true, characterData: true });
  };
  watch('ob-quote', () => quotes);
  watch('ord-count', () => counts);

  window.addEventListener('keydown', (e) => keys.push([e.key, Date.now()]), true);
  // Where the pointer is in the page: a window test learns from it where the page sits in the
  // window, to aim a click at an element.
  let pointer = null;
  window.addEventListener('mousemove', (e) => (pointer = [e.clientX, e.clientY]), true);

  const frame = () => {
    frames++;
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);

  setInterval(() => {
    const text = (id) => {
      const e = document.getElementById(id);
      return e ? e.textContent : null;
    };
    const stale = document.querySelector('.stale-mark');
    const ui = { connect: text('connect-btn'), equity: text('m-equity'), orders: text('ord-count'), status: text('status-text'), stale: stale ? stale.textContent : '' };
    // The market view: the tape's rows by class, and the chart's points and drawings.
    const tape = {};
    for (const tr of document.querySelectorAll('#tape-table tbody tr')) tape[tr.className] = (tape[tr.className] || 0) + 1;
    const chart = document.getElementById('chart-canvas');
    // The positions table: each row's texts, and its Close button's centre in page pixels.
    ui.positions = Array.from(document.querySelectorAll('#positions-table tbody tr')).map((tr) => {
      const b = tr.querySelector('button.btn-close');
      const r = b ? b.getBoundingClientRect() : null;
      return {
        cells: Array.from(tr.cells).map((c) => c.textContent),
        flat: tr.classList.contains('flat'),
        button: b ? { x: r.left + r.width / 2, y: r.top + r.height / 2, text: b.textContent, disabled: b.disabled } : null,
      };
    });
    ui.pointer = pointer;
    ui.ob = text('ob-status');
    // The texts the trader must read, each with what cuts it (null: shown in full; textCutOf
    // comes with the probe, from text-cut.js).
    ui.texts = {};
    for (const sel of ['#status-text', '#ob-status', '#account-desc', '#hotkeys', '#full-texts > div']) {
      ui.texts[sel] = [document.querySelector(sel) ? document.querySelector(sel).textContent : null, typeof textCutOf === 'function' ? textCutOf(sel) : null];
    }
    ui.tape = tape;
    ui.chart = chart ? { points: Number(chart.dataset.points || 0), draws: Number(chart.dataset.draws || 0) } : null;
    const batch = { t: Date.now(), frames, quotes, counts, keys, ui };
    quotes = [];
    counts = [];
    keys = [];
    frames = 0;
    Promise.resolve(post(JSON.stringify(batch))).catch(() => {});
  }, 250);
})();
