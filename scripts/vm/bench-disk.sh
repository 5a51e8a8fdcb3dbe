#!/usr/bin/env bash
# Times haldrin against GNU cp onto disks served by the kernel's own drivers, in a test machine
# of the kit (scripts/vm/run.sh): 2,000 small files (4 KiB) in nested folders and directly in one
# folder, a fresh disk from the root helper (scripts/vm/haldrin-disk) for every run, median of
# the rounds. Figures only: nothing here passes or fails on timing.
#   bench-disk.sh [options] DISK...      DISK: vfat-flush vfat exfat exfat-fuse
#     --kernel 6.1|6.12  --cpus N (2)  --rounds N (3)  --files N (2000)
#     --layouts "nested flat"   which workloads (both)
#     --threads N        the engine's workers (0, the default: its own choice)
#     --bench PATH       a haldrin_bench built without the windows (the machine has no Qt);
#                        build/vmbench/bench/haldrin_bench, configured and built when missing
#     --out DIR          the machine's output (a new folder)
# Each run: haldrin_bench --one-run (RunCopy from start to the flush), or cp -R
# --preserve=mode,timestamps followed by sync -f on the disk; both timed from outside, process
# start included. The order of the two turns each round. After haldrin's first run of each
# workload the copy is compared with the source (diff -r).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [[ ${1:-} == --inside ]]; then
    shift
    bench=$1 rounds=$2 files=$3 layouts=$4 threads=$5
    shift 5
    helper=${HALDRIN_DISK_HELPER:?no disk helper in this machine}
    work=$(mktemp -d /tmp/bench-disk-XXXXXX)
    now() { date +%s.%N; }
    median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

    # The fixtures, on the machine's own disk: files of 4 KiB of random bytes.
    make_files() { # FOLDER COUNT
        mkdir -p "$1"
        head -c $(($2 * 4096)) /dev/urandom >"$work/random"
        (cd "$1" && split -a 5 -d -b 4096 "$work/random" f)
        rm -f "$work/random"
    }
    for layout in $layouts; do
        app=$work/app-$layout
        case $layout in
        flat) make_files "$app/src" "$files" ;;
        nested)
            # 8 folders of 5 folders each, the files spread over the 40 of them.
            for ((leaf = 0; leaf < 40; ++leaf)); do
                make_files "$app/src/d$((leaf / 5))/e$((leaf % 5))" \
                    $((files / 40 + (leaf < files % 40 ? 1 : 0)))
            done
            ;;
        *) echo "unknown layout $layout" && exit 2 ;;
        esac
        echo "fixture $layout: $(find "$app/src" -type f | wc -l) files"
    done

    mount_args() { # DISK -> FORMAT DRIVER OPTIONS
        case $1 in
        vfat-flush) echo "fat vfat shortname=mixed,utf8=1,showexec,flush" ;;
        vfat) echo "fat vfat shortname=mixed,utf8=1,showexec" ;;
        exfat) echo "exfat exfat iocharset=utf8,errors=remount-ro" ;;
        exfat-fuse) echo "exfat mount.exfat-fuse " ;;
        *) return 1 ;;
        esac
    }
    status=0
    # one DISK LAYOUT TOOL VERIFY: one timed run onto a fresh disk; prints its seconds.
    one() {
        local disk=$1 layout=$2 tool=$3 verify=$4 format driver options out folder dest start end
        read -r format driver options <<<"$(mount_args "$disk")"
        out=$(sudo -n "$helper" mount "$format" 512 "$driver" $options) || {
            echo "disk $disk: $out" >&2
            return 1
        }
        folder=$(head -n 1 <<<"$out")
        dest=$folder/mnt/dst
        mkdir "$dest"
        sync -f "$dest"
        start=$(now)
        if [[ $tool == haldrin ]]; then
            "$bench" --one-run "$work/app-$layout" "$dest" "$threads" >"$work/out" 2>&1 ||
                { echo "haldrin failed: $(cat "$work/out")" >&2; status=1; }
        else
            # cp cannot keep modes on FAT and exFAT and says so: no failure of its own.
            cp -R --preserve=mode,timestamps "$work/app-$layout/src/." "$dest/" 2>/dev/null
            sync -f "$dest"
        fi
        end=$(now)
        if ((verify)); then
            diff -r "$work/app-$layout/src" "$dest" >/dev/null ||
                { echo "disk $disk $layout: $tool's copy differs from the source" >&2; status=1; }
        fi
        local copied
        copied=$(find "$dest" -type f | wc -l)
        [[ $copied == "$(find "$work/app-$layout/src" -type f | wc -l)" ]] ||
            { echo "disk $disk $layout: $tool copied $copied files" >&2; status=1; }
        sudo -n "$helper" unmount "$folder" >/dev/null
        awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f\n", e - s }'
    }
    for disk in "$@"; do
        mount_args "$disk" >/dev/null || { echo "unknown disk $disk" && exit 2; }
        for layout in $layouts; do
            : >"$work/haldrin" && : >"$work/cp"
            for ((round = 0; round < rounds; ++round)); do
                order="haldrin cp"
                ((round % 2)) && order="cp haldrin"
                for tool in $order; do
                    t=$(one "$disk" "$layout" "$tool" $((round == 0))) || exit 1
                    echo "$t" >>"$work/$tool"
                done
            done
            h=$(median <"$work/haldrin") c=$(median <"$work/cp")
            awk -v d="$disk" -v l="$layout" -v h="$h" -v c="$c" \
                -v hs="$(paste -sd' ' "$work/haldrin")" -v cs="$(paste -sd' ' "$work/cp")" \
                'BEGIN { printf "%s %s: haldrin %.2f s  cp %.2f s  ratio %.2f   (haldrin %s; cp %s)\n",
                         d, l, h, c, h / c, hs, cs }'
        done
    done
    rm -rf "$work"
    exit "$status"
fi

kernel=6.1 cpus=2 rounds=3 files=2000 layouts="nested flat" threads=0 bench= out=
while (($#)); do
    case $1 in
    --kernel) kernel=$2 && shift 2 ;;
    --cpus) cpus=$2 && shift 2 ;;
    --rounds) rounds=$2 && shift 2 ;;
    --files) files=$2 && shift 2 ;;
    --layouts) layouts=$2 && shift 2 ;;
    --threads) threads=$2 && shift 2 ;;
    --bench) bench=$2 && shift 2 ;;
    --out) out=$2 && shift 2 ;;
    --*) echo "bench-disk.sh: unknown option $1" >&2 && exit 2 ;;
    *) break ;;
    esac
done
(($#)) || { echo "bench-disk.sh: no disk (vfat-flush vfat exfat exfat-fuse)" >&2 && exit 2; }
if [[ -z $bench ]]; then
    bench=$root/build/vmbench/bench/haldrin_bench
    cmake -S "$root" -B "$root/build/vmbench" -DCMAKE_BUILD_TYPE=Release \
        -DHALDRIN_WITH_WINDOWS=OFF >/dev/null &&
        cmake --build "$root/build/vmbench" -j4 --target haldrin_bench >/dev/null || exit 1
fi
bench=$(cd "$(dirname "$bench")" && pwd)/$(basename "$bench")
[[ -z $out ]] && out=$(mktemp -d /tmp/haldrin-bench-vm-XXXXXX)
bash "$here/run.sh" --kernel "$kernel" --cpus "$cpus" --share "$root" --out "$out" \
    --timeout 3000 -- bash "$here/bench-disk.sh" --inside "$bench" "$rounds" "$files" "$layouts" "$threads" "$@"
rc=$?
cat "$out/output.txt"
exit "$rc"
