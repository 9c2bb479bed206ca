#!/usr/bin/env bash
# Installs, from Debian's packages, what building and testing dorvu needs, plus any
# packages named as arguments. Does nothing when everything is already there (outside CI).
# With --macos, also the macOS cross build's compiler: the Zig release pinned, with its
# hash, by cmake/zig/package-lock.json, from the npm registry into build/zig. With --web,
# also the page's compiler (clang++ for WebAssembly, wasi-libc), Debian's Chromium, and
# puppeteer-core, pinned by tests/web/package-lock.json, into build/webnode.
set -euo pipefail
cd "$(dirname "$0")/.."

macos= web=
args=()
for a in "$@"; do
    case $a in
    --macos) macos=1 ;;
    --web) web=1 ;;
    *) args+=("$a") ;;
    esac
done
if [ -n "$macos" ]; then
    args+=(llvm googletest)
fi
if [ -n "$web" ]; then
    args+=(wasi-libc libc++-14-dev-wasm32 libc++abi-14-dev-wasm32 lld chromium firefox-esr)
fi
if [ -n "$macos$web" ]; then
    command -v npm >/dev/null || args+=(npm)
fi
pkgs=(cmake make g++ clang clang-tidy clang-format pkg-config googletest libgtest-dev
      libsndfile1-dev sndfile-programs sox groff man-db time strace tmux "${args[@]}")

# npm ci checks the download against the lockfile's hash and runs none of its scripts:
# the packages that src's lockfile pins, into dir, once.
npmci() {
    local src=$1 dir=$2
    cmp -s "$src/package-lock.json" "$dir/installed.json" && return
    rm -rf "$dir" && mkdir -p "$dir"
    cp "$src/package.json" "$src/package-lock.json" "$dir/"
    (cd "$dir" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
    cp "$src/package-lock.json" "$dir/installed.json" # what is there, once it all is
}
fromnpm() {
    [ -z "$macos" ] || npmci cmake/zig build/zig
    [ -z "$web" ] || npmci tests/web build/webnode
}

missing=()
for p in "${pkgs[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -eq 0 ] && [ -z "${CI:-}" ]; then
    fromnpm
    exit 0
fi

sudo=
[ "$(id -u)" -eq 0 ] || sudo=sudo
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${pkgs[@]}" >/dev/null
fromnpm
