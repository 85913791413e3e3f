// Whether a text is readable in full where it stands, the one rule of the browser tests
// (harness.expectReadable hands the function to the page) and of the window tests (the window's
// probe carries its text). Self-contained: it runs inside the page.
'use strict';

// What hides part of the first element matching `sel`: null when its text is shown in full. The
// element must need no more room than it has, and no edge of the window or of a box around it
// that clips may cut it.
function textCutOf(sel) {
  const e = document.querySelector(sel);
  if (!e) return 'no element';
  const r = e.getBoundingClientRect();
  if (r.width === 0 || r.height === 0) return 'not shown';
  if (e.scrollWidth > e.clientWidth + 1 || e.scrollHeight > e.clientHeight + 1) {
    return 'needs ' + e.scrollWidth + 'x' + e.scrollHeight + ', has ' + e.clientWidth + 'x' + e.clientHeight;
  }
  const inside = (b) => r.left >= b.left - 1 && r.right <= b.right + 1 && r.top >= b.top - 1 && r.bottom <= b.bottom + 1;
  if (!inside({ left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight })) return 'past the window';
  for (let a = e.parentElement; a && a !== document.body; a = a.parentElement) {
    const st = getComputedStyle(a);
    if (st.overflowX === 'visible' && st.overflowY === 'visible') continue;
    if (!inside(a.getBoundingClientRect())) return 'clipped by ' + (a.id || a.className);
  }
  return null;
}

if (typeof module !== 'undefined') module.exports = { textCutOf };
