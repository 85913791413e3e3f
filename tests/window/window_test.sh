#!/usr/bin/env bash
# The real window under Xvfb: the title after set-up, the embedded page loaded and calling
# get_state through the bridge, a screenshot kept as a test artifact, and a page from another
# origin refused by the bridge.
#   window_test.sh <brisklot-gui> <artifact folder>
set -euo pipefail
gui="$1"
artifacts="$2"
mkdir -p "$artifacts"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

export APPDATA="$scratch/appdata" BRISKLOT_KEYRING=memory BRISKLOT_DEBUG=1
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"
# Software rendering: Xvfb has no GPU.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
unset BRISKLOT_TEST_FOREIGN_PAGE

failures=0
check() { # <stderr file> <expected text> <what>
    if grep -qF -- "$2" "$1"; then
        echo "ok: $3"
    else
        echo "FAILED: $3 (no '$2')"
        failures=$((failures + 1))
    fi
}
refute() {
    if grep -qF -- "$2" "$1"; then
        echo "FAILED: $3 (found '$2')"
        failures=$((failures + 1))
    else
        echo "ok: $3"
    fi
}

# 1. The embedded page.
shot="$artifacts/window.png"
rm -f "$shot"
BRISKLOT_SCREENSHOT="$shot" timeout 60 xvfb-run -a -s "-screen 0 1280x800x24" "$gui" \
    2>"$artifacts/window.stderr" || true
cat "$artifacts/window.stderr" | grep -F '[shell]' || true
check "$artifacts/window.stderr" "[shell] page loaded: brisklot://app/index.html" "page loaded"
check "$artifacts/window.stderr" "[shell] command get_state" "page called get_state"
check "$artifacts/window.stderr" "window_title=brisklot v0.5.43 (6dfad086)" "window title"
check "$artifacts/window.stderr" "get_state_called=true" "get_state before the snapshot"
refute "$artifacts/window.stderr" "[shell] refused" "nothing refused"
if [[ -s "$shot" ]] && file "$shot" | grep -q "PNG image data, 1000 x 620"; then
    echo "ok: screenshot $shot"
else
    echo "FAILED: screenshot ($(file "$shot" 2>&1))"
    failures=$((failures + 1))
fi

# 2. A page from another origin gets neither window.host nor an answer.
BRISKLOT_TEST_FOREIGN_PAGE=1 BRISKLOT_SCREENSHOT="$artifacts/foreign.png" timeout 60 \
    xvfb-run -a -s "-screen 0 1280x800x24" "$gui" 2>"$artifacts/foreign.stderr" || true
grep -F '[shell]' "$artifacts/foreign.stderr" || true
check "$artifacts/foreign.stderr" "[shell] refused command get_state from http://127.0.0.1/" \
    "foreign page refused"
check "$artifacts/foreign.stderr" "page_title=done host=undefined" "no window.host on a foreign page"
check "$artifacts/foreign.stderr" "commands are served only to the embedded page" "refusal text"
refute "$artifacts/foreign.stderr" "[shell] command get_state" "command not run"

exit $((failures > 0))
