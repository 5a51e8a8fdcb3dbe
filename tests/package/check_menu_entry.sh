#!/usr/bin/env bash
# メニューに登録.sh: it must point Exec, TryExec and Icon of haldrin.desktop at the folder it
# lies in, escaped as desktop entries require, leave every other line alone, and copy the
# entry into the user's menu folder; and it must refuse folders it cannot describe.
# Usage: check_menu_entry.sh <packaging source folder>
set -euo pipefail
src=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
base=$(realpath "$work")
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# A folder laid out as the archive lays it out, with a fake program that records the
# path it was started by (for the launch check below).
make_folder() {
    local folder=$1
    mkdir -p "$folder"
    cp "$src/haldrin.desktop" "$folder/haldrin.desktop"
    cp "$src/register-menu-entry.sh" "$folder/メニューに登録.sh"
    printf '#!/bin/sh\nprintf "%%s" "$0" >"%s/launched"\n' "$base" >"$folder/haldrin"
    chmod +x "$folder/haldrin" "$folder/メニューに登録.sh"
}

# Runs the script from another working directory, with a home of its own.
register() {
    local folder=$1
    shift
    (cd "$base" && env -u XDG_DATA_HOME HOME="$base/home" "$@" sh "$folder/メニューに登録.sh")
}

keys_of() { grep -E '^(Exec|TryExec|Icon)=' "$1"; }
others_of() { grep -vE '^(Exec|TryExec|Icon)=' "$1"; }

# folder name | the three lines expected, @ standing for $base/cases. The escaped forms
# were checked against GLib's parser, except the last: GLib does not accept the "%%" that
# the desktop entry format requires for a literal "%" (KDE does).
cases=(
    'plain|Exec="@/plain/haldrin"|TryExec=@/plain/haldrin|Icon=@/plain/haldrin.ico'
    '配布 用|Exec="@/配布 用/haldrin"|TryExec=@/配布 用/haldrin|Icon=@/配布 用/haldrin.ico'
    'q$b"c`d\e|Exec="@/q\\$b\\"c\\`d\\\\e/haldrin"|TryExec=@/q$b"c`d\\e/haldrin|Icon=@/q$b"c`d\\e/haldrin.ico'
    'p%f|Exec="@/p%%f/haldrin"|TryExec=@/p%f/haldrin|Icon=@/p%f/haldrin.ico'
)
[[ $base =~ ^[A-Za-z0-9/._-]+$ ]] || { echo "the temporary folder $base needs escaping itself" >&2; exit 1; }

for row in "${cases[@]}"; do
    IFS='|' read -r name exec tryexec icon <<<"$row"
    folder=$base/cases/$name
    make_folder "$folder"
    if ! out=$(register "$folder" 2>&1); then
        fail "[$name] the script failed: $out"
        continue
    fi
    expected=$(printf '%s\n' "$exec" "$tryexec" "$icon" | sed "s|@|$base/cases|")
    [[ $(keys_of "$folder/haldrin.desktop") == "$expected" ]] ||
        fail "[$name] got:"$'\n'"$(keys_of "$folder/haldrin.desktop")"$'\n'"expected:"$'\n'"$expected"
    diff <(others_of "$src/haldrin.desktop") <(others_of "$folder/haldrin.desktop") >/dev/null ||
        fail "[$name] lines other than Exec, TryExec and Icon changed"
    menu_entry=$base/home/.local/share/applications/haldrin.desktop
    cmp -s "$folder/haldrin.desktop" "$menu_entry" ||
        fail "[$name] the menu entry is not the folder's entry"

    # Where GLib's launcher is at hand, launch the registered entry for real.
    if [[ $name != *%* ]] && command -v gio >/dev/null; then
        rm -f "$base/launched"
        HOME=$base/home gio launch "$menu_entry" 2>/dev/null || fail "[$name] gio could not launch the entry"
        for _ in $(seq 300); do [[ -s $base/launched ]] && break; sleep 0.1; done
        [[ -s $base/launched && $(<"$base/launched") == "$folder/haldrin" ]] ||
            fail "[$name] launching the entry did not start $folder/haldrin"
    fi
done
command -v gio >/dev/null || echo "note: gio is not installed, the entries were not launched"

# A moved folder: registering again follows it, in the folder and in the menu.
make_folder "$base/before"
register "$base/before" >/dev/null
mv "$base/before" "$base/after"
register "$base/after" >/dev/null
grep -qx "Icon=$base/after/haldrin.ico" "$base/after/haldrin.desktop" ||
    fail "the moved folder's entry still points elsewhere"
cmp -s "$base/after/haldrin.desktop" "$base/home/.local/share/applications/haldrin.desktop" ||
    fail "the menu entry did not follow the moved folder"

# Started through a symbolic link, the entry names the real folder, as the program does.
ln -s "$base/after" "$base/link"
register "$base/link" >/dev/null
grep -qx "Icon=$base/after/haldrin.ico" "$base/after/haldrin.desktop" ||
    fail "started through a link, the entry does not name the real folder"

# The menu folder: XDG_DATA_HOME when absolute, else ~/.local/share (a relative one is
# ignored, as the XDG base directories require).
rm -rf "$base/home" "$base/data"
register "$base/after" XDG_DATA_HOME="$base/data" >/dev/null
[[ -f $base/data/applications/haldrin.desktop && ! -e $base/home/.local ]] ||
    fail "an absolute XDG_DATA_HOME was not used"
rm -rf "$base/home" "$base/data"
register "$base/after" XDG_DATA_HOME=data >/dev/null
[[ -f $base/home/.local/share/applications/haldrin.desktop && ! -e $base/data ]] ||
    fail "a relative XDG_DATA_HOME was not ignored"

# Refusals: nothing is registered, and the folder's entry stays as it was.
refuse() {
    local name=$1 what=$2 folder=$base/refused/$1
    make_folder "$folder"
    [[ $what == "without program" ]] && rm "$folder/haldrin"
    rm -rf "$base/home"
    if register "$folder" >/dev/null 2>&1; then
        fail "[${name@Q}] the script succeeded"
    fi
    [[ ! -e $base/home/.local/share/applications/haldrin.desktop ]] ||
        fail "[${name@Q}] an entry was registered"
    cmp -s "$src/haldrin.desktop" "$folder/haldrin.desktop" ||
        fail "[${name@Q}] the folder's entry was changed"
    [[ -z $(find "$folder" -name '.haldrin.desktop.*') ]] ||
        fail "[${name@Q}] a temporary file was left behind"
}
refuse "no program" "without program"
refuse $'line\nbreak' "with program"
refuse $'tab\there' "with program"
# With the newline cut off, this name would lead to the folder beside it.
make_folder "$base/refused/ends in newline"
refuse $'ends in newline\n' "with program"

if command -v desktop-file-validate >/dev/null; then
    desktop-file-validate "$base/after/haldrin.desktop" || fail "desktop-file-validate rejects the entry"
fi

((failures == 0)) || exit 1
echo "menu entry: all checks passed"
