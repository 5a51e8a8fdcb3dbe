#!/usr/bin/env bash
# The power-cut test: a copy run onto disks of the kernel's own drivers (vfat, exfat, ext4,
# ntfs3) is cut by killing its test machine (SIGKILL to qemu) at a random moment, then a
# machine mounts each disk again and every file must be whole old or whole new; the next run
# must complete and leave no temporary behind. GNU cp gets the same cuts onto disks of its own,
# to show what a copy without the care comes to (reported, never failed on).
#   powercut.sh [BUILD]   BUILD defaults to build/ci; its bench/haldrin_one_run makes the runs
# Environment: HALDRIN_POWERCUT_CUTS cuts per disk kind (3), HALDRIN_POWERCUT_KINDS the kinds
# (vfat exfat ext4 ntfs3), HALDRIN_POWERCUT_SEED the moments' seed (a new one each time,
# printed), HALDRIN_POWERCUT_CPUS each machine's CPUs (2).
#
# The disks are image files that qemu opens without the host's cache (scripts/vm/run.sh
# --drive: cache=none, aio=native), so what the guest's kernel was told is written is in the
# image when qemu is killed and everything it still held is lost, as at a power cut. The
# kinds on drivers Debian 12's 6.1 kernel has go to one machine, ntfs3 to one of the 6.12
# kernel, both side by side; each machine in turn:
#   1. the setup: formats an image per kind with the old version of a hand-out (files of
#      several sizes, some replaced, some kept, some new, nested folders: powercut-files.py),
#      copies it to one disk for haldrin and one for cp per kind, and times an uncut run of
#      both onto all of them at once (each such copy compared with the new version);
#   2. each cut: fresh copies of the old images, the runs started onto all of them at once,
#      qemu killed at a moment drawn evenly from the time haldrin's uncut runs took (cp's
#      go on as long as they take: a cut may find them still writing or already done);
#   3. the next machine (the following cut's, or a last one) first checks the cut disks: mounts
#      each one (a disk that does not mount fails), sorts every file (whole old, whole new, torn,
#      lost, stray, or a temporary of the run), unmounts it and runs the disk's own check
#      read-only (fsck.vfat -n, fsck.exfat -n, e2fsck -fn, ntfsfix -n); then, on haldrin's
#      disks, a following run, which must succeed and leave every file new and no temporary.
# The test fails when one of haldrin's files is torn, lost or stray, a disk of its does not
# mount, its following run fails, or e2fsck finds an ext4 disk inconsistent (its journal must
# keep it whole whoever wrote); the other checks' findings are shown. A disk kind listed in
# scripts/vm/powercut-known.txt with the fault it still shows is reported, not failed on, and
# said to pass where it did, so that its line goes. Where this machine cannot
# run qemu, it says why and passes.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

