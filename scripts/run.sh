#!/usr/bin/env bash
# Builds the program and starts it from a ready demo application folder:
# build/run/demo/ holds the program and its one subfolder "配布ファイル" with sample files;
# the destination is build/run/配布先/ until the user picks another one.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

bash scripts/setup.sh

cmake -S . -B build/run -DCMAKE_BUILD_TYPE=Release
cmake --build build/run -j "$(nproc)" --target haldrin

demo=$root/build/run/demo
dest=$root/build/run/配布先
rm -rf "$demo"
mkdir -p "$demo" "$dest"
cp build/run/app/haldrin "$demo/haldrin"

source=$demo/配布ファイル
mkdir -p "$source/資料/図面" "$source/様式"
printf '今月のお知らせです。\n' > "$source/お知らせ.txt"
printf '1. 実行を押します。\n2. 終了を押します。\n' > "$source/手順書.txt"
printf '名前,内線\n総務,100\n経理,200\n' > "$source/連絡先一覧.csv"
printf 'Sample files handed out by Haldrin.\n' > "$source/readme.txt"
for month in 04 05 06 07 08 09 10 11 12; do
    printf '%s月の予定\n' "$month" > "$source/予定_2024-$month.txt"
done
printf '資料の一覧\n' > "$source/資料/一覧.txt"
printf 'A-001\n' > "$source/資料/図面/A-001.txt"
printf '申請書\n' > "$source/様式/申請書.txt"
# The destination to start with, as the program itself would store it.
printf '%s/\r\n' "$dest" > "$demo/fname.txt"

# Without a display the windows cannot be shown, unless Qt is told to draw elsewhere (the
# offscreen platform starts the program with windows no one sees: a check that it starts).
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" && -z "${QT_QPA_PLATFORM:-}" ]]; then
    echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set), so the windows" >&2
    echo "cannot be shown. The program is built and the demo folder is ready in $demo;" >&2
    echo "run this again from a desktop session (or with QT_QPA_PLATFORM=offscreen to start" >&2
    echo "the program with no window shown)." >&2
    exit 1
fi

echo "Starting $demo/haldrin (copies go to $dest/ until another folder is chosen)"
cd "$demo"
exec ./haldrin
