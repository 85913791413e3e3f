#!/usr/bin/env bash
# make demo: builds the window and the simulator, starts a live simulated broker on a free
# loopback port, writes a demo configuration into <build>/demo (never your own config folder)
# and opens the window against it.
#   scripts/demo.sh [build folder] [brisklot-gui flags, e.g. --debug]
#   BROKER=ibkr scripts/demo.sh ...   (or make demo BROKER=ibkr): the simulated TWS gateway
# The default folder, build-demo, is an optimised build without sanitizers (configured here when
# it is new): the demo shows the program as a trader runs it, not as the tests do.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build-demo}"
shift || true
[[ "$build" = /* ]] || build="$root/$build"

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "demo: no display (DISPLAY is not set), so the window cannot open." >&2
    echo "demo: run it under a virtual X server instead:  xvfb-run -a make demo" >&2
    exit 1
fi

if [[ ! -f "$build/CMakeCache.txt" ]]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBRISKLOT_TESTS=OFF \
        -DBRISKLOT_SANITIZE=OFF
fi
cmake --build "$build" --target brisklot-gui brisklot-sim

demo="$build/demo"
rm -rf "$demo"
mkdir -p "$demo/brisklot"
export APPDATA="$demo"
export BRISKLOT_KEYRING=memory
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}"

broker="${BROKER:-dxtrade}"
user=demo
password=demo-password
sim_out="$demo/sim.stdout"
case "$broker" in
dxtrade)
    "$build/sim/brisklot-sim" dxtrade --mode live --port 0 --username "$user" \
        --password "$password" --accounts DEMO-PAPER:paper,DEMO-LIVE:live \
        >"$sim_out" 2>"$demo/sim.stderr" &
    ;;
ibkr)
    "$build/sim/brisklot-sim" tws --live --port 0 --accounts DU111,U222 \
        >"$sim_out" 2>"$demo/sim.stderr" &
    ;;
*)
    echo "demo: BROKER is dxtrade or ibkr, not $broker" >&2
    exit 2
    ;;
esac
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null || true' EXIT

port=""
for _ in $(seq 1 100); do
    port="$(head -n 1 "$sim_out" 2>/dev/null || true)"
    [[ -n "$port" ]] && break
    kill -0 "$sim_pid" 2>/dev/null || { cat "$demo/sim.stderr" >&2; exit 1; }
    sleep 0.1
done
[[ -n "$port" ]] || { echo "demo: the simulator did not report its port" >&2; exit 1; }

# The credentials sit in the file only until start-up moves them into the (in-memory) store.
if [[ "$broker" = ibkr ]]; then
    account=DU111
    broker_table="broker_type = \"ibkr\"
base_url = \"\"
gateway_address = \"127.0.0.1:$port\""
    where="simulated TWS gateway on 127.0.0.1:$port"
else
    account=DEMO-PAPER
    broker_table="broker_type = \"dxtrade\"
base_url = \"http://127.0.0.1:$port\"
username = \"$user\"
password = \"$password\""
    where="simulator on http://127.0.0.1:$port"
fi
cat >"$demo/brisklot/config.toml" <<TOML
[broker]
$broker_table

[account]
id = "$account"
allow_live = false
TOML
echo "demo: $where (paper account $account), config in $demo/brisklot"

"$build/gui/brisklot-gui" "$@"
