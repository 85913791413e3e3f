#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: when everything is already there it only checks and returns.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config clang-format ccache
    libboost1.81-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libtomlplusplus-dev
    libcli11-dev libfmt-dev libsqlite3-dev libsecret-1-dev libwebkit2gtk-4.1-dev libhowardhinnant-date-dev
    libgtest-dev libgmock-dev libbenchmark-dev
    sqlite3 xvfb xauth xdotool gnome-keyring dbus dbus-x11 chromium librsvg2-bin
    desktop-file-utils
    clang libclang-rt-14-dev  # make fuzz: the compiler and its libFuzzer runtime
)

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
if ((${#missing[@]})); then
    echo "install-deps: installing ${missing[*]}"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# Node.js and npm come with the machine image; Debian's nodejs is only the fallback.
if ! command -v npm >/dev/null; then
    DEBIAN_FRONTEND=noninteractive ${sudo:-} apt-get install -y -q nodejs npm
fi

# Browser tests drive Debian's Chromium through playwright-core; no browser is downloaded.
root="$(cd "$(dirname "$0")/.." && pwd)"
if [[ -f "$root/e2e/package.json" && ! -d "$root/e2e/node_modules/playwright-core" ]]; then
    (cd "$root/e2e" && npm install --no-audit --no-fund)
fi
