#!/usr/bin/env bash
# Builds the virtual-machine kit in build/vm (or $HALDRIN_VM_KIT): Debian's own kernels with an
# initramfs each, and a minimal Debian root image holding the disk drivers and tools the tests
# use inside. Each part is rebuilt only when it is missing or its recipe changed; the downloads
# stay in build/vm/debs. Needs root (debootstrap), network for the first build, and the packages
# scripts/setup.sh installs.
#   kit.sh          build what is missing, print the kit folder
#   kit.sh --check  exit 0 when the kit is complete and current, without building anything
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
kit=${HALDRIN_VM_KIT:-$root/build/vm}
mirror=${HALDRIN_VM_MIRROR:-}
check_only=0
[[ ${1:-} == --check ]] && check_only=1

# apt's options: none for the machine's own sources, or a private configuration of Debian 12's
# (below), which leaves the machine's own untouched.
apt_options=()

# The kernels: Debian 12's default (6.1: vfat, exfat, no ntfs3) and bookworm's 6.12 (ntfs3).
kernel_packages() {
    local default newest
    default=$(apt-cache "${apt_options[@]}" depends linux-image-amd64 2>/dev/null |
        sed -n 's/^ *Depends: \(linux-image-[0-9.]*-[0-9]*-amd64\)$/\1/p' | head -n 1)
    newest=$(apt-cache "${apt_options[@]}" search --names-only '^linux-image-6\.12\.[0-9]+\+deb12-amd64-unsigned$' \
        2>/dev/null | cut -d' ' -f1 | sort -V | tail -n 1)
    # Without apt's lists (or offline) the kernels already downloaded serve.
    if [[ -z $default ]]; then
        default=$(find "$kit/debs" -name 'linux-image-6.1.*-amd64_*.deb' -printf '%f\n' 2>/dev/null |
            sed 's/_.*//' | sort -V | tail -n 1)
    fi
    if [[ -z $newest ]]; then
        newest=$(find "$kit/debs" -name 'linux-image-6.12.*-amd64-unsigned_*.deb' -printf '%f\n' \
            2>/dev/null | sed 's/_.*//' | sort -V | tail -n 1)
    fi
    [[ -n $default && -n $newest ]] || return 1
    echo "$default $newest"
}

# The modules the guests load at boot, with what they need: the root disk and the shares, the
# loop device, FUSE, the removable-disk file systems with their character sets, the device
# mapper (for disks that hold less than they say), and CIFS (for Windows shares) with the ciphers
# and hashes SMB 3 signs and encrypts with, which it loads only on demand. A module a
# kernel lacks (ntfs3 on 6.1) is left out, so that the tests see the kernel as it is.
modules=(virtio_pci virtio_blk ext4 9pnet_virtio 9p loop fuse vfat msdos exfat ntfs3
    nls_utf8 nls_cp437 nls_iso8859-1 nls_ascii dm_mod cifs cmac ccm gcm aes sha256 sha512 ecb
    hmac md5)
# What the root holds beyond minbase: the FUSE drivers, the formatting tools, ACL tools, sudo,
# dmsetup, and samba with the CIFS mount helper (a share served on the guest's own loopback and
# mounted with the kernel's CIFS).
# (Installed with apt inside the new root: debootstrap alone picks the package "fuse" for the
# drivers' dependency and then cannot configure it beside fuse3.)
root_packages=(kmod sudo acl procps exfat-fuse exfatprogs ntfs-3g fusefat dosfstools dmsetup
    samba cifs-utils iproute2)
# The root's release is this machine's own, so that the test programs built here find the C and
# C++ libraries they were linked against (Debian 13's are newer than Debian 12's); the kernels
# stay Debian 12's.
suite=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
case $suite in
bookworm | trixie | forky) ;;
*) suite=bookworm ;;
esac

recipe_of() { cat "$@" | sha256sum | cut -c1-16; }
stamp_ok() { [[ -f $1 && $(cat "$1") == "$2" ]]; }

# apt's lists may be missing on a fresh machine (or one whose image dropped them).
if ! kernel_packages >/dev/null && [[ $(id -u) == 0 ]] && ((!check_only)); then
    apt-get update -qq || true
fi
# Where the machine's sources lack them (a root made by debootstrap has "bookworm main" alone, and
# the 6.12 kernel comes with bookworm's security updates; Debian 13 has neither), Debian 12's
# own sources serve, through a private configuration in the kit, kept for the kit's later builds.
private=$kit/apt
use_private_sources() {
    apt_options=(-o "Dir::Etc::sourcelist=$private/sources.list" -o "Dir::Etc::sourceparts=-"
        -o "Dir::State::Lists=$private/lists" -o "Dir::Cache=$private/cache")
}
if [[ -f $private/sources.list ]]; then
    use_private_sources
