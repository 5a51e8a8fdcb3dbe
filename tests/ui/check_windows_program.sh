#!/usr/bin/env bash
# The Windows program as a user meets it: its program folder (scripts/windows/package.sh) under
# wine, on a virtual X server, in a Japanese locale (the ANSI code page 932), with nothing of the
# build on wine's PATH. A hand-out folder of Japanese names and nested folders is copied by
# 「実行」 into the destination that fname.txt (CP932, CR LF) names; a second run merges; a
# destination removed before 「実行」 fails; 「参照」 opens the folder dialog on the destination and
# its OK puts it into the main window; 「終了」 stores the destination; with no fname.txt
# the window offers the application folder as a Windows path ending in "\"; the program folder
# holds no subfolder but 配布ファイル, renamed "data" that folder is still the one handed out, and
# the program starts from a folder whose name the ANSI code page cannot hold.
# The message boxes are read through Ctrl+C (a message box on Windows copies its title and text)
# and the log box through the clipboard.
# Usage: check_windows_program.sh <the windows build folder>. Skips (exit 77) without wine, Xvfb,
# xdotool or xclip.
set -uo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
for tool in wine Xvfb xdotool xclip iconv; do
    if ! command -v "$tool" >/dev/null; then
        echo "SKIP: $tool is not installed (bash scripts/setup.sh installs it)"
        exit 77
    fi
done

