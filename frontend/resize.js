// The drag handle between the positions and the orders: moves the split of the main area,
// neither table below 15 % of it.
import { $ } from './dom.js';

const MIN_SHARE = 0.15;

export function wireResize() {
  const handle = $('resize-handle');
  const main = $('main-area');
  const pos = $('positions-section');
  const ord = $('orders-section');
  // The drag in progress lives with the pointer capture, not in the page's model.
  let drag = null;
  handle.addEventListener('pointerdown', (e) => {
    if (e.button !== 0) return;
    const total = main.clientHeight - handle.offsetHeight;
    if (total <= 0) return;
    drag = {
      y: e.clientY,
      total,
      posShare: pos.getBoundingClientRect().height / total,
      ordShare: ord.getBoundingClientRect().height / total,
    };
    handle.setPointerCapture(e.pointerId);
    handle.classList.add('dragging');
    document.body.classList.add('resizing');
    e.preventDefault();
  });
  handle.addEventListener('pointermove', (e) => {
    if (!drag) return;
    let share = drag.posShare + (e.clientY - drag.y) / drag.total;
    if (share < MIN_SHARE) share = MIN_SHARE;
    if (share > 1 - MIN_SHARE) share = 1 - MIN_SHARE;
    pos.style.flex = share + ' 1 0px';
    ord.style.flex = 1 - share + ' 1 0px';
  });
  const end = () => {
    if (!drag) return;
    drag = null;
    handle.classList.remove('dragging');
    document.body.classList.remove('resizing');
  };
  handle.addEventListener('pointerup', end);
  handle.addEventListener('pointercancel', end);
  handle.addEventListener('lostpointercapture', end);
}
