// Where each row of the positions table goes. A position that was open and is now closed (gone
// from the host's list, or listed flat) keeps its row, in its place, marked flat, for HOLD_MS: the
// second click of a double-click on Close must land on the row it was aimed at, not on the row
// that would have moved up into its place. While any row is held no row moves: rows keep their
// places and new positions join at the bottom. Pure: node tests it.

export const HOLD_MS = 1500;

// Rows are known by a key (the symbol; a second position of the same symbol gets its own).
// drawn: the rows as laid out last, in order: [{key, open, heldUntil}] (heldUntil null for a
// row that is not held). live: the host's positions in its order: [{key, open}]. Answers the
// rows to draw, [{key, open, heldUntil}], and when the first hold ends (null without any).
export function layoutRows(drawn, live, now, holdMs = HOLD_MS) {
  const liveByKey = new Map();
  for (const p of live) if (!liveByKey.has(p.key)) liveByKey.set(p.key, p);
  const kept = new Map(); // key → row, for the rows of `drawn` that stay
  for (const r of drawn) {
    if (kept.has(r.key)) continue;
    const p = liveByKey.get(r.key);
    if (p && p.open) {
      kept.set(r.key, { key: r.key, open: true, heldUntil: null });
      continue;
    }
    // Closed now: a row that was open starts its hold, a held one keeps it until it ends.
    const heldUntil = r.open ? now + holdMs : r.heldUntil !== null && r.heldUntil > now ? r.heldUntil : null;
    if (heldUntil !== null) kept.set(r.key, { key: r.key, open: false, heldUntil });
    else if (p) kept.set(r.key, { key: r.key, open: false, heldUntil: null }); // listed flat
  }
  let nextEnd = null;
  for (const r of kept.values()) if (r.heldUntil !== null && (nextEnd === null || r.heldUntil < nextEnd)) nextEnd = r.heldUntil;
  if (nextEnd === null) {
    // Nothing held: the host's order.
    const rows = [];
    const seen = new Set();
    for (const p of live) {
      if (seen.has(p.key)) continue;
      seen.add(p.key);
      rows.push({ key: p.key, open: p.open, heldUntil: null });
    }
    return { rows, nextEnd };
  }
  const rows = [];
  for (const r of drawn) {
    const k = kept.get(r.key);
    if (k && !rows.includes(k)) rows.push(k);
  }
  for (const p of live) {
    if (kept.has(p.key)) continue;
    const row = { key: p.key, open: p.open, heldUntil: null };
    kept.set(p.key, row);
    rows.push(row);
  }
  return { rows, nextEnd };
}
