// Splits a stream into lines, fast with very long ones: the host writes a whole account state
// (hundreds of kB) per line, hundreds of times a second, where readline falls far behind.
// Calls fn(line) with each line as a Buffer, without its line end.
'use strict';

function onLines(stream, fn) {
  let parts = [];
  stream.on('data', (chunk) => {
    let from = 0;
    for (let nl = chunk.indexOf(10); nl >= 0; nl = chunk.indexOf(10, from)) {
      const piece = chunk.subarray(from, nl);
      fn(parts.length ? Buffer.concat([...parts, piece]) : piece);
      parts = [];
      from = nl + 1;
    }
    if (from < chunk.length) parts.push(chunk.subarray(from));
  });
  stream.on('end', () => {
    if (parts.length) fn(Buffer.concat(parts));
    parts = [];
  });
}

module.exports = { onLines };
