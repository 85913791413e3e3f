#!/usr/bin/env bash
# The real window under Xvfb: the title after set-up, the embedded page loaded and calling
# get_state through the bridge, a screenshot kept as a test artifact, and a page from another
# origin refused by the bridge, and closing the window (Ctrl+W) while connected to a live
# simulator ending the process at once, and a burst of quotes ending with the page on the
# burst's last quote (quote_burst.js, through the shell's test probe), and on the simulated TWS
# gateway a moving quote (ibkr_quotes.js), and the look of a lost connection once the
# simulator is gone (lost_feed.js), the market view's tape and chart filling from both
# simulators (market_view.js), a double-click on a position's Close that closes that position
# only (double_close.js), a frame inside the page refused by the bridge, and at the default size
# a first run's guidance and a refused order readable in full (readable_texts.js). The page
# is ES modules served from brisklot://app/: one module that fails to load stops the whole page,
# and the start-up commands (get_hotkeys, then get_state once the splash is up) and the keyboard
# connect never come.
#   window_test.sh <brisklot-gui> <artifact folder> <brisklot-sim>
set -euo pipefail
gui="$1"
artifacts="$2"
sim="$3"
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
check "$artifacts/window.stderr" "[shell] command get_hotkeys" "page modules ran"
check "$artifacts/window.stderr" "[shell] command get_state" "page called get_state"
# The title names the commit the window was built from.
commit=$(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown)
check "$artifacts/window.stderr" "window_title=brisklot v0.5.43 ($commit" "window title"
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

# 3. Connected to a live simulator, Ctrl+W ends the process at once: no disconnect, no waiting
#    for the pump or the journal.
"$sim" dxtrade --mode live --port 0 --quote-rate 50 >"$scratch/sim.out" 2>"$artifacts/sim.stderr" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true; rm -rf "$scratch"' EXIT
for _ in $(seq 1 100); do
    port="$(head -n 1 "$scratch/sim.out" 2>/dev/null || true)"
    [[ -n "$port" ]] && break
    sleep 0.1
done
mkdir -p "$APPDATA/brisklot"
cat >"$APPDATA/brisklot/config.toml" <<TOML
[broker]
base_url = "http://127.0.0.1:${port:-1}"
username = "trader"
password = "secret"
[account]
id = "PAPER1"
TOML
close_log="$artifacts/close.stderr"
timeout 90 xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    gui="$1"; log="$2"
    "$gui" 2>"$log" &
    pid=$!
    wait_for() { # <text> <seconds>
        for _ in $(seq 1 $(($2 * 10))); do
            grep -qF -- "$1" "$log" && return 0
            sleep 0.1
        done
        return 1
    }
    wait_for "[shell] page loaded" 30 || { echo "close: the page never loaded"; kill $pid; exit 1; }
    window="$(xdotool search --sync --onlyvisible --name "^brisklot" | head -n 1)"
    # The desktop entry is installed under the application id; WM_CLASS must match it.
    xdotool search --classname "^com\.halvorn\.brisklot$" | grep -qx "$window" &&
        xdotool search --class "^com\.halvorn\.brisklot$" | grep -qx "$window" &&
        echo "close: WM_CLASS is the application id"
    xdotool windowfocus --sync "$window"
    sleep 2 # the splash ignores keys for its first moments
    xdotool key space
    sleep 0.5
    xdotool key c
    wait_for "[gui-ws] emitting state-update" 30 || { echo "close: never connected"; kill $pid; exit 1; }
    sleep 1 # quotes streaming, the pump and the journal busy
    xdotool key ctrl+w
    for _ in $(seq 1 100); do
        kill -0 $pid 2>/dev/null || { wait $pid; echo "close: exit status $?"; exit 0; }
        sleep 0.1
    done
    echo "close: still running 10 s after Ctrl+W"
    kill -9 $pid
    exit 1
' close-test "$gui" "$close_log" >"$artifacts/close.stdout" 2>&1 || true
cat "$artifacts/close.stdout"
check "$close_log" "[shell] command connect" "connected from the keyboard"
check "$artifacts/close.stdout" "close: exit status 0" "Ctrl+W while connected ends the process"
check "$artifacts/close.stdout" "close: WM_CLASS is the application id" "window class"
check "$close_log" "[shell] command close_window" "the page asked to close the window"
refute "$close_log" "[shell] command disconnect" "no disconnect on the way out"

# Parts 4 to 9 are node scripts driving the window through the shell's test probe; each prints
# its own "ok:" and "FAILED:" lines, kept in <artifacts>/<name>.stdout.
run_script() { # <script name, without .js>
    timeout 150 xvfb-run -a -s "-screen 0 1280x800x24" node "$(dirname "$0")/$1.js" \
        "$gui" "$sim" "$artifacts" >"$artifacts/$1.stdout" 2>&1 || true
    cat "$artifacts/$1.stdout"
}

# 4. A burst of quotes from the simulator: the page ends on its last quote, never draws an older
#    one after a newer, and the window's snapshot of it is kept.
unset BRISKLOT_DEBUG
run_script quote_burst
burst_out="$artifacts/quote_burst.stdout"
check "$burst_out" "ok: the page ends on the burst's last quote" "burst: the last quote on screen"
check "$burst_out" "ok: no quote drawn is older" "burst: quotes drawn in order"
check "$burst_out" "ok: snapshot" "burst: snapshot"
refute "$burst_out" "FAILED" "burst: nothing failed"