# ---------------------------------------------------------------------------------------------
# Inside a machine (as root): powercut.sh --inside STEP PROGRAM KINDS
#   STEP: setup, cut (check the disks chk-* first when they are there), or check
if [[ ${1:-} == --inside ]]; then
    step=$2 program=$3 kinds=$4
    export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
    files=$here/powercut-files.py
    work=/dev/shm/powercut
    say() { echo "powercut: $*"; }
    device_of() { # SERIAL
        local b
        for b in /sys/block/vd*; do
            [[ $(cat "$b/serial" 2>/dev/null) == "$1" ]] && echo "/dev/${b##*/}" && return 0
        done
        return 1
    }
    # Mounted as the desktop's disk daemon mounts a stick for its user (ext4 without options;
    # its hand-out folder is the user's).
    mount_disk() { # KIND DEVICE FOLDER
        mkdir -p "$3"
        case $1 in
        vfat) mount -t vfat -o uid=1000,gid=1000,shortname=mixed,utf8=1,showexec,flush "$2" "$3" ;;
        exfat) mount -t exfat -o uid=1000,gid=1000,iocharset=utf8,errors=remount-ro "$2" "$3" ;;
        ext4) mount -t ext4 "$2" "$3" ;;
        ntfs3) mount -t ntfs3 -o uid=1000,gid=1000,windows_names "$2" "$3" ;;
        esac
    }
    format() { # KIND DEVICE
        case $1 in
        vfat) mkfs.vfat -F 32 -n HANDOUT "$2" ;;
        exfat) mkfs.exfat -L HANDOUT "$2" ;;
        ext4) mkfs.ext4 -q -F -L handout "$2" ;;
        ntfs3) mkntfs -F -f -q -L HANDOUT "$2" ;;
        esac
    }
    # The disk's own check, changing nothing: prints its verdict, then its whole output where it
    # found something; 1 when it did. Kernel vfat leaves the flag of an unclean unmount set on a
    # disk that was cut (the mount after the cut finds it set and so keeps it): where that flag
    # is fsck.vfat's only finding, the verdict says so.
    check_disk() { # KIND DEVICE LABEL
        local out status rest
        case $1 in
        vfat) out=$(fsck.vfat -n "$2" 2>&1) ;;
        exfat) out=$(fsck.exfat -n "$2" 2>&1) ;;
        ext4) out=$(e2fsck -fn "$2" 2>&1) ;;
        ntfs3) out=$(ntfsfix -n "$2" 2>&1) ;;
        esac
        status=$?
        if ((status == 0)); then
            echo "clean"
            return 0
        fi
        if [[ $1 == vfat ]]; then
            rest=$(grep -v -x -E 'fsck\.fat [0-9.]+ .*|There are differences between boot sector and its backup\.|This is mostly harmless\. Differences: \(offset:original/backup\)|  65:01/00|  Not automatically fixing this\.|Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.| Automatically removing dirty bit\.|Leaving filesystem unchanged\.|/dev/vd[a-z]+: [0-9]+ files, [0-9]+/[0-9]+ clusters' <<<"$out")
            if [[ -z $rest ]]; then
                echo "unclean-unmount-flag-only"
                return 1
            fi
        fi
        echo "found-something(status-$status)"
        sed "s/^/powercut:   $3 fsck: /" <<<"$out" | head -n 20 >&2
        return 1
    }
    # The copies of one tool onto the mounted disks of KINDS, side by side; waits for them.
    copy_runs() { # TOOL(h|c)
        local tool=$1 kind pids=() status=0 dest
        for kind in $kinds; do
            dest=/mnt/$tool-$kind/handout
            if [[ $tool == h ]]; then
                as_user "$program" "$work/new" "$dest" >"$work/run-$tool-$kind" 2>&1 &
            else
                # cp cannot keep owners on FAT and exFAT: its own messages are no failure here.
                # shellcheck disable=SC2016 # the inner shell's own arguments
                as_user sh -c 'cp -r "$1/." "$2/" 2>/dev/null; sync -f "$2"' sh \
                    "$work/new/hand" "$dest" >"$work/run-$tool-$kind" 2>&1 &
            fi
            pids+=($!)
        done
        for pid in "${pids[@]}"; do wait "$pid" || status=1; done
        return $status
    }
    mount_all() { # PREFIX
        local tool kind
        for tool in h c; do
            for kind in $kinds; do
                mount_disk "$kind" "$(device_of "$1-$tool-$kind")" "/mnt/$tool-$kind" || return 1
            done
        done
    }
    umount_all() { # PREFIX
        local tool kind
        for tool in h c; do
            for kind in $kinds; do umount "/mnt/$tool-$kind" || return 1; done
        done
    }
    # Checks the disks a cut left (chk-TOOL-KIND): one line per disk, and haldrin's following run.
    check_cut() {
        local tool kind device mnt sorted verdict status
        for tool in h c; do
            for kind in $kinds; do
                device=$(device_of "chk-$tool-$kind") || continue
                mnt=/mnt/$tool-$kind
                fixed=
                if ! out=$(mount_disk "$kind" "$device" "$mnt" 2>&1) && [[ $kind == ntfs3 ]] &&
                    dmesg | tail -n 3 | grep -q 'volume is dirty and "force" flag is not set'; then
                    # ntfs3 refuses a disk marked dirty; Debian's way to clear the mark is ntfsfix.
                    ntfsfix -d "$device" >/dev/null 2>&1
                    out=$(mount_disk "$kind" "$device" "$mnt" 2>&1) && fixed=-after-ntfsfix
                fi
                if ! mountpoint -q "$mnt"; then
                    say "result $tool $kind mount=FAILED ($(head -n 1 <<<"$out"))"
                    dmesg | tail -n 6 | sed "s/^/powercut:   $tool $kind dmesg: /"
                    continue
                fi
                sorted=$(python3 "$files" check "$work" "$mnt/handout" 2>&1)
                [[ $sorted == old=* ]] || sorted="sort=FAILED torn=1 $(tr '\n' ' ' <<<"$sorted" | cut -c1-300)"
                ro=$(awk -v m="$mnt" '$2 == m { print ($4 ~ /(^|,)ro(,|$)/) ? "ro" : "rw" }' /proc/mounts)
                umount "$mnt" || say "result $tool $kind: FAILED to unmount"
                verdict=$(check_disk "$kind" "$device" "$tool $kind" 2>"$work/fsck")
                say "result $tool $kind mount=$ro$fixed $(head -n 1 <<<"$sorted") fsck=$verdict"
                tail -n +2 <<<"$sorted" | head -n 8 | sed "s/^ */powercut:   $tool $kind /"
                cat "$work/fsck"
                [[ $tool == h ]] || continue
                # The next run onto the disk, as the user would plug it in again (an NTFS disk
                # that ntfs3 refuses as dirty has the mark cleared by ntfsfix first).
                if ! out=$(mount_disk "$kind" "$device" "$mnt" 2>&1) && [[ $kind == ntfs3 ]] &&
                    dmesg | tail -n 3 | grep -q 'volume is dirty and "force" flag is not set'; then
                    ntfsfix -d "$device" >/dev/null 2>&1
                    out=$(mount_disk "$kind" "$device" "$mnt" 2>&1)
                fi
                if ! mountpoint -q "$mnt"; then
                    say "followup $kind FAILED: the disk did not mount again: $(head -n 1 <<<"$out")"
                    dmesg | tail -n 6 | sed "s/^/powercut:   $tool $kind dmesg: /"
                    continue
                fi
                # The killed runs' journals the following run finds (for a look where it leaves
                # temporaries behind).
                journals=$(find /mnt/state/tester/haldrin/runs -type f ! -name lock 2>/dev/null | wc -l)
                if ! as_user "$program" "$work/new" "$mnt/handout" >"$work/followup" 2>&1; then
                    say "followup $kind FAILED: the run failed: $(tr '\n' ' ' <"$work/followup" | cut -c1-300)"
                elif ! sorted=$(python3 "$files" check "$work" "$mnt/handout" --all-new); then
                    say "followup $kind FAILED: $(head -n 1 <<<"$sorted") (it found $journals journals of killed runs)"
                    tail -n +2 <<<"$sorted" | head -n 8 | sed "s/^ */powercut:   $tool $kind followup /"
                else
                    say "followup $kind ok: $(head -n 1 <<<"$sorted") (it found $journals journals of killed runs)"
                fi
                umount "$mnt" || say "followup $kind FAILED: the disk did not unmount"
            done
        done
    }

    # The user's state folder, where a run keeps its journal of the temporaries it makes, is on
    # the machine's own disk, which the cut hits too: a disk of its own (serial state), kept
    # from one machine of the sequence to the next, as the next run after a real power cut
    # finds the journal there.
    state=$(device_of state) || { say "FAILED: no state disk" && exit 1; }
    [[ $step == setup ]] && { mkfs.ext4 -q -F -L state "$state" || exit 1; }
    mkdir -p /mnt/state && mount -t ext4 "$state" /mnt/state || { say "FAILED: the state disk did not mount" && exit 1; }
    install -d -o tester -g tester /mnt/state/tester
    as_user() { runuser -u tester -- env XDG_STATE_HOME=/mnt/state/tester "$@"; }
    mkdir -p "$work" && python3 "$files" make "$work" || {
        say "FAILED: the hand-outs could not be made"
        exit 1
    }
    chmod -R a+rX "$work"
    case $step in
    setup)
        for kind in $kinds; do
            device=$(device_of "old-$kind") || { say "FAILED: no disk old-$kind" && exit 1; }
            out=$(format "$kind" "$device" 2>&1) || { say "FAILED: formatting $kind: $out" && exit 1; }
            mount_disk "$kind" "$device" /mnt/old || exit 1
            cp -r "$work/old/hand" /mnt/old/handout && chown -R tester: /mnt/old/handout 2>/dev/null
            python3 "$files" check "$work" /mnt/old/handout >/dev/null || { say "FAILED: the old $kind disk" && exit 1; }
            umount /mnt/old || exit 1
            verdict=$(check_disk "$kind" "$device" "old $kind" 2>&1) || { say "FAILED: the new $kind disk: $verdict" && exit 1; }
            for tool in h c; do
                dd if="$device" of="$(device_of "cut-$tool-$kind")" bs=1M conv=sparse,fsync status=none || exit 1
            done
        done
        mount_all cut || { say "FAILED: the disks did not mount" && exit 1; }
        start=$(date +%s.%N)
        copy_runs h &
        h=$!
        copy_runs c &
        c=$!
        wait "$h" && h_end=$(date +%s.%N) || { say "FAILED: a run failed: $(cat "$work"/run-h-*)" && exit 1; }
        wait "$c"
        c_end=$(date +%s.%N)
        for tool in h c; do
            for kind in $kinds; do
                sorted=$(python3 "$files" check "$work" "/mnt/$tool-$kind/handout" --all-new) || {
                    say "FAILED: the uncut copy of $tool onto $kind: $sorted"
                    exit 1
                }
            done
        done
        umount_all cut || exit 1
        say "uncut $(awk -v s="$start" -v h="$h_end" -v c="$c_end" 'BEGIN { printf "%.2f %.2f", h - s, c - s }')"
        ;;
    cut)
        check_cut
        mount_all cut || { say "FAILED: the disks did not mount" && exit 1; }
        sync
        say "go"
        copy_runs h &
        h=$!
        copy_runs c
        wait "$h"
        say "the runs ended before the cut"
        # The cut is still to come: the machine waits for it.
        sleep 600
        ;;
    check) check_cut ;;
    esac
    exit 0
