#!/usr/bin/env bash
# The archive: built from this build tree, unpacked elsewhere, it must hold one folder with
# the program, its icon, desktop entry, readme and registration script, and exactly one
# (empty) subfolder; and the program started from there, from another working directory,
# must on its first start write fname.txt naming its own real folder.
# Usage: check_archive.sh <cpack> <build folder>
set -euo pipefail
cpack=$1
build=$2

work=$(mktemp -d)
app_pid=
cleanup() {
    if [[ -n $app_pid ]]; then
        kill "$app_pid" 2>/dev/null || true
        wait "$app_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
die() {
    echo "FAIL: $*" >&2
    exit 1
}
listing() { (cd "$1" && find . -mindepth 1 -maxdepth 1 -printf '%y %f\n' | LC_ALL=C sort); }

# The archive, made into a folder of the test's own so that the build tree is not touched.
# CPack cannot store the folder's Japanese file names under the C locale.
LC_ALL=C.UTF-8 "$cpack" -G TGZ --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
    die "cpack failed:"$'\n'"$(cat "$work/cpack.log")"
shopt -s nullglob
archives=("$work/out"/*.tar.gz)
shopt -u nullglob
((${#archives[@]} == 1)) || die "expected one archive, found ${#archives[@]}"

# Unpacked where a user might put it: a name with a space and Japanese, reached through a
# symbolic link, so that the folder the program sees differs from the one it was started by.
real_parent="$work/ダウンロード先 1"
mkdir -p "$real_parent"
tar -xzf "${archives[0]}" -C "$real_parent"
ln -s "$real_parent" "$work/link"
[[ $(listing "$real_parent") == "d haldrin" ]] ||
    die "the archive does not unpack to one folder \"haldrin\":"$'\n'"$(listing "$real_parent")"
app=$work/link/haldrin
real_app=$(realpath "$app")

hand_out=配布ファイル
expected_listing=$(printf '%s\n' "d $hand_out" "f haldrin" "f haldrin.desktop" "f haldrin.ico" \
    "f はじめにお読みください.txt" "f メニューに登録.sh" | LC_ALL=C sort)
[[ $(listing "$app") == "$expected_listing" ]] ||
    fail "the folder holds:"$'\n'"$(listing "$app")"$'\n'"expected:"$'\n'"$expected_listing"
[[ -d $app/$hand_out && -z $(ls -A "$app/$hand_out") ]] || fail "$hand_out is not an empty folder"
[[ -x $app/haldrin && -x $app/メニューに登録.sh ]] || fail "the program or the script is not executable"
[[ $(head -c 4 "$app/haldrin.ico" | od -An -tx1 | tr -d ' \n') == 00000100 ]] ||
    fail "haldrin.ico is not an ICO file"

# The readme must name what the user finds in the folder.
readme=$app/はじめにお読みください.txt
iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null 2>&1 || fail "the readme is not UTF-8"
for word in "$hand_out" fname.txt 参照 実行 終了 メニューに登録.sh; do
    grep -qF -- "$word" "$readme" || fail "the readme does not mention $word"
done

entry=$app/haldrin.desktop
[[ $(head -n 1 "$entry") == "[Desktop Entry]" ]] || fail "the desktop entry has no [Desktop Entry] group first"
for key in Type=Application 'Name=' 'Name\[ja\]=' 'Comment=' 'Comment\[ja\]=' 'Exec=' 'Icon='; do
    grep -q "^$key" "$entry" || fail "the desktop entry has no ${key//\\/} line"
done

# Qt is the system's: nothing may steer the loader into the folder or beside it.
if readelf -d "$app/haldrin" | grep -qE 'R(UN)?PATH'; then
    fail "the program carries a search path: $(readelf -d "$app/haldrin" | grep -E 'R(UN)?PATH')"
fi
if ldd "$app/haldrin" | grep -q 'not found'; then
    fail "libraries are missing:"$'\n'"$(ldd "$app/haldrin" | grep 'not found')"
fi

# The first start, from another working directory.
elsewhere=$work/elsewhere
mkdir -p "$elsewhere" "$work/home"
[[ ! -e $app/fname.txt ]] || die "the archive already holds fname.txt"
(cd "$elsewhere" && exec env HOME="$work/home" LC_ALL=C.UTF-8 QT_QPA_PLATFORM=offscreen \
    "$app/haldrin" >"$work/haldrin.log" 2>&1) &
app_pid=$!
printf '%s/\r\n' "$real_app" >"$work/expected-fname.txt"
# The program writes the file during start-up and then waits for the user: wait for one
# whole line. The bound is generous, since a healthy start ends the wait at once.
for _ in $(seq 600); do
    [[ -s $app/fname.txt && $(tail -c 1 "$app/fname.txt" | od -An -tx1) == " 0a" ]] && break
    kill -0 "$app_pid" 2>/dev/null || break
    sleep 0.1
done
if ! cmp -s "$app/fname.txt" "$work/expected-fname.txt"; then
    kill -0 "$app_pid" 2>/dev/null && state="is still running" || state="has ended"
    fail "fname.txt does not hold \"$real_app/\" CR LF (the program $state)"$'\n'"fname.txt: $(
        od -c "$app/fname.txt" 2>&1 | head -n 5)"$'\n'"output: $(head -c 2000 "$work/haldrin.log")"
fi
kill "$app_pid" 2>/dev/null || true
wait "$app_pid" 2>/dev/null || true
app_pid=
[[ -z $(ls -A "$elsewhere") ]] || fail "the program wrote into its working directory: $(ls -A "$elsewhere")"
[[ $(listing "$app") == "$(printf '%s\n' "$expected_listing" "f fname.txt" | LC_ALL=C sort)" ]] ||
    fail "after the start the folder holds:"$'\n'"$(listing "$app")"
[[ -z $(ls -A "$app/$hand_out") ]] || fail "the start put something into $hand_out"

# The unpacked folder's own script registers it under its real path.
(cd "$elsewhere" && env -u XDG_DATA_HOME HOME="$work/home" sh "$app/メニューに登録.sh") >"$work/register.log" 2>&1 ||
    fail "メニューに登録.sh failed: $(cat "$work/register.log")"
menu_entry=$work/home/.local/share/applications/haldrin.desktop
grep -qxF "Exec=\"$real_app/haldrin\"" "$entry" || fail "Exec does not name $real_app/haldrin: $(grep ^Exec= "$entry")"
grep -qxF "Icon=$real_app/haldrin.ico" "$entry" || fail "Icon does not name $real_app/haldrin.ico: $(grep ^Icon= "$entry")"
cmp -s "$entry" "$menu_entry" || fail "the menu holds no copy of the folder's entry"

((failures == 0)) || exit 1
echo "archive $(basename "${archives[0]}"): all checks passed"