work=$(mktemp -d)
server=
pid=
cleanup() {
    stop
    # This prefix's own server, so that no wine process outlives the test.
    [[ ${WINEPREFIX:-} == "$build/wine-prefix-program" ]] && wineserver -k 2>/dev/null
    [[ -n $server ]] && kill "$server" 2>/dev/null
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
trap "exit 1" INT TERM
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

app=$work/app
bash "$here/scripts/windows/package.sh" "$build" "$app" >/dev/null || exit 1
# The archive: every name under the one folder, the Japanese ones flagged as UTF-8.
python3 - "$app.zip" <<'PY' || fail "the archive is not as Explorer should see it"
import sys, zipfile
entries = {i.filename: i for i in zipfile.ZipFile(sys.argv[1]).infolist()}
for name in ("app/haldrin.exe", "app/qwindows.dll", "app/はじめにお読みください.txt", "app/配布ファイル/"):
    assert name in entries, name
    assert name.isascii() or entries[name].flag_bits & 0x800, name
folders = sorted(name for name in entries if name.endswith("/"))
assert folders == ["app/", "app/配布ファイル/"], folders
PY
readme=$(iconv -f CP932 -t UTF-8 "$app/はじめにお読みください.txt") || fail "the readme is not in CP932"
[[ $readme == *配布ファイル* && $(head -c 2000 "$app/はじめにお読みください.txt" | grep -c $'\r$') -gt 3 ]] ||
    fail "the readme is not the Windows one with CR LF"
[[ -z $(ls -A "$app/配布ファイル") ]] || fail "配布ファイル is not empty"
# The program hands out the last subfolder of its folder: it has none of its own.
subfolders=$(find "$app" -mindepth 1 -maxdepth 1 -type d -printf '%f\n')
[[ $subfolders == 配布ファイル ]] || fail "the program folder holds the subfolders: $subfolders"

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
server=$!
exec 3>&-
for _ in $(seq 600); do
    [[ -s $work/display ]] && break
    sleep 0.1
done
[[ -s $work/display ]] || { echo "FAIL: Xvfb did not start" >&2; exit 1; }
DISPLAY=:$(head -n 1 "$work/display")
export DISPLAY

# The program's own folder alone: no WINEPATH, so every DLL it needs must lie beside it. A prefix
# of its own in the build folder (made on the first run, ~12 s), so that its desktop and clipboard
# are not those of the other tests' prefix, whose programs start without a display (under load
# the clipboard there was found empty).
export WINEPREFIX="$build/wine-prefix-program" WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
# Wine takes the ANSI code page from the locale (932 for ja_JP), and maps Windows names to the
# Unix file system through its character set, so the locale must exist: where the system has not
# generated it, it is made here (the build's own copy, made when it was configured, is used first).
if ! locale -a 2>/dev/null | grep -qix 'ja_JP\.utf-\?8'; then
    if [[ ! -f $build/locale/ja_JP.UTF-8/LC_CTYPE ]]; then
        mkdir -p "$build/locale"
        localedef -i ja_JP -f UTF-8 "$build/locale/ja_JP.UTF-8" >/dev/null 2>&1 || {
            echo "SKIP: the ja_JP.UTF-8 locale cannot be made (the locales package is missing)"
            exit 77
        }
    fi
    export LOCPATH=$build/locale
fi
export LANG=ja_JP.UTF-8 LC_ALL=ja_JP.UTF-8
unset WINEPATH QT_QPA_PLATFORM QT_PLUGIN_PATH
mkdir -p "$WINEPREFIX"

# The Windows form of a path on Z:, the whole Unix file system in every prefix.
windows() { printf 'Z:%s' "${1//\//\\}"; }
# fname.txt as a program on Japanese Windows writes it.
settings() { printf '%s\r\n' "$1" | iconv -f UTF-8 -t CP932 >"$app/fname.txt"; }
stored() { iconv -f CP932 -t UTF-8 "$app/fname.txt"; }

stop() {
    if [[ -n $pid ]]; then
        kill "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
        pid=
    fi
}
start() {
    stop
    (cd "$work" && exec wine "$app/haldrin.exe") >"$work/program.log" 2>&1 &
    pid=$!
}
visible() { timeout 90 xdotool search --sync --onlyvisible --name "$1" 2>/dev/null | head -n 1; }
running() { kill -0 "$pid" 2>/dev/null; }
ends() {
    for _ in $(seq 600); do
        running || { wait "$pid"; pid=; return 0; }
        sleep 0.1
    done
    stop
    return 1
}
click() { xdotool mousemove --window "$1" "$2" "$3" click 1; }
# What the program puts on the clipboard when the keys are pressed where the input focus is (a
# click gives it; focusing the main window itself would put it back on the button it had).
copied() {
    local _
    printf '' | xclip -selection clipboard >/dev/null 2>&1 # it stays to serve the selection
    xdotool key --clearmodifiers "$@" ctrl+c
    for _ in $(seq 50); do
        xclip -o -selection clipboard 2>/dev/null | grep -q . && break
        sleep 0.1
    done
    xclip -o -selection clipboard 2>/dev/null | tr -d '\r'
}
# The text of the box titled $1, then closes it; fails when no such box shows.
answer() {
    local box _
    box=$(visible "^$1\$")
    if [[ -z $box ]]; then
        fail "no box titled $1 showed: $(cat "$work/program.log")"
        # Whatever box showed instead is answered, so that the window answers again.
        box=$(xdotool search --onlyvisible --name '^処理' 2>/dev/null | head -n 1)
        [[ -n $box ]] && xdotool windowfocus --sync "$box" 2>/dev/null && xdotool key Return
        return 1
    fi
    xdotool windowfocus --sync "$box" 2>/dev/null
    copied
    xdotool key Return
    # The main window takes clicks again once the box has gone.
    for _ in $(seq 100); do
        [[ -z $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null) ]] && break
        sleep 0.1
    done
    sleep 0.5
}
main_title='^Haldrin\(Ver1\.02\)$'
main=
open() {
    start
    main=$(visible "$main_title")
    [[ -n $main ]] || fail "the main window did not show: $(cat "$work/program.log")"
}
destination_box() { click "$main" 150 52 && copied ctrl+a; }
log_box() { click "$main" 180 120 && copied ctrl+a; }
# 実行, and the box that says the run ended well; $1 names the run in a failure.
run_succeeds() {
    local text
    click "$main" 80 208 # 実行
    text=$(answer 処理終了)
    [[ $text == *コピーが終了しました。* ]] || fail "$1 says '$text'"
}
# The log of a run of the hand-out tree below: folders first, then files, each in the one listing
# order (UTF-8 bytes, ASCII case folded).
logs_the_tree() {
    local logged
    logged=$(log_box)
    [[ $logged == $'空のフォルダをコピーしました。\n資料をコピーしました。\n報告書.txtをコピーしました。' ]] ||
        fail "$1 logs '$logged'"
}

source=$app/配布ファイル
mkdir -p "$source/資料/第1章" "$source/空のフォルダ"
printf '一行目\r\n' >"$source/報告書.txt"
printf '目次' >"$source/資料/目次.txt"
printf 'ず' >"$source/資料/第1章/図.txt"
dest=$work/配布先

# No fname.txt: the application folder, as a Windows path with one trailing "\", and fname.txt
# written with it.
open
if [[ -n $main ]]; then
    shown=$(destination_box)
    [[ $shown == "$(windows "$app")\\" ]] || fail "with no fname.txt the box shows '$shown'"
    [[ $(stored 2>/dev/null) == "$(windows "$app")\\"$'\r' ]] ||
        fail "with no fname.txt, fname.txt holds '$(stored 2>/dev/null | od -c | head -3)'"
    click "$main" 296 208 # 終了
    ends || fail "終了 did not end the program"
fi