fi

# ---------------------------------------------------------------------------------------------
# On the host.
build=$(cd "${1:-$root/build/ci}" 2>/dev/null && pwd) || {
    echo "power-cut test: no build folder ${1:-build/ci}" >&2
    exit 1
}
program=$build/bench/haldrin_one_run
kit=${HALDRIN_VM_KIT:-$root/build/vm}
cuts=${HALDRIN_POWERCUT_CUTS:-3}
kinds=${HALDRIN_POWERCUT_KINDS:-vfat exfat ext4 ntfs3}
seed=${HALDRIN_POWERCUT_SEED:-$((RANDOM * 32768 + RANDOM))}
cpus=${HALDRIN_POWERCUT_CPUS:-2}
out=$build/powercut
start=$SECONDS
skip() {
    echo "power-cut test: SKIPPED: $*"
    exit 0
}
[[ $cuts =~ ^[0-9]+$ ]] && ((cuts > 0)) || {
    echo "power-cut test: HALDRIN_POWERCUT_CUTS must be a count of cuts, not $cuts" >&2
    exit 1
}
command -v qemu-system-x86_64 >/dev/null || skip "qemu-system-x86_64 is not installed (scripts/setup.sh installs qemu-system-x86)"
bash "$here/kit.sh" --check 2>/dev/null || skip "the kit of the test machines is not built (scripts/vm/kit.sh, as root)"
qemu-system-x86_64 -accel help 2>/dev/null | grep -q tcg || skip "qemu-system-x86_64 cannot run a machine here (no TCG)"
[[ -x $program ]] || {
    echo "power-cut test: no program $program" >&2
    exit 1
}
# Images opened without the host's cache need a file system that takes O_DIRECT.
rm -rf "$out" && mkdir -p "$out"
dd if=/dev/zero of="$out/direct" bs=4096 count=1 oflag=direct status=none 2>/dev/null ||
    skip "the build folder's file system cannot open files without its cache (O_DIRECT)"
