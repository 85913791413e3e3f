#!/usr/bin/env bash
# Runs the browser tests of the trading window with node's built-in test runner; the exit
# code is the result. Test files run one at a time (each starts its own chromium).
set -euo pipefail
cd "$(dirname "$0")"
if [[ ! -d node_modules/playwright-core ]]; then
    npm install --no-audit --no-fund
fi
if [[ $# -eq 0 ]]; then
    set -- tests/
fi
exec node --test --test-concurrency=1 "$@"