elif ! kernel_packages >/dev/null && [[ $(id -u) == 0 ]] && ((!check_only)); then
    mkdir -p "$private/lists/partial" "$private/cache/archives/partial"
    keyring=/usr/share/keyrings/debian-archive-keyring.gpg
    archive=${mirror:-http://deb.debian.org/debian}
    cat >"$private/sources.list" <<SOURCES
deb [signed-by=$keyring] $archive bookworm main
deb [signed-by=$keyring] $archive bookworm-updates main
deb [signed-by=$keyring] ${archive%/debian*}/debian-security bookworm-security main
SOURCES
    use_private_sources
    echo "vm kit: the kernels from Debian 12's own sources ($archive)"
    apt-get "${apt_options[@]}" update -qq || true
fi
# Exit status 3: no apt sources to be had offer such kernels.
read -r k61 k612 < <(kernel_packages) || {
    echo "kit.sh: Debian 12's linux-image-amd64 (6.1) or bookworm's 6.12 kernel is not in this machine's apt sources" >&2
    exit 3
}
kernels_recipe=$(printf '%s\n' "$k61" "$k612" "${modules[@]}" | cat - "$here/kit.sh" \
    "$here/initramfs-init" | sha256sum | cut -c1-16)
rootdir_recipe=$(printf '%s\n' "${root_packages[@]}" "$suite" | sha256sum | cut -c1-16)
image_recipe=$(printf '%s\n' "$rootdir_recipe" | cat - "$here/guest-init" "$here/haldrin-disk" \
    "$here/kit.sh" | sha256sum | cut -c1-16)

if ((check_only)); then
    stamp_ok "$kit/kernels.stamp" "$kernels_recipe" && stamp_ok "$kit/root.img.stamp" "$image_recipe"
    exit
fi

mkdir -p "$kit/debs"
start=$SECONDS

# --- kernels and their initramfs
if ! stamp_ok "$kit/kernels.stamp" "$kernels_recipe"; then
    echo "vm kit: kernels $k61, $k612"
    # Made beside the old ones and swapped in at the end: a machine that is starting from the
    # old kit meanwhile still finds it.
    rm -rf "$kit/kernels.new" "$kit/kernels.stamp"
    (cd "$kit/debs" && for p in "$k61" "$k612"; do
        ls "${p}"_*.deb >/dev/null 2>&1 || apt-get "${apt_options[@]}" download -q "$p" 2>&1 | grep -v '^W: Download is performed unsandboxed' || true
        ls "${p}"_*.deb >/dev/null
    done)
    mkdir -p "$kit/kernels.new"
    for p in "$k61" "$k612"; do
        deb=$(ls "$kit/debs/${p}"_*.deb | sort -V | tail -n 1)
        x=$(mktemp -d "$kit/kernels.new/x.XXXXXX")
        dpkg-deb -x "$deb" "$x"
        ver=$(ls "$x/lib/modules")
        depmod -b "$x" "$ver"
        dir=$kit/kernels.new/$ver
        mkdir -p "$dir/initramfs/bin" "$dir/initramfs/modules"
        cp "$x/boot/vmlinuz-$ver" "$dir/vmlinuz"
        cp /bin/busybox "$dir/initramfs/bin/busybox"
        cp "$here/initramfs-init" "$dir/initramfs/init"
        chmod 755 "$dir/initramfs/init"
        : >"$dir/initramfs/modules/order"
        for m in "${modules[@]}"; do
            deps=$(modprobe -d "$x" -S "$ver" --show-depends "$m" 2>/dev/null) || {
                echo "vm kit: $ver has no $m"
                echo "$m" >>"$dir/lacks"
                continue
            }
            while read -r kind path _; do
                [[ $kind == insmod ]] || continue
                name=$(basename "$path")
                name=${name%.xz}
                name=${name%.zst}
                grep -qx "$name" "$dir/initramfs/modules/order" && continue
                case $path in
                *.xz) xz -dc "$path" >"$dir/initramfs/modules/$name" ;;
                *.zst) zstd -qdc "$path" >"$dir/initramfs/modules/$name" ;;
                *) cp "$path" "$dir/initramfs/modules/$name" ;;
                esac
                echo "$name" >>"$dir/initramfs/modules/order"
            done <<<"$deps"
        done
        (cd "$dir/initramfs" && find . | cpio -o -H newc --quiet | gzip -1 >"$dir/initrd.img")
        rm -rf "$dir/initramfs" "$x"
        echo "$p" >"$dir/package"
    done
    ln -sfn "$(basename "$(ls -d "$kit"/kernels.new/6.1.*)")" "$kit/kernels.new/6.1"
    ln -sfn "$(basename "$(ls -d "$kit"/kernels.new/6.12.*)")" "$kit/kernels.new/6.12"
    rm -rf "$kit/kernels.old"
    [[ -d $kit/kernels ]] && mv "$kit/kernels" "$kit/kernels.old"
    mv "$kit/kernels.new" "$kit/kernels"
    rm -rf "$kit/kernels.old"
    echo "$kernels_recipe" >"$kit/kernels.stamp"
