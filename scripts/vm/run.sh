#!/usr/bin/env bash
# Boots a test machine of the kit (scripts/vm/kit.sh) and runs one command in it as the
# unprivileged user tester (uid 1000), with a host folder shared read-only at the same path.
#   run.sh [options] -- COMMAND [ARGS...]
#     --kernel 6.1|6.12   Debian 12's kernel (vfat, exfat) or bookworm's 6.12 (also ntfs3); 6.1
#     --share DIR         the host folder the command needs (its programs); the current folder
#     --out DIR           where the output, the exit status and the console go; a new folder
#     --cpus N --memory MB   the machine's size; 2 and 2048
#     --accel auto|kvm|tcg   KVM only where a KVM guest really starts (probed once); auto
#     --timeout S         the machine is stopped after S seconds; 900
#     --show              also print the command's output as it comes
#     --as-root           run the command as root instead (the disks are then made by the
#                         tests themselves, as on the host)
#     --probe             only find out (once) whether KVM serves here, print kvm or tcg
#     --drive IMAGE,SERIAL[,ro]   a raw disk image as one more virtio disk, opened without the
#                         host's cache (cache=none, aio=native: what the guest was told is
#                         written is in the image, the rest is lost with a killed qemu); the
#                         guest finds it by its serial (/sys/block/vd*/serial); repeatable
# qemu's pid is in OUT/qemu.pid while it runs.
# Inside, the command finds HALDRIN_VM=1, HALDRIN_VM_RESULTS (a folder copied to --out at the
# end) and HALDRIN_DISK_HELPER (the root helper RemovableDisk asks for disks). Exits with the
# command's status, or 125 when the machine did not come up or ran out of time.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kit=${HALDRIN_VM_KIT:-$root/build/vm}
kernel=6.1 share=$PWD out= cpus=2 memory=2048 accel=auto timeout=900 show=0 user=tester
probe_only=0 drives=()
while (($#)); do
    case $1 in
    --kernel) kernel=$2 && shift 2 ;;
    --share) share=$(cd "$2" && pwd) && shift 2 ;;
    --out) out=$2 && shift 2 ;;
    --cpus) cpus=$2 && shift 2 ;;
    --memory) memory=$2 && shift 2 ;;
    --accel) accel=$2 && shift 2 ;;
    --timeout) timeout=$2 && shift 2 ;;
    --show) show=1 && shift ;;
    --as-root) user=root && shift ;;
    --probe) probe_only=1 && shift ;;
    --drive) drives+=("$2") && shift 2 ;;
    --) shift && break ;;
    *) echo "run.sh: unknown option $1" >&2 && exit 2 ;;
    esac
