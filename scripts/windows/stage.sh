#!/usr/bin/env bash
# The Windows stage of the test command: Qt for Windows (scripts/windows/build-qt.sh, cached in
# build/qt-windows), the `windows` preset (build/windows: the program and every test program
# built for Windows) and all its tests under wine in the project's own prefix (build/wine-prefix),
# the program folder's end-to-end test among them. Skips, saying why, where mingw-w64 or wine is
# missing (scripts/setup.sh installs them).
#   bash scripts/windows/stage.sh [-j N]
set -uo pipefail
cd "$(dirname "$0")/../.."
jobs=$(nproc)
if [[ ${1:-} == -j ]]; then jobs=$2; fi
for tool in x86_64-w64-mingw32-g++-posix wine; do
    if ! command -v "$tool" >/dev/null; then
        echo "=== build/windows SKIPPED: $tool is not installed (bash scripts/setup.sh installs it)"
        exit 0
    fi
done
bash scripts/windows/build-qt.sh -j "$jobs" || exit 1
# The prefix is made once, before any test program starts in it (a fresh one takes ~12 s), and
# its server stays up between the many short test processes.
export WINEPREFIX="${HALDRIN_WINEPREFIX:-$PWD/build/wine-prefix}"
scripts/windows/wine-run wineboot --init >/dev/null 2>&1
WINEDEBUG=-all wineserver -p30
cmake --preset windows >/dev/null &&
    cmake --build --preset windows -j "$jobs" &&
    ctest --preset windows -j "$jobs"
status=$?
# Nothing of wine outlives the stage (a chroot's mounts could not be let go).
WINEDEBUG=-all wineserver -k 2>/dev/null
WINEPREFIX=$PWD/build/windows/wine-prefix-program WINEDEBUG=-all wineserver -k 2>/dev/null
exit "$status"
