#!/usr/bin/env bash
# Quotes from brisklot-sim to the trader's screen with the mid-day state: in the product's window
# (WebKitGTK under Xvfb), with hotkeys during a burst and a burst of new orders, and through
# --headless (quote_age.js). The window must come from a test or benchmark build: its shell has
# the test probe that reads what the page drew.
#   run-page.sh <build folder>
set -euo pipefail
build="$(cd "$1" && pwd)"
here="$(cd "$(dirname "$0")" && pwd)"
# Software rendering: Xvfb has no GPU.
export WEBKIT_DISABLE_COMPOSITING_MODE=1 LIBGL_ALWAYS_SOFTWARE=1
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
xvfb-run -a -s "-screen 0 1280x800x24" node "$here/quote_age.js" window "$build"
node "$here/quote_age.js" headless "$build"