fi

# --- the root: debootstrap minbase with the drivers and tools, kept as a folder
if ! stamp_ok "$kit/root.stamp" "$rootdir_recipe"; then
    echo "vm kit: debootstrap minbase $suite (${root_packages[*]})"
    rm -rf "$kit/root" "$kit/root.stamp"
    if [[ -z $mirror ]]; then
        mirror=$(sed -n 's/^URIs: *\(http[^ ]*debian\/*\)$/\1/p' /etc/apt/sources.list.d/*.sources \
            2>/dev/null | grep -v security | head -n 1) || true
        [[ -n $mirror ]] || mirror=$(awk '$1 == "deb" && $2 !~ /security/ {print $2; exit}' \
            /etc/apt/sources.list 2>/dev/null) || true
        [[ -n $mirror ]] || mirror=http://deb.debian.org/debian
    fi
    rm -rf "$kit/root.new"
    mkdir -p "$kit/debs/debootstrap"
    debootstrap --variant=minbase --cache-dir="$kit/debs/debootstrap" \
        "$suite" "$kit/root.new" "$mirror" >"$kit/debootstrap.log" 2>&1 || {
        tail -n 20 "$kit/debootstrap.log" >&2
        exit 1
    }
    cp /etc/resolv.conf "$kit/root.new/etc/resolv.conf" 2>/dev/null || true
    mkdir -p "$kit/debs/root"
    mount --bind /proc "$kit/root.new/proc"
    mount --bind "$kit/debs/root" "$kit/root.new/var/cache/apt/archives"
    trap 'umount "$kit/root.new/proc" "$kit/root.new/var/cache/apt/archives" 2>/dev/null || true' EXIT
    trap 'exit 130' INT TERM
    chroot "$kit/root.new" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
        sh -c "apt-get -q update && apt-get install -y -q --no-install-recommends ${root_packages[*]}" \
        >>"$kit/debootstrap.log" 2>&1 || {
        tail -n 20 "$kit/debootstrap.log" >&2
        exit 1
    }
    umount "$kit/root.new/proc" "$kit/root.new/var/cache/apt/archives"
    trap - EXIT INT TERM
    rm -rf "$kit/root.new/var/lib/apt/lists/"* "$kit/root.new/etc/resolv.conf"
    mv "$kit/root.new" "$kit/root"
    echo "$rootdir_recipe" >"$kit/root.stamp"
fi

# --- the root image: the folder with the user, the disk helper and the init, as ext4
if ! stamp_ok "$kit/root.img.stamp" "$image_recipe"; then
    echo "vm kit: root image"
    r=$kit/root
    chroot "$r" /bin/sh -c 'id tester >/dev/null 2>&1 ||
        { groupadd -g 1000 tester && useradd -m -u 1000 -g 1000 -s /bin/bash tester; }'
    install -m 0755 "$here/guest-init" "$r/usr/local/sbin/haldrin-guest-init"
    install -m 0755 "$here/haldrin-disk" "$r/usr/local/sbin/haldrin-disk"
    echo 'tester ALL=(root) NOPASSWD: /usr/local/sbin/haldrin-disk' >"$r/etc/sudoers.d/haldrin-disk"
    chmod 0440 "$r/etc/sudoers.d/haldrin-disk"
    echo haldrin-vm >"$r/etc/hostname"
    echo '127.0.0.1 localhost haldrin-vm' >"$r/etc/hosts"
    rm -f "$kit/root.img"
    # Room for the disk images the tests make inside (sparse: only what is written takes space).
    truncate -s 8G "$kit/root.img.new"
    mkfs.ext4 -q -F -L haldrin-root -d "$r" "$kit/root.img.new"
    mv "$kit/root.img.new" "$kit/root.img"
    echo "$image_recipe" >"$kit/root.img.stamp"
fi
((SECONDS - start > 1)) && echo "vm kit: ready in $((SECONDS - start)) s ($kit)"
exit 0