# A destination in fname.txt: 実行 copies the tree, logs one line per top-level item.
mkdir -p "$dest"
printf 'ほか' >"$dest/残すもの.txt"
settings "$(windows "$dest")\\"
open
if [[ -n $main ]]; then
    [[ $(destination_box) == "$(windows "$dest")\\" ]] || fail "the box does not show fname.txt's folder"
    run_succeeds "the first run"
    logs_the_tree "the first run"
    differences=$(LC_ALL=C.UTF-8 diff -r "$source" "$dest" | grep -vx "Only in $dest: 残すもの.txt")
    [[ -z $differences ]] || fail "the destination differs from the hand-out folder: $differences"
    [[ $(cat "$dest/残すもの.txt" 2>/dev/null) == ほか ]] || fail "the run touched another file"

    # A second run merges: a changed file is replaced, a new one added, the others kept.
    printf '二版' >"$source/資料/目次.txt"
    printf '新' >"$source/資料/第1章/新しい.txt"
    run_succeeds "the second run"
    [[ $(cat "$dest/資料/目次.txt") == 二版 && $(cat "$dest/資料/第1章/新しい.txt") == 新 ]] ||
        fail "the second run did not merge"
    [[ -f $dest/残すもの.txt && -f $dest/報告書.txt ]] || fail "the second run lost a file"

    # The destination removed before 実行: the failure box and an empty log.
    rm -rf "$dest"
    click "$main" 80 208
    text=$(answer '処理異常！')
    [[ $text == *コピーが失敗しました。* ]] || fail "the run without its destination says '$text'"
    [[ -z $(log_box) ]] || fail "the failed run left lines in the log"

    # 参照 opens the folder dialog on the destination, shown with one trailing "\"; a subfolder
    # opened there is chosen, and OK puts it into the main window's box.
    mkdir -p "$dest/資料"
    click "$main" 340 52
    dialog=$(visible '^コピー先フォルダを選択してください。$')
    if [[ -z $dialog ]]; then
        fail "参照 opened no folder dialog"
    else
        click "$dialog" 150 252
        shown=$(copied ctrl+a)
        [[ $shown == "$(windows "$dest")\\" ]] || fail "the folder dialog shows '$shown'"
        # Opening the subfolder (the fifth line of the folder list: Z:\, tmp, the temporary
        # folder, 配布先, 資料) makes it the chosen folder.
        xdotool mousemove --window "$dialog" 100 148 click --repeat 2 --delay 80 1
        sleep 0.5
        [[ -n ${HALDRIN_SCREENSHOT:-} ]] && import -window root "$HALDRIN_SCREENSHOT"
        click "$dialog" 150 252
        shown=$(copied ctrl+a)
        [[ $shown == "$(windows "$dest")\\資料\\" ]] || fail "the opened subfolder shows as '$shown'"
        click "$dialog" 76 288 # OK
        for _ in $(seq 100); do
            [[ -z $(xdotool search --onlyvisible --name '^コピー先フォルダを選択してください。$') ]] && break
            sleep 0.1
        done
        sleep 0.5
        [[ $(destination_box) == "$(windows "$dest")\\資料\\" ]] ||
            fail "OK did not put the chosen folder into the box"
    fi

    # 終了 stores the box's folder, the one chosen, in CP932 with CR LF.
    click "$main" 296 208
    ends || fail "終了 did not end the program"
    [[ $(stored) == "$(windows "$dest")\\資料\\"$'\r' ]] ||
        fail "終了 stored '$(od -c "$app/fname.txt" | head -3)'"
fi

# The hand-out folder renamed to an ASCII name, one that sorts before the names of Qt's plugin
# folders: that folder is still the one handed out.
renamed=$app/data
mv "$source" "$renamed"
dest=$work/other
mkdir -p "$dest"
settings "$(windows "$dest")\\"
open
if [[ -n $main ]]; then
    run_succeeds "the run from data"
    logs_the_tree "the run from data"
    differences=$(LC_ALL=C.UTF-8 diff -r "$renamed" "$dest")
    [[ -z $differences ]] || fail "the destination differs from data: $differences"
    click "$main" 296 208 # 終了
    ends || fail "終了 did not end the program"
fi

# The program folder under a name that the ANSI code page cannot hold ("é" is not in CP932): Qt
# still finds the platform plugin beside the program, and the run copies.
moved="$work/プログラム-café"
mv "$app" "$moved"
app=$moved
rm -rf "$dest"
mkdir -p "$dest"
open
if [[ -n $main ]]; then
    run_succeeds "the run from a folder named café"
    differences=$(LC_ALL=C.UTF-8 diff -r "$app/data" "$dest")
    [[ -z $differences ]] || fail "the destination differs from café's data: $differences"
    click "$main" 296 208 # 終了
    ends || fail "終了 did not end the program"
fi

if ((failures > 0)); then
    cat "$work/program.log" >&2
    exit 1
fi
echo "ok"
