#!/bin/sh
# Points haldrin.desktop at the folder this script lies in, then puts a copy of it
# into the user's application menu. Run it again after moving the folder.
set -eu

fail() {
    printf '%s\n' "メニューに登録できませんでした: $*" >&2
    exit 1
}

nl='
'
tab=$(printf '\t')
cr=$(printf '\r')
# The real path, as the program itself sees it through /proc/self/exe. The "x" keeps
# a trailing newline of the name from being cut off by the command substitution.
case $0 in
    */*) here=${0%/*} ;;
    *) here=. ;;
esac
folder=$(CDPATH='' cd -- "${here:-/}" && pwd -P && echo x) || fail "フォルダが見つかりません"
folder=${folder%x}
folder=${folder%"$nl"}
case $folder in
    *"$nl"* | *"$tab"* | *"$cr"*)
        fail "フォルダのパスに改行・タブ・復帰文字が含まれています: $folder" ;;
esac
entry=$folder/haldrin.desktop
[ -f "$entry" ] || fail "$entry がありません"
[ -x "$folder/haldrin" ] || fail "$folder/haldrin がありません"

# A desktop-entry string value: the backslash is its only escape character here.
string_value() {
    printf '%s' "$1" | sed -e 's/\\/\\\\/g'
}
# An Exec argument: quoted, with \ " ` $ escaped inside the quotes, % doubled, and then
# written as a string value.
exec_value() {
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g')" |
        sed -e 's/\\/\\\\/g'
}

HALDRIN_EXEC=$(exec_value "$folder/haldrin")
HALDRIN_TRYEXEC=$(string_value "$folder/haldrin")
HALDRIN_ICON=$(string_value "$folder/haldrin.ico")
export HALDRIN_EXEC HALDRIN_TRYEXEC HALDRIN_ICON

tmp=$(mktemp "$folder/.haldrin.desktop.XXXXXX") || fail "$folder に書き込めません"
trap 'rm -f "$tmp"' EXIT
# ENVIRON, unlike awk -v, takes the values without interpreting their backslashes.
awk '
    /^\[/ { group = $0 }
    group == "[Desktop Entry]" && /^Exec=/    { print "Exec=" ENVIRON["HALDRIN_EXEC"]; next }
    group == "[Desktop Entry]" && /^TryExec=/ { print "TryExec=" ENVIRON["HALDRIN_TRYEXEC"]; next }
    group == "[Desktop Entry]" && /^Icon=/    { print "Icon=" ENVIRON["HALDRIN_ICON"]; next }
    { print }
' "$entry" >"$tmp"
chmod 644 "$tmp"
mv -f -- "$tmp" "$entry"
trap - EXIT

# XDG base directories: a relative XDG_DATA_HOME is to be ignored.
case ${XDG_DATA_HOME:-} in
    /*) data_home=$XDG_DATA_HOME ;;
    *) data_home=$HOME/.local/share ;;
esac
menu=$data_home/applications
mkdir -p -- "$menu" || fail "$menu を作れません"
cp -f -- "$entry" "$menu/haldrin.desktop" || fail "$menu に書き込めません"
if command -v update-desktop-database >/dev/null 2>&1; then
    update-desktop-database -q "$menu" 2>/dev/null || true
fi
printf '%s\n' "メニューに登録しました: $menu/haldrin.desktop"
