#!/usr/bin/env bash
# Runs every test layer against a build folder: ctest runs the unit and integration tests
# (the sanitizer build), each in the environment it needs.
set -euo pipefail
build="${1:-build}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
ctest --test-dir "$build" --output-on-failure -j 2