# 5. On the simulated TWS gateway: the quote line of AAPL moves with the gateway's ticks.
run_script ibkr_quotes
ibkr_out="$artifacts/ibkr_quotes.stdout"
check "$ibkr_out" "ok: the quote line moves" "ibkr: live quote on screen"
check "$ibkr_out" "ok: snapshot" "ibkr: snapshot"
refute "$ibkr_out" "FAILED" "ibkr: nothing failed"

# 6. The platform goes away: the window says the connection is lost and marks what it shows as
#    stale.
run_script lost_feed
lost_out="$artifacts/lost_feed.stdout"
check "$lost_out" "ok: the window says so" "lost: status and stale marks"
check "$lost_out" "ok: the quote line is marked stale" "lost: stale quote"
check "$lost_out" "ok: snapshot" "lost: snapshot"
refute "$lost_out" "FAILED" "lost: nothing failed"

# 7. The market view fills from the simulators: the tape with the trades (both sides on the
#    DXtrade simulator), the tick chart with points.
run_script market_view
market_out="$artifacts/market_view.stdout"
check "$market_out" "ok: market-dxtrade: the tape fills" "market: tape and chart from DXtrade"
check "$market_out" "ok: market-ibkr: the tape fills" "market: tape and chart from TWS"
check "$market_out" "ok: market-dxtrade: snapshot" "market: snapshot"
refute "$market_out" "FAILED" "market: nothing failed"

# 8. A double-click on a position's Close at the default window size: the closed row holds its
#    place, flat, so the second click never lands on the position below; the snapshot shows it.
run_script double_close
double_out="$artifacts/double_close.stdout"
check "$double_out" "ok: the closed row stays in place, flat" "double close: the row held"
check "$double_out" "ok: MSFT was never closed" "double close: the row below untouched"
check "$double_out" "ok: snapshot" "double close: snapshot"
refute "$double_out" "FAILED" "double close: nothing failed"

# 9. At the default size: a first run without configuration shows the guidance in full, and a
#    broker's refusal of an order is readable in full in the order bar; snapshots of both.
run_script readable_texts
readable_out="$artifacts/readable_texts.stdout"
check "$readable_out" "ok: first run: the guidance is readable in full" "readable: first-run guidance"
check "$readable_out" "ok: refusal: readable in full" "readable: a refused order"
check "$readable_out" "ok: snapshot" "readable: snapshot"
refute "$readable_out" "FAILED" "readable: nothing failed"

# 10. A frame inside the embedded page posting straight to the bridge's message handler: the
#    same origin, the same request format, but not the main frame's bridge, so the command
#    (close_window: the process would end) is refused while the page's own bridge still works.
cat >"$scratch/iframe_probe.js" <<'JS'
(() => {
  const report = (text) => window.webkit.messageHandlers.brisklotProbe.postMessage(text);
  const frame = document.createElement('iframe');
  document.body.appendChild(frame);
  const handlers = frame.contentWindow.webkit && frame.contentWindow.webkit.messageHandlers;
  if (!handlers || !handlers.brisklotHost) { report('iframe: no handler'); return; }
  handlers.brisklotHost.postMessage(JSON.stringify({ cmd: 'close_window', args: {} }))
    .then((r) => report('iframe reply ' + r), (e) => report('iframe error ' + e))
    .then(() => window.host.invoke('get_hotkeys', {}))
    .then(() => report('main frame served'), (e) => report('main frame refused ' + e));
})();
JS
frame_log="$artifacts/iframe.stderr"
BRISKLOT_DEBUG=1 BRISKLOT_TEST_PROBE="$scratch/iframe_probe.js" timeout 90 xvfb-run -a -s "-screen 0 1280x800x24" bash -c '
    gui="$1"; log="$2"
    "$gui" 2>"$log" &
    pid=$!
    for _ in $(seq 1 300); do
        grep -qF "[probe] main frame" "$log" && break
        sleep 0.1
    done
    sleep 1 # a close the host had taken up would end the process by now
    if kill -0 $pid 2>/dev/null; then echo "iframe: still running"; kill $pid; else echo "iframe: ended"; fi
    wait $pid 2>/dev/null || true
' iframe-test "$gui" "$frame_log" >"$artifacts/iframe.stdout" 2>&1 || true
cat "$artifacts/iframe.stdout"
grep -F -e '[shell] refused' -e '[probe]' "$frame_log" || true
check "$frame_log" "[shell] refused command close_window from outside the main frame of brisklot://app/" \
    "iframe: refused with a log line"
check "$frame_log" "[probe] iframe reply {\"ok\":false,\"error\":\"commands are served only to the main frame of the embedded page\"}" \
    "iframe: the refusal text"
check "$frame_log" "[probe] main frame served" "iframe: the page's own bridge still served"
check "$artifacts/iframe.stdout" "iframe: still running" "iframe: the window stayed open"
refute "$frame_log" "[shell] command close_window" "iframe: close_window not run"

exit $((failures > 0))
