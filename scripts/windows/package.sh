#!/usr/bin/env bash
# Builds the Windows program and lays out its program folder and .zip:
#   bash scripts/windows/package.sh                 Qt (cached), build/windows, build/windows/haldrin
#   bash scripts/windows/package.sh BUILD [FOLDER]  only the folder, from the build BUILD
# FOLDER is BUILD/haldrin (made afresh; the .zip is FOLDER.zip). It holds
# haldrin.exe, the Qt and mingw runtime DLLs it and its plugins load (found from their import
# tables), the two Qt plugins it loads from its own folder (qwindows.dll, the platform, and
# qwindowsvistastyle.dll, the style), はじめにお読みください.txt in the system code page of
# Japanese Windows (CP932) with CR LF, and the empty 配布ファイル folder: the only subfolder,
# since the program hands out the last subfolder of its folder.
set -euo pipefail
here=$(cd "$(dirname "$0")/../.." && pwd)
if (($# == 0)); then
    bash "$here/scripts/windows/build-qt.sh"
    (cd "$here" && cmake --preset windows >/dev/null &&
        cmake --build --preset windows -j "$(nproc)" --target haldrin >/dev/null) || exit 1
fi
build=${1:-$here/build/windows}
folder=${2:-$build/haldrin}
qt="${HALDRIN_QT_WINDOWS:-$here/build/qt-windows}/install"
compiler=x86_64-w64-mingw32-g++-posix
objdump=x86_64-w64-mingw32-objdump
strip=x86_64-w64-mingw32-strip

# Qt puts every program of a Windows build in the build folder itself, beside the DLLs.
program=$build/haldrin.exe
if [[ ! -f $program ]]; then
    echo "package.sh: $program is missing (cmake --build --preset windows --target haldrin)" >&2
    exit 1
fi
# Where DLLs are looked for: Qt's, then the compiler's runtime.
search=("$qt/bin"
    "$(dirname "$("$compiler" -print-file-name=libstdc++-6.dll)")"
    "$(dirname "$("$compiler" -print-file-name=libwinpthread-1.dll)")")

rm -rf "$folder" "$folder.zip"
mkdir -p "$folder/配布ファイル"
install -m 644 "$program" "$folder/haldrin.exe"
# Beside the program, not in Qt's plugin folders (app/QtPluginsWindows.cpp finds them there).
for plugin in platforms/qwindows.dll styles/qwindowsvistastyle.dll; do
    install -m 644 "$qt/plugins/$plugin" "$folder/$(basename "$plugin")"
done

# Copies beside the program every DLL that FILE imports and that is not Windows' own, and theirs.
declare -A copied=()
Bring() {
    local name file dir
    while read -r name; do
        [[ -n ${copied[${name,,}]:-} ]] && continue
        file=
        for dir in "${search[@]}"; do
            [[ -f $dir/$name ]] && { file=$dir/$name; break; }
        done
        [[ -n $file ]] || continue # a DLL of Windows itself
        copied[${name,,}]=1
        install -m 644 "$file" "$folder/$name"
        Bring "$folder/$name"
    done < <("$objdump" -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p')
}
while IFS= read -r -d '' file; do Bring "$file"; done < <(find "$folder" -name '*.exe' -print0 -o -name '*.dll' -print0)
find "$folder" \( -name '*.exe' -o -name '*.dll' \) -exec "$strip" --strip-debug {} +

# The readme for Windows users, as Notepad on Japanese Windows reads it.
sed 's/$/\r/' "$here/packaging/readme-ja-windows.txt" | iconv -f UTF-8 -t CP932 >"$folder/はじめにお読みください.txt"

# The .zip, names in UTF-8 with the flag that says so, so Explorer shows them right.
python3 - "$folder" <<'PY'
import os, sys, zipfile
folder = sys.argv[1]
parent = os.path.dirname(folder)
with zipfile.ZipFile(folder + ".zip", "w", zipfile.ZIP_DEFLATED) as archive:
    for top, dirs, files in os.walk(folder):
        dirs.sort()
        relative = os.path.relpath(top, parent)
        archive.write(top, relative + "/")
        for name in sorted(files):
            archive.write(os.path.join(top, name), os.path.join(relative, name))
PY
echo "The Windows program folder is $folder ($(du -sh "$folder" | cut -f1)), its archive $folder.zip"
