#!/usr/bin/env bash
# Installs what building, testing and running need on Debian 12 (and 13), only what is missing.
#   --gui    also what the screenshots of the windows need (a window manager, the X tools)
#   --lint   also clang-format and clang-tidy for scripts/check.sh (version 14 on Debian 12)
set -euo pipefail

packages=(
    g++ cmake make
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libgtest-dev libgmock-dev
    fonts-noto-cjk
    desktop-file-utils libglib2.0-bin
    acl
    # The removable-disk tests: exFAT, NTFS and FAT images mounted through FUSE.
    exfatprogs exfat-fuse ntfs-3g dosfstools fusefat
    # The check of the program on a virtual X server (a window destroyed by another program).
    xvfb xdotool
    # The tools the benchmark times beside cp (bench/run skips either where it is missing).
    rsync rclone
)
for option in "$@"; do
    case $option in
    --gui) packages+=(openbox imagemagick x11-utils) ;;
    --lint) packages+=(clang-format clang-tidy) ;;
    *)
        echo "setup.sh: unknown option $option (use --gui or --lint)" >&2
        exit 2
        ;;
    esac
done

# The virtual machines that run the removable-disk tests on the kernel's own drivers
# (scripts/vm): without them that stage skips, so failing to install them fails nothing here.
machine_packages=(qemu-system-x86 debootstrap busybox-static kmod cpio xz-utils e2fsprogs)

# The tests on network shares (scripts/shares): samba serving on the loopback, reached through
# gvfs in a D-Bus session and through smbnetfs. Without them that stage skips.
share_packages=(samba smbclient gvfs gvfs-backends gvfs-fuse smbnetfs dbus-daemon fuse3 iproute2
    procps util-linux)

# The Windows program and its tests under wine (scripts/windows): mingw-w64 (posix threads), the
# tools that fetch, unpack and build Qt's source, wine, and what the program folder's test and its
# archive need. Without them that stage skips, as the virtual machines' does.
windows_packages=(g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev xz-utils perl ninja-build
    python3 xclip locales)

# missing PACKAGE...: those not installed.
missing() {
    for p in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
            echo "$p"
        fi
    done
}
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
mapfile -t missing_packages < <(missing "${packages[@]}")
mapfile -t missing_machine < <(missing "${machine_packages[@]}")
mapfile -t missing_windows < <(missing "${windows_packages[@]}")
mapfile -t missing_shares < <(missing "${share_packages[@]}")
if ((${#missing_packages[@]} + ${#missing_machine[@]} + ${#missing_windows[@]} + ${#missing_shares[@]})); then
    "${sudo_cmd[@]}" apt-get update -qq
fi
if ((${#missing_packages[@]})); then
    echo "Installing: ${missing_packages[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing_packages[@]}"
fi
if ((${#missing_machine[@]})); then
    echo "Installing for the virtual machines: ${missing_machine[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing_machine[@]}" || echo "setup.sh: could not install ${missing_machine[*]}: the virtual-machine stage will skip" >&2
fi
if ((${#missing_windows[@]})); then
    echo "Installing for the Windows program: ${missing_windows[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing_windows[@]}" || echo "setup.sh: could not install ${missing_windows[*]}: the Windows stage will skip" >&2
fi
if ((${#missing_shares[@]})); then
    echo "Installing for the tests on shares: ${missing_shares[*]}"
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing_shares[@]}" || echo "setup.sh: could not install ${missing_shares[*]}: the shares stage will skip" >&2
fi
