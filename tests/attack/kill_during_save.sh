#!/usr/bin/env bash
# Reproduction: kill -9 while brisklot-gui --headless saves config.toml over and over. Each time,
# config.toml must be whole (the old text or the new, read back by TOML), with its comment kept.
# Usage: tests/attack/kill_during_save.sh BRISKLOT_GUI [ROUNDS]
set -euo pipefail
gui=$1
rounds=${2:-20}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/brisklot"
broken=0
for ((r = 0; r < rounds; r++)); do
    printf '# mine\ntheme = "dark"\n[broker]\nbase_url = "http://127.0.0.1:1"\n' >"$work/brisklot/config.toml"
    {
        for ((i = 1; i <= 400; i++)); do
            t=$([ $((i % 2)) = 0 ] && echo dark || echo light)
            printf '{"id":%d,"cmd":"save_theme","args":{"theme":"%s"}}\n' "$i" "$t"
        done
        sleep 5
    } | APPDATA=$work BRISKLOT_KEYRING=memory "$gui" --headless >"$work/out" 2>/dev/null &
    pid=$!
    # Wait for what is read: some saves have been answered, then kill the host mid-stream.
    until [ "$(grep -c '"id"' "$work/out" 2>/dev/null || true)" -ge $((20 + r * 7)) ]; do
        kill -0 "$pid" 2>/dev/null || { echo "the host ended by itself"; exit 2; }
        sleep 0.01
    done
    kill -9 "$pid" # $! of a pipeline is its last command: the host itself
    wait "$pid" 2>/dev/null || true
    text=$(cat "$work/brisklot/config.toml")
    case "$text" in
    "# mine"$'\n''theme = "dark"'$'\n'*'[broker]'* | "# mine"$'\n''theme = "light"'$'\n'*'[broker]'*) ;;
    *) echo "round $r: config.toml not whole:"; printf '%s\n' "$text"; broken=1 ;;
    esac
    left=$(find "$work/brisklot" -name '.config.toml.*' | wc -l)
    [ "$left" = 0 ] || echo "round $r: $left temporary file(s) left beside config.toml"
    rm -f "$work/brisklot"/.config.toml.*
done
[ $broken = 0 ] && echo "held: config.toml whole after every kill -9" || exit 1
