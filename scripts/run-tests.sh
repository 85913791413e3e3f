#!/usr/bin/env bash
# Runs every test layer against a build folder: node runs the unit tests of the page's pure
# modules (tests/page/), ctest the unit, integration and window tests (the sanitizer build),
# e2e/run.sh the browser tests of the page in Chromium.
set -euo pipefail
build="${1:-build}"
root="$(cd "$(dirname "$0")/.." && pwd)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export BRISKLOT_BUILD="$(cd "$build" && pwd)"

status=0
node --test "$root/tests/page/" || status=1
ctest --test-dir "$build" --output-on-failure -j 2 || status=1
"$root/e2e/run.sh" || status=1
exit $status
