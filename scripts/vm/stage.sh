#!/usr/bin/env bash
# The test stage on the kernel's own drivers: the engine's removable-disk tests of a build, run
# as an unprivileged user in test machines with Debian's own kernels, on every mount of the
# tests' disk tables (kernel vfat in three shortname= modes, kernel exfat, ntfs3, and the FUSE
# drivers beside them).
#   stage.sh [BUILD]    BUILD defaults to build/ci; its tests/engine/haldrin_engine_tests runs
# The tests run are those whose full name starts with "Disk" ($HALDRIN_VM_FILTER to change it):
# the suites instantiated over disks with a prefix "Disks..." and plain suites named "Disk...";
# and the share tests' rows on the kernel's CIFS ("Shares/.../Cifs"), on a share that samba
# serves inside the machine on its own loopback (scripts/vm/guest-init); not those that change a
# disk image behind its loop device, which needs root on the host ($hostOnly). Those that stop
# the share's server ($asRoot) run as root, in a third machine (6.1) of their own.
# Debian 12's 6.1 kernel runs them all but those on a driver it lacks (ntfs3), which the 6.12
# kernel runs, both machines side by side. The stage fails when a test fails, when a test skips
# (unless the kernel it ran on lacks the driver: no such module in its package), when a disk is
# left mounted inside, or when a machine does not come up; a failure listed in
# scripts/vm/known-failures.txt is shown as known and does not fail it. Where this machine
# cannot run qemu at all, the stage says why and passes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=$(cd "${1:-$root/build/ci}" 2>/dev/null && pwd) || {
    echo "vm stage: no build folder ${1:-build/ci}" >&2
    exit 1
}
program=$build/tests/engine/haldrin_engine_tests
filter=${HALDRIN_VM_FILTER:-Disk*:Shares/*/Cifs}
# Tests that change a disk's image behind its loop device, which needs root on the host: inside
# the machines the tests run as an unprivileged user, on disks of the root helper's.
hostOnly=Disks/ReadBackOnDiskTest.WhatTheDeviceLostAfterTheFlushFailsTheRun/*
# Tests that stop the share's server (samba, SIGSTOP) as a server that stops answering: they need
# root inside, and a machine of their own, where no other test meets the stopped server.
asRoot='Shares/ServerAwayOnShareTest.*'
kit=${HALDRIN_VM_KIT:-$root/build/vm}
out=$kit/stage
timeout=${HALDRIN_VM_TIMEOUT:-900}
start=$SECONDS

skip() {
    echo "vm stage: SKIPPED: $*"
    exit 0
}
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/setup.sh installs qemu-system-x86)"
[[ -x $program ]] || {
    echo "vm stage: no test program $program" >&2
    exit 1
}
if ! bash "$here/kit.sh" --check 2>/dev/null; then
    [[ $(id -u) == 0 ]] || skip "building the kit needs root (debootstrap); run scripts/vm/kit.sh as root once"
    bash "$here/kit.sh"
    case $? in
    0) ;;
    3) skip "the kernels to test are Debian 12's, which neither this machine's apt sources nor Debian 12's own archive offer here" ;;
    *)
        echo "vm stage: FAILED: the kit could not be built" >&2
        exit 1
        ;;
    esac
fi
# Whether qemu can run at all here (a machine without the CPU features or memory for TCG).
if ! qemu-system-x86_64 -accel help 2>/dev/null | grep -q tcg; then
    skip "qemu-system-x86_64 cannot run a machine here (no TCG)"
fi

rm -rf "$out" && mkdir -p "$out"
# Which tests go to which kernel: a test on a driver that Debian 12's kernel lacks (its GetParam
# names the driver) goes to the 6.12 kernel; everything else to 6.1.
lacks=$(cat "$kit/kernels/6.1/lacks" 2>/dev/null)
"$program" --gtest_list_tests --gtest_filter="$filter-$hostOnly" >"$out/list.txt" 2>&1 || {
    echo "vm stage: FAILED: $program --gtest_list_tests" >&2
    exit 1
}
newer=()
rooted=()
suite=
while IFS= read -r line; do
    case $line in
    "Running main()"*) ;;
    " "*)
        test=${line#  }
        test=${test%%  #*}
        # shellcheck disable=SC2053
        [[ $suite$test == $asRoot ]] && rooted+=("$suite$test") && continue
        for driver in $lacks; do
            [[ $line == *"GetParam() = "*"($driver "* || $line == *"GetParam() = "*"($driver)"* ]] &&
                newer+=("$suite$test")
        done
        ;;
    *) suite=${line%% *} ;;
    esac
done <"$out/list.txt"
total=$(grep -c '^  ' "$out/list.txt")
((total > 0)) || {
    echo "vm stage: FAILED: no test matches $filter" >&2
    exit 1
}
joined=$(IFS=: && echo "${newer[*]}")
filter61=$filter-$hostOnly:$asRoot${joined:+:$joined}
rootJoined=$(IFS=: && echo "${rooted[*]}")

# CPUs: most to the machine with most tests (at least two: the other one ends early).
cpus=$(nproc)
cpus612=$((cpus / 4 > 4 ? 4 : cpus / 4))
((cpus612 < 1)) && cpus612=1
cpus61=$((cpus - cpus612 > 8 ? 8 : cpus - cpus612))
((cpus61 < 2)) && cpus61=2
echo "vm stage: $total tests ($filter): as an unprivileged user $((total - ${#newer[@]} - ${#rooted[@]})) on 6.1 ($cpus61 CPUs), ${#newer[@]} on 6.12 ($cpus612 CPUs); as root ${#rooted[@]} on 6.1 (1 CPU)"

# Whether KVM serves is found out once, before the machines start side by side.
accel=$(bash "$here/run.sh" --probe --out "$out/probe") || accel=tcg
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait; exit 130' INT TERM
launch() { # KERNEL CPUS FILTER [NAME [RUN.SH OPTIONS...]]
    local kernel=$1 n=$2 f=$3 name=${4:-$1}
    shift $(($# < 4 ? $# : 4))
    bash "$here/run.sh" --kernel "$kernel" --accel "$accel" --cpus "$n" --memory $((1024 + 256 * n)) \
        --timeout "$timeout" --share "$root" --out "$out/$name" "$@" -- \
        bash "$here/shards.sh" "$n" "$program" --gtest_filter="$f" >"$out/$name.run" 2>&1 &
    pids+=($!)
}
launch 6.1 "$cpus61" "$filter61"
((${#newer[@]})) && launch 6.12 "$cpus612" "$joined"
# One shard: the tests that stop the server must not meet each other either.
((${#rooted[@]})) && launch 6.1 1 "$rootJoined" 6.1-root --as-root
for pid in "${pids[@]}"; do wait "$pid"; done
trap - INT TERM

# Every test's result, from the shards' reports: RESULT<TAB>NAME<TAB>first line of the message.
results() {
    awk '
    function attr(s, name,   m) {
        if (match(s, name "=\"[^\"]*\"")) return substr(s, RSTART + length(name) + 2, RLENGTH - length(name) - 3)
        return ""
    }
    /<testcase / {
        if (name != "") print result "\t" name "\t" message
        name = attr($0, "classname") "." attr($0, "name"); result = attr($0, "result"); message = ""
        if (result == "completed") result = "passed"
        if (attr($0, "status") == "notrun") result = "notrun"
    }
    /<failure / { result = "failed"; if (message == "") { m = attr($0, "message"); sub(/&#x0A;.*/, "", m); message = m } }
    /<skipped / { m = attr($0, "message"); sub(/^[^&]*&#x0A;/, "", m); gsub(/&#x0A;/, " ", m); gsub(/&apos;/, "\047", m); message = m }
    END { if (name != "") print result "\t" name "\t" message }
    ' "$@"
}
known=$here/known-failures.txt
known_reason() {
    local name=$1 pattern why
    while IFS=$'\t' read -r pattern why; do
        [[ -z $pattern || $pattern == \#* ]] && continue
        # shellcheck disable=SC2053
        [[ $name == $pattern ]] && {
            echo "$why"
            return 0
        }
    done <"$known"
    return 1
}

failed=0
for kernel in 6.1 6.12 6.1-root; do
    [[ -d $out/$kernel ]] || continue
    if ! grep -q 'exit' "$out/$kernel.run" || ! ls "$out/$kernel"/shard-*.xml >/dev/null 2>&1; then
        echo "vm stage: FAILED: the $kernel machine gave no results:"
        sed 's/^/    /' "$out/$kernel.run"
        tail -n 20 "$out/$kernel/output.txt" 2>/dev/null | sed 's/^/    /'
        failed=1
        continue
    fi
    # A shard that crashed leaves no report, or a report short of its tests.
    for txt in "$out/$kernel"/shard-*.txt; do
        [[ -f ${txt%.txt}.xml ]] || {
            echo "vm stage: FAILED: $kernel $(basename "$txt") wrote no report:"
            tail -n 5 "$txt" | sed 's/^/    /'
            failed=1
        }
    done
    # Every disk a test made must be gone when the tests end.
    if [[ -s $out/$kernel/left-mounted || -s $out/$kernel/left-loops ]]; then
        echo "vm stage: FAILED: disks left mounted or attached in the $kernel machine:"
        cat "$out/$kernel/left-mounted" "$out/$kernel/left-loops" | sed 's/^/    /'
        failed=1
    fi
    results "$out/$kernel"/shard-*.xml >"$out/$kernel.results"
    passed=0 known_count=0 skipped=0
    while IFS=$'\t' read -r result name message; do
        case $result in
        passed)
            if why=$(known_reason "$name"); then
                echo "vm stage: $kernel: now passes, take it off known-failures.txt: $name"
            fi
            passed=$((passed + 1))
            ;;
        failed)
            if why=$(known_reason "$name"); then
                echo "vm stage: $kernel: known failure: $name ($why)"
                known_count=$((known_count + 1))
            else
                echo "vm stage: FAILED on $kernel: $name: $message"
                failed=1
            fi
            ;;
        skipped)
            # Allowed only where the kernel really lacks the driver, as the kit found it.
            if [[ $message =~ this\ kernel\ has\ no\ ([a-z0-9]+)\ driver$ ]] &&
                grep -qx "${BASH_REMATCH[1]}" "$kit/kernels/$kernel/lacks" 2>/dev/null; then
                skipped=$((skipped + 1))
            elif why=$(known_reason "$name"); then
                echo "vm stage: $kernel: known skip: $name ($why)"
                known_count=$((known_count + 1))
            else
                echo "vm stage: FAILED on $kernel: $name skipped inside the machine: $message"
                failed=1
            fi
            ;;
        *) ;;
        esac
    done <"$out/$kernel.results"
    echo "vm stage: $kernel: $(wc -l <"$out/$kernel.results") tests, $passed passed, $known_count known failures or skips, $skipped skipped for a driver the kernel lacks ($(sed -n 's/.*exit [0-9]* in \([0-9]*\) s.*/\1/p' "$out/$kernel.run") s)"
done
ran=$(cat "$out"/*.results 2>/dev/null | wc -l)
if ((ran < total)); then
    echo "vm stage: FAILED: $ran of $total tests reported"
    failed=1
fi
if ((failed)); then
    echo "vm stage: FAILED after $((SECONDS - start)) s (output in $out)"
    exit 1
fi
echo "vm stage: passed in $((SECONDS - start)) s"