rm -f "$out/direct"

lacks=$(cat "$kit/kernels/6.1/lacks" 2>/dev/null)
kinds61='' kinds612=
for kind in $kinds; do
    case $kind in
    vfat | exfat | ext4 | ntfs3) ;;
    *) echo "power-cut test: unknown disk kind $kind" >&2 && exit 1 ;;
    esac
    if grep -qxw "$kind" <<<"$lacks"; then kinds612+=" $kind"; else kinds61+=" $kind"; fi
done
accel=$(bash "$here/run.sh" --probe --out "$out/probe") || accel=tcg
echo "power-cut test: $cuts cuts per disk kind, seed $seed:${kinds61:+ on 6.1:$kinds61;}${kinds612:+ on 6.12:$kinds612} ($accel, $cpus CPUs each)"

# boot KERNEL KINDS DIR STEP: one machine with the images in DIR; its output in DIR/STEP-N.
boot() {
    local kernel=$1 kinds=$2 dir=$3 step=$4 name=$5 drives=() image serial
    for image in "$dir"/{state,old-*,chk-*,cut-*}.img; do
        [[ -f $image ]] || continue
        serial=$(basename "$image" .img)
        [[ $serial == old-* && $step != setup ]] && continue
        drives+=(--drive "$image,$serial")
    done
    bash "$here/run.sh" --kernel "$kernel" --accel "$accel" --cpus "$cpus" --memory 1536 \
        --timeout 600 --as-root --share "$root" --out "$dir/$name" "${drives[@]}" -- \
        bash "$here/powercut.sh" --inside "$step" "$program" "$kinds" >"$dir/$name.run" 2>&1
}
# Waits for the runs to start in the machine whose output is in FOLDER, then kills its qemu
# DELAY seconds later. Returns 1 when the machine ended first.
cut_at() { # FOLDER DELAY PID-OF-RUN.SH
    local folder=$1 delay=$2 runner=$3 qemu
    until grep -q '^powercut: go$' "$folder/output.txt" 2>/dev/null; do
        kill -0 "$runner" 2>/dev/null || return 1
        sleep 0.02
    done
    sleep "$delay"
    qemu=$(cat "$folder/qemu.pid" 2>/dev/null) && kill -KILL "$qemu" 2>/dev/null
}
# One machine kind's whole sequence: the setup, the cuts, the last check.
sequence() { # KERNEL KINDS
    local kernel=$1 kinds=$2 dir=$out/$1 kind tool i uncut delay runner
    mkdir -p "$dir"
    for kind in $kinds; do
        for image in old cut-h cut-c; do truncate -s 96M "$dir/$image-$kind.img"; done
    done
    truncate -s 64M "$dir/state.img"
    if ! boot "$kernel" "$kinds" "$dir" setup setup ||
        ! uncut=$(sed -n 's/^powercut: uncut //p' "$dir/setup/output.txt"); then
        echo "FAILED setup: $(grep -h -E 'FAILED|run.sh' "$dir/setup/output.txt" "$dir/setup.run" 2>/dev/null | head -n 5)"
        return 1
    fi
    read -r h c <<<"$uncut"
    echo "uncut $h $c"
    rm -f "$dir"/cut-*.img
    # The disks of a cut whose check found a fault are kept for a look (in kept/CUT-*.img).
    keep() { # CUT OUTPUT
        if grep -q -E '^powercut: (result h .*(mount=FAILED|torn=[1-9]|lost=[1-9]|stray=[1-9])|followup .* FAILED|result c .*mount=FAILED)' "$2"; then
            mkdir -p "$dir/kept"
            for image in "$dir"/chk-*.img; do cp --sparse=always "$image" "$dir/kept/$1-${image##*/chk-}"; done
        fi
    }
    for ((i = 1; i <= cuts + 1; ++i)); do
        rm -f "$dir"/chk-*.img
        for kind in $kinds; do
            for tool in h c; do
                [[ -f $dir/cut-$tool-$kind.img ]] && mv "$dir/cut-$tool-$kind.img" "$dir/chk-$tool-$kind.img"
                ((i <= cuts)) && cp --sparse=always "$dir/old-$kind.img" "$dir/cut-$tool-$kind.img"
            done
        done
        if ((i > cuts)); then
            boot "$kernel" "$kinds" "$dir" check check
            sed -n 's/^powercut: //p' "$dir/check/output.txt" | sed "s/^/checked $((i - 1)) /"
            keep $((i - 1)) "$dir/check/output.txt"
            break
        fi
        # The i-th number of one sequence: mawk's first number after srand follows the seed
        # nearly linearly, so seeds one apart would put every cut at about the same moment.
        delay=$(awk -v s="$seed" -v i="$i" -v k="$kernel" -v span="$h" \
            'BEGIN { srand(s + (k == "6.12")); for (j = 0; j < i; j++) r = rand(); printf "%.3f", r * span }')
        boot "$kernel" "$kinds" "$dir" cut "cut-$i" &
        runner=$!
        if cut_at "$dir/cut-$i" "$delay" "$runner"; then
            wait "$runner"
            echo "cut $i $delay $(grep -c '^powercut: the runs ended before the cut$' "$dir/cut-$i/output.txt")"
        else
            wait "$runner"
            echo "FAILED cut $i: the machine ended before its runs started: $(grep -h -E 'FAILED|run.sh' "$dir/cut-$i/output.txt" "$dir/cut-$i.run" 2>/dev/null | head -n 5)"
            return 1
        fi
        sed -n 's/^powercut: //p' "$dir/cut-$i/output.txt" | grep -v -E '^(go|the runs ended)' | sed "s/^/checked $((i - 1)) /"
        ((i > 1)) && keep $((i - 1)) "$dir/cut-$i/output.txt"
    done
}
pids=()
trap 'kill "${pids[@]}" 2>/dev/null; wait; exit 130' INT TERM
[[ -n $kinds61 ]] && { sequence 6.1 "$kinds61" >"$out/6.1.log" 2>&1 & pids+=($!); }
[[ -n $kinds612 ]] && { sequence 6.12 "$kinds612" >"$out/6.12.log" 2>&1 & pids+=($!); }
for pid in "${pids[@]}"; do wait "$pid"; done
trap - INT TERM

