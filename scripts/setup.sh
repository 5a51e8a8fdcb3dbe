#!/usr/bin/env bash
# Installs what building, testing and running need on Debian 12 (and 13), only what is missing.
#   --gui    also what the screenshots of the windows need (a virtual display and its tools)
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
)
for option in "$@"; do
    case $option in
    --gui) packages+=(xvfb openbox imagemagick x11-utils xdotool) ;;
    --lint) packages+=(clang-format clang-tidy) ;;
    *)
        echo "setup.sh: unknown option $option (use --gui or --lint)" >&2
        exit 2
        ;;
    esac
done

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    echo "Installing: ${missing[*]}"
    sudo_cmd=()
    if [[ $(id -u) -ne 0 ]]; then sudo_cmd=(sudo); fi
    "${sudo_cmd[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