done
(($# || probe_only)) || {
    echo "run.sh: no command (run.sh [options] -- COMMAND...)" >&2
    exit 2
}
qemu=$(command -v qemu-system-x86_64) || {
    echo "run.sh: qemu-system-x86_64 is not installed (scripts/setup.sh installs it)" >&2
    exit 125
}
kdir=$kit/kernels/$kernel
[[ -f $kdir/vmlinuz && -f $kdir/initrd.img && -f $kit/root.img ]] || {
    echo "run.sh: the kit in $kit is not built (bash scripts/vm/kit.sh)" >&2
    exit 125
}
if [[ -z $out ]]; then out=$(mktemp -d /tmp/haldrin-vm-XXXXXX); fi
mkdir -p "$out" && out=$(cd "$out" && pwd)
rm -f "$out"/{command,output.txt,status,up,console.log,left-mounted,left-loops,qemu.pid}
extra=()
for ((i = 0; i < ${#drives[@]}; ++i)); do
    IFS=, read -r image serial readonly <<<"${drives[i]}"
    [[ -f $image && -n $serial && ${readonly:-ro} == ro ]] || {
        echo "run.sh: bad --drive ${drives[i]} (IMAGE,SERIAL[,ro], an existing image)" >&2
        exit 2
    }
    extra+=(-drive "file=$image,if=none,id=extra$i,format=raw,cache=none,aio=native${readonly:+,readonly=on}"
        -device "virtio-blk-pci,drive=extra$i,serial=$serial")
done

# boot ACCEL SECONDS LOG [extra kernel words]: runs one machine to its end (or the time limit).
boot() {
    local how=$1 seconds=$2 log=$3 words=${4:-} accelerator
    if [[ $how == kvm ]]; then accelerator=(-accel kvm -cpu host); else accelerator=(-accel tcg,thread=multi -cpu max); fi
    timeout -k 5 "$seconds" "$qemu" "${accelerator[@]}" -machine q35 -smp "$cpus" -m "$memory" \
        -nodefaults -no-user-config -display none -no-reboot -monitor none \
        -serial "file:$log" \
        -kernel "$kdir/vmlinuz" -initrd "$kdir/initrd.img" \
        -append "console=ttyS0 panic=-1 loglevel=4 haldrin.share=$share haldrin.user=$user $words" \
        -drive "file=$kit/root.img,if=none,id=root,format=raw,snapshot=on,cache=unsafe" \
        -device virtio-blk-pci,drive=root,serial=haldrin-root "${extra[@]}" \
        -pidfile "$out/qemu.pid" \
        -virtfs "local,path=$share,mount_tag=share,security_model=none,readonly=on" \
        -virtfs "local,path=$out,mount_tag=results,security_model=none" \
        </dev/null >>"$out/qemu.log" 2>&1 &
    machine=$!
    wait "$machine"
    local status=$?
    machine=
    return $status
}
# A stopped run stops its machine too (timeout passes the signal on to qemu).
machine=
trap '[[ -n $machine ]] && kill "$machine" 2>/dev/null; exit 130' INT TERM

# Whether a KVM guest comes up here: these machines may offer /dev/kvm yet hang a guest.
if [[ $accel == auto ]]; then
    accel=tcg
    probe=$kit/accel-$(uname -r)
    if [[ -f $probe ]]; then
        accel=$(cat "$probe")
    elif [[ -w /dev/kvm ]]; then
        rm -f "$out/up"
        boot kvm 15 "$out/probe.log" haldrin.probe
        [[ -f $out/up ]] && accel=kvm
        echo "$accel" >"$probe"
        rm -f "$out/up"
    fi
fi
if ((probe_only)); then
    echo "$accel"
    exit 0
fi

{
    echo 'set -u'
    printf 'cd %q || exit 125\n' "$share"
    printf '%q ' "$@"
    echo
} >"$out/command"

start=$SECONDS
if ((show)); then
    : >"$out/output.txt"
    tail -n +1 -F "$out/output.txt" 2>/dev/null &
    tailer=$!
fi
# A machine may die before its user space for no fault of the tests: the kernel's patching of its
# own code under qemu's multi-threaded TCG now and then traps while it boots (an int3 oops, seen
# with 6.12). Such a boot ends at once (panic=-1, -no-reboot), so it is tried again; a machine
# that hangs until the time limit is not.
for try in 1 2 3; do
    boot "$accel" "$timeout" "$out/console.log"
    qemu_status=$?
    if [[ -f $out/up ]] || ((qemu_status == 124 || qemu_status == 137 || try == 3)); then break; fi
    mv "$out/console.log" "$out/console-$try.log" 2>/dev/null
    echo "run.sh: the machine ($kernel, $accel) died while booting, tried again:" \
        "$(grep -m 1 -E 'Oops|panic' "$out/console-$try.log" 2>/dev/null)" >&2
done
if ((show)); then sleep 0.5 && kill "$tailer" 2>/dev/null; fi
if [[ ! -f $out/up ]]; then
    echo "run.sh: the machine ($kernel, $accel) did not come up; console: $out/console.log" >&2
    tail -n 5 "$out/console.log" >&2
    exit 125
fi
if [[ ! -f $out/status ]]; then
    if ((qemu_status == 124 || qemu_status == 137)); then
        echo "run.sh: stopped after $timeout s ($kernel, $accel): $out" >&2
    else
        echo "run.sh: the machine ended before the command did ($kernel, $accel): $out" >&2
    fi
    exit 125
fi
echo "run.sh: $kernel ($accel, $cpus CPUs): exit $(cat "$out/status") in $((SECONDS - start)) s, up at $(cut -d' ' -f3 "$out/up") s: $out" >&2
exit "$(cat "$out/status")"
