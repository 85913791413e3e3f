// How the window scripts report: an "ok: ..." or "FAILED: ..." line per check, an error that
// escapes counting as a failure, and exit status 1 when anything failed.
'use strict';

function runChecks(body) {
  let failures = 0;
  const check = (ok, what) => {
    console.log((ok ? 'ok: ' : 'FAILED: ') + what);
    if (!ok) failures++;
  };
  Promise.resolve()
    .then(() => body(check))
    .catch((e) => check(false, e.stack || String(e)))
    .finally(() => process.exit(failures ? 1 : 0));
}

module.exports = { runChecks };
