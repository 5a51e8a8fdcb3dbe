#!/usr/bin/env bash
# Sets up, builds and runs every test, headless, in five builds, each made from the preset of its
# name in CMakePresets.json (which holds every option they are configured with):
#   build/ci       every test, warnings as errors; then its tests on network shares again on
#                  samba's shares through gvfs and smbnetfs (scripts/shares/stage.sh), and its
#                  removable-disk tests in virtual machines on the kernel's own drivers
#                  (scripts/vm/stage.sh)
#   build/asan     every test again, the windows included, under the address and
#                  undefined-behaviour sanitizers
#   build/tsan     the layers below the windows, built without Qt (so a Qt header or library
#                  there fails the build), their tests under the thread sanitizer
#   build/program  the program alone, with neither GoogleTest nor Qt Test
#   build/windows  the Windows program and every test, built for Windows (Qt cross-built once into
#                  build/qt-windows), the tests under wine (scripts/windows/stage.sh)
# Every build runs even when one before it failed; the script fails if any did.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)
# The test presets stop a test that sets no time limit of its own after 300 seconds, so that a
# test program that hangs (a crash handler that never returns, a dialog that never closes) fails
# the run instead of holding it forever. No test comes near it on a slow machine.

bash scripts/setup.sh || exit 1

failed=()
times=()
# stage NAME: configures build/NAME with the preset NAME, builds it, runs its tests (the program
# alone has none: it has no test preset).
stage() {
    local name=$1 start=$SECONDS
    echo "=== build/$name"
    if cmake --preset "$name" &&
        cmake --build --preset "$name" -j "$jobs" &&
        { [[ $name == program ]] || ctest --preset "$name" -j "$jobs"; }
    then
        echo "=== build/$name passed in $((SECONDS - start)) s"
    else
        echo "=== build/$name FAILED after $((SECONDS - start)) s"
        failed+=("build/$name")
    fi
    times+=("$name $((SECONDS - start)) s")
}

stage ci

# A stage that runs a script over build/ci once build/ci has passed: the title it is shown by,
# its label in the times, and the script.
script_stage() {
    local title=$1 label=$2 script=$3 start=$SECONDS
    [[ " ${failed[*]} " == *" build/ci "* ]] && return
    echo "=== $title"
    if bash "$script" build/ci; then
        echo "=== $title passed in $((SECONDS - start)) s"
    else
        echo "=== $title FAILED after $((SECONDS - start)) s"
        failed+=("$title")
    fi
    times+=("$label $((SECONDS - start)) s")
}

# The share tests of build/ci, on samba's shares on a loopback of their own, mounted through gvfs
# and smbnetfs (scripts/shares/stage.sh; it skips, saying why, where samba, gvfs or FUSE cannot
# run).
script_stage shares shares scripts/shares/stage.sh

# The removable-disk tests of build/ci again, on the kernel's own vfat, exfat and ntfs3 drivers
# and the FUSE drivers, as an unprivileged user in virtual machines (scripts/vm/stage.sh; it
# skips, saying why, where qemu cannot run).
script_stage "virtual machines" vm scripts/vm/stage.sh

# The power-cut test: copy runs onto vfat, exfat, ext4 and ntfs3 disks cut by killing the
# virtual machine, each disk then checked file by file (scripts/vm/powercut.sh; it skips,
# saying why, where qemu cannot run; HALDRIN_POWERCUT_CUTS cuts per disk kind).
script_stage "power cuts" "power cuts" scripts/vm/powercut.sh

# The windows run offscreen (their tests set QT_QPA_PLATFORM).
stage asan

# Qt is not to be found at all here: a find_package(Qt6) in these layers fails the build.
stage tsan

# GoogleTest is not to be found at all, and Qt's Test module must not have been looked for.
stage program
if grep -q '^Qt6Test_DIR:' build/program/CMakeCache.txt 2>/dev/null; then
    echo "=== build/program looked for Qt Test although BUILD_TESTING is OFF"
    failed+=("build/program (Qt Test)")
fi

# The Windows program, built from the same tree, and all its tests under wine (it skips, saying
# why, where mingw-w64 or wine is missing).
windows_start=$SECONDS
echo "=== build/windows"
if bash scripts/windows/stage.sh -j "$jobs"; then
    echo "=== build/windows passed in $((SECONDS - windows_start)) s"
else
    echo "=== build/windows FAILED after $((SECONDS - windows_start)) s"
    failed+=("build/windows")
fi
times+=("windows $((SECONDS - windows_start)) s")

printf -v summary '%s, ' "${times[@]}"
echo "Times with $jobs jobs: ${summary%, }"
if ((${#failed[@]})); then
    echo "FAILED: ${failed[*]} ($root)" >&2
    exit 1
fi
echo "All tests passed ($root)."
