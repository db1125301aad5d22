#!/usr/bin/env bash
# Cross-builds the Windows version into build-win with mingw-w64 and runs the
# test suite under wine. Safe to run again: it reuses build-win and its wine
# prefix. Needs g++-mingw-w64-x86-64-posix, wine and wine64.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-win
jobs="${JOBS:-4}"
mkdir -p "$build/wineprefix"

# Console programs need no display; a private prefix keeps the run apart from
# any other wine use on the machine, and the overrides skip the Mono and Gecko
# installers that a fresh prefix would otherwise offer.
unset DISPLAY
export WINEDEBUG=-all
export WINEARCH=win64
export WINEPREFIX="$PWD/$build/wineprefix"
export WINEDLLOVERRIDES="mscoree,mshtml="

# Start the server and the prefix before anything runs an exe: otherwise each
# test waits for wine's background processes, and the first one can hang
# through the whole test discovery time-out.
stop_wine() { wineserver -k >/dev/null 2>&1 || true; }
trap stop_wine EXIT
started=$SECONDS
# Wine's background processes keep whatever stdio they inherit open, so they get none.
wineserver -p </dev/null >/dev/null 2>&1 || { echo "wineserver -p failed" >&2; exit 1; }
wine wineboot -i </dev/null >/dev/null 2>&1 || { echo "wine wineboot -i failed" >&2; exit 1; }
echo "wine prefix ready in $((SECONDS - started)) s"

generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null 2>&1; then
  generator=(-G Ninja)
fi
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64.cmake"
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

# The end-to-end suite is the native binary of the Linux build: it drives the
# exes through wine, under this script's prefix, over loopback UDP: the
# master's scenarios, and the query tool's against that master and a stand-in.
cmake -S . -B build
cmake --build build -j "$jobs" --target e2e_tests
MORVANEL_MASTER_COMMAND="wine $PWD/$build/morvanel-master.exe" \
  MORVANEL_QUERY_COMMAND="wine $PWD/$build/morvanel-query.exe" ./build/e2e_tests
