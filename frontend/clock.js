// Times on the page: the host's ISO-8601 texts shown as local time of day. No DOM here.

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

export function timeOfDay(d) {
  return pad2(d.getHours()) + ':' + pad2(d.getMinutes()) + ':' + pad2(d.getSeconds());
}

// Milliseconds since the epoch, or null for a missing or unparsable text.
export function parseTime(text) {
  if (typeof text !== 'string' || text === '') return null;
  const ms = Date.parse(text);
  return Number.isNaN(ms) ? null : ms;
}

export function timeText(text) {
  const ms = parseTime(text);
  return ms === null ? '--' : timeOfDay(new Date(ms));
}
