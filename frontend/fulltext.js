// Texts that do not fit where they stand (the toolbar's status and warnings, a long order-bar
// status): each is shown in full in a note over the top of the tables, which stays until the
// text changes, fits, or is clicked away.

// Called after the element's text changed: shows, replaces or removes its note.
export function showInFull(elem, kind) {
  const box = document.getElementById('full-texts');
  if (!box || !elem.id) return;
  let note = box.querySelector(':scope > [data-for="' + elem.id + '"]');
  const text = elem.textContent;
  const cut = text !== '' && !elem.closest('.hidden') && (elem.scrollWidth > elem.clientWidth + 1 || elem.scrollHeight > elem.clientHeight + 1);
  if (!cut) {
    if (note) note.remove();
    return;
  }
  if (!note) {
    note = document.createElement('div');
    note.dataset.for = elem.id;
    note.title = 'Click to dismiss';
    note.addEventListener('click', () => note.remove());
    box.appendChild(note);
  }
  note.className = 'full-text' + (kind ? ' ' + kind : '');
  note.textContent = text;
}
