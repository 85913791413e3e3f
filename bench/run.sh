#!/usr/bin/env bash
# Runs every benchmark program of a release build and prints its figures. Scripts named
# bench/*/run-*.sh (for benchmarks that drive whole processes) run after them.
set -euo pipefail
build="${1:-build-bench}"
root="$(cd "$(dirname "$0")/.." && pwd)"
for program in "$build"/bench/bench_*; do
    [[ -x "$program" ]] || continue
    echo "== $(basename "$program")"
    "$program" --benchmark_counters_tabular=true
done
for script in "$root"/bench/*/run-*.sh; do
    [[ -x "$script" ]] || continue
    echo "== $(basename "$script")"
    "$script" "$build"
done
# The page's figures, in Chromium with a fake host.
if [[ -d "$root/e2e/node_modules/playwright-core" ]]; then
    echo "== page"
    node "$root/e2e/bench/page_updates.js"
    node "$root/e2e/bench/hotkey_latency.js"
    node "$root/e2e/bench/order_burst.js"
fi
