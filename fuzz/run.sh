#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz build (`make fuzz`) one after another, each for
# FUZZ_SECONDS (default 60) or FUZZ_RUNS executions (both: whichever comes first). Seeds come from tests/data (and the few
# hand-made ones in fuzz/seeds/); the growing corpus stays in <build>/corpus/<target>/. An input
# that crashes a target is kept in tests/data/fuzz/<target>/, where `make test` replays it:
# commit it with its fix. FUZZ_TARGETS="json tws" picks targets.
set -uo pipefail
build="${1:-build-fuzz}"
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${FUZZ_SECONDS:-60}"
runs="${FUZZ_RUNS:-}"
targets="${FUZZ_TARGETS:-json records push_frame rest_wire tws config ws_frame request_line header_line}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# Seeds for one target, written into a scratch folder.
seed() {
    local target="$1" dir="$2" f
    mkdir -p "$dir"
    case "$target" in
    push_frame) cp "$root"/tests/data/dxtrade/frames/*.txt "$dir"/ ;;
    json | records)
        # The frames' JSON, without the size prefix.
        for f in "$root"/tests/data/dxtrade/frames/*.txt; do
            sed -E '1s/^[0-9]+\|//' "$f" >"$dir/$(basename "$f")"
        done
        ;;
    tws)
        # One byte picking version 176, then each recorded message framed as the gateway sends it.
        for f in "$root"/tests/data/tws/*.bin; do
            python3 - "$f" "$dir/$(basename "$f")" <<'PY'
import struct, sys
payload = open(sys.argv[1], "rb").read()
open(sys.argv[2], "wb").write(bytes([176 - 128]) + struct.pack(">I", len(payload)) + payload)
PY
        done
        ;;
    config) cp "$root/config.example.toml" "$dir"/ ;;
    esac
    if [[ -d "$root/fuzz/seeds/$target" ]]; then cp "$root/fuzz/seeds/$target"/* "$dir"/; fi
}

status=0
for target in $targets; do
    program="$build/fuzz/fuzz_$target"
    if [[ ! -x "$program" ]]; then
        echo "fuzz: $program is not built" >&2
        status=1
        continue
    fi
    corpus="$build/corpus/$target"
    seeds="$build/seeds/$target"
    kept="$root/tests/data/fuzz/$target"
    mkdir -p "$corpus" "$kept"
    rm -rf "$seeds"
    seed "$target" "$seeds"
    # A generous time-out: at nice 19 on a busy machine one input can wait seconds for a core.
    args=(-artifact_prefix="$kept/" -timeout=60 -max_len=8192 -print_final_stats=1
          -dict="$root/fuzz/dict/$target.dict")
    # FUZZ_RUNS alone: that many executions; with FUZZ_SECONDS too, whichever comes first.
    if [[ -n "$runs" ]]; then args+=(-runs="$runs"); fi
    if [[ -z "$runs" || -n "${FUZZ_SECONDS:-}" ]]; then args+=(-max_total_time="$seconds"); fi
    echo "== fuzz $target"
    before=$(ls "$kept" | wc -l)
    nice -n 19 "$program" "${args[@]}" "$corpus" "$seeds" 2>"$build/fuzz-$target.log"
    rc=$?
    grep -E '^(#[0-9]+ +DONE|stat::|Done )' "$build/fuzz-$target.log" | tail -6
    after=$(ls "$kept" | wc -l)
    if ((rc != 0 || after != before)); then
        echo "fuzz $target: FAILED (exit $rc); the input is in $kept, the log in $build/fuzz-$target.log"
        status=1
    fi
    rmdir "$kept" 2>/dev/null || true
done
exit $status