# The verdict, per disk kind, from the sequences' logs.
failed=0
for kernel in 6.1 6.12; do
    log=$out/$kernel.log
    [[ -f $log ]] || continue
    if grep -q '^FAILED' "$log"; then
        echo "power-cut test: FAILED on $kernel: $(grep '^FAILED' "$log" | head -n 3)"
        failed=1
        continue
    fi
    read -r _ h c < <(grep '^uncut ' "$log")
    cut_list=$(awk '$1 == "cut" { printf "%s%s s", (n++ ? ", " : ""), $3 }' "$log")
    late=$(awk '$1 == "cut" && $4 > 0 { n++ } END { print n + 0 }' "$log")
    kernel_kinds=$kinds61
    [[ $kernel == 6.12 ]] && kernel_kinds=$kinds612
    for kind in $kernel_kinds; do
        # checked N result TOOL KIND mount=.. old=.. new=.. torn=.. lost=.. temporaries=.. stray=.. fsck=..
        summary() { # TOOL
            awk -v t="$1" -v k="$kind" '
                $1 == "checked" && $3 == "result" && $4 == t && $5 == k {
                    n++
                    delete v
                    for (i = 6; i <= NF; i++) if (split($i, kv, "=") == 2) v[kv[1]] = kv[2]
                    if ($6 ~ /^mount=FAILED/) { unmountable++; next }
                    torn += v["torn"]; lost += v["lost"]; stray += v["stray"]; temps += v["temporaries"]
                    if (v["torn"] + v["lost"] + v["stray"] > 0) cutsTorn++
                    if ($0 ~ /fsck=found-something/) fsck++
                    if ($0 ~ /fsck=unclean-unmount-flag-only/) flag++
                }
                END { printf "%d %d %d %d %d %d %d %d %d\n", n, torn, lost, stray, temps, cutsTorn, unmountable, fsck, flag }
            ' "$log"
        }
        read -r n torn lost stray temps _ unmountable fsck flag < <(summary h)
        read -r cn ctorn clost _ _ ccuts_torn cunmountable cfsck cflag < <(summary c)
        followups=$(grep -c "^checked [0-9]* followup $kind ok" "$log")
        bad_followups=$(grep "^checked [0-9]* followup $kind FAILED" "$log" | head -n 2)
        verdict=passed
        known=$(awk -F '\t' -v k="$kind" '$1 == k { print $2; exit }' "$here/powercut-known.txt")
        if ((n != cuts || torn || lost || stray || unmountable || followups != n)) || [[ -n $bad_followups ]] ||
            { [[ $kind == ext4 ]] && ((fsck || cfsck)); }; then
            if [[ -n $known ]]; then
                verdict="FAILED, a known fault ($known)"
            else
                verdict=FAILED
                failed=1
            fi
        elif [[ -n $known ]]; then
            verdict="passed, though listed as a known fault in scripts/vm/powercut-known.txt"
        fi
        echo "power-cut test: $kind: $verdict: $n of $cuts cuts checked (at $cut_list of an uncut ${h} s for haldrin, ${c} s for cp; $late after the runs ended)"
        echo "    haldrin: $torn torn, $lost lost, $stray stray files; $temps temporaries left by the cuts, $followups of $n following runs completed leaving every file new and none; $unmountable unmountable; the disk's check: findings after $fsck cuts, only the unclean-unmount flag after $flag"
        echo "    cp: $ctorn torn, $clost lost files (in $ccuts_torn of $cn cuts); $cunmountable unmountable; the disk's check: findings after $cfsck cuts, only the unclean-unmount flag after $cflag"
        [[ -n $bad_followups ]] && sed 's/^/    /' <<<"$bad_followups"
        if [[ $verdict == FAILED* ]]; then
            grep -E "^checked [0-9]* (result h $kind |  h $kind )" "$log" | head -n 16 | sed 's/^/    /'
        fi
    done
done
if ((failed)); then
    echo "power-cut test: FAILED after $((SECONDS - start)) s (output in $out)"
    exit 1
fi
echo "power-cut test: passed in $((SECONDS - start)) s"
