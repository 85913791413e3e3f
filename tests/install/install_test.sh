#!/usr/bin/env bash
# `cmake --install` into a scratch prefix: both programs in bin/, the desktop entry (accepted by
# desktop-file-validate) and the icons under the application id.
#   install_test.sh <build folder> <application id>
set -euo pipefail
build="$1"
app_id="$2"
prefix="$(mktemp -d)"
trap 'rm -rf "$prefix"' EXIT

cmake --install "$build" --prefix "$prefix" >/dev/null

failures=0
expect() { # <what> <command...>
    local what="$1"
    shift
    if "$@"; then
        echo "ok: $what"
    else
        echo "FAILED: $what"
        failures=$((failures + 1))
    fi
}

entry="$prefix/share/applications/$app_id.desktop"
expect "brisklot-gui in bin/" test -x "$prefix/bin/brisklot-gui"
expect "brisklot-sim in bin/" test -x "$prefix/bin/brisklot-sim"
expect "desktop entry" test -f "$entry"
expect "desktop-file-validate accepts the entry" desktop-file-validate "$entry"
for line in "Name=brisklot" "Exec=brisklot-gui" "Icon=$app_id" "Categories=Office;Finance;" \
    "StartupWMClass=$app_id"; do
    expect "entry has $line" grep -qxF -- "$line" "$entry"
done
for size in 32x32 128x128 256x256; do
    expect "$size icon" test -s "$prefix/share/icons/hicolor/$size/apps/$app_id.png"
done
expect "scalable icon" test -s "$prefix/share/icons/hicolor/scalable/apps/$app_id.svg"
quietly() { "$@" >/dev/null; }
expect "the installed window program starts" quietly "$prefix/bin/brisklot-gui" --help
expect "the installed simulator starts" quietly "$prefix/bin/brisklot-sim" dxtrade --help
exit $((failures > 0))
