#!/usr/bin/env bash
# Cross-builds Qt's base (Core, Gui, Widgets, Test; shared) for Windows from Debian's own qt6-base
# source package, the same version as the host's Qt tools (moc, rcc, uic come from /usr).
#   bash scripts/windows/build-qt.sh [-j N]
# Everything lies under build/qt-windows/ (HALDRIN_QT_WINDOWS overrides): src/ (the unpacked
# source), build/ (while it builds), install/ (what the `windows` preset builds against) and a
# stamp of the source's version, the options and the toolchain file. With the stamp current it
# does nothing; a network mirror is needed only to fetch the source the first time. The system's
# apt setup is left untouched: the source is looked up through a private list of deb-src lines
# for the system's own archives.
set -euo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
top="${HALDRIN_QT_WINDOWS:-$here/build/qt-windows}"
toolchain="$here/cmake/mingw-w64-x86_64.cmake"
jobs=$(nproc)
while (($#)); do
    case $1 in
    -j) jobs=$2; shift 2 ;;
    -j*) jobs=${1#-j}; shift ;;
    *) echo "build-qt.sh: unknown option $1 (use -j N)" >&2; exit 2 ;;
    esac
done

version=$(dpkg-query -W -f='${Version}' qt6-base-dev-tools 2>/dev/null || true)
if [[ -z $version ]]; then
    echo "build-qt.sh: qt6-base-dev-tools is not installed (run scripts/setup.sh)" >&2
    exit 1
fi
# What Qt is built with; a change to it (or to the toolchain file) rebuilds Qt.
qt_options=(
    -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$top/install"
    -DBUILD_SHARED_LIBS=ON
    -DQT_HOST_PATH=/usr
    -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake
    -DQT_BUILD_EXAMPLES=OFF -DQT_BUILD_TESTS=OFF -DQT_BUILD_BENCHMARKS=OFF
    -DFEATURE_concurrent=OFF -DFEATURE_dbus=OFF -DFEATURE_network=OFF -DFEATURE_sql=OFF
    -DFEATURE_printsupport=OFF -DFEATURE_xml=OFF
    -DFEATURE_system_zlib=OFF -DFEATURE_system_pcre2=OFF -DFEATURE_system_harfbuzz=OFF
    -DFEATURE_system_freetype=OFF -DFEATURE_system_png=OFF -DFEATURE_system_jpeg=OFF
    -DFEATURE_tabletevent=OFF
    -DINPUT_openssl=no
)
recipe=$(printf '%s\n' "${qt_options[@]}" | cat - "$toolchain" | sha256sum | cut -d' ' -f1)
stamp="qt6-base $version recipe $recipe"
if [[ -f $top/stamp && $(cat "$top/stamp") == "$stamp" && -f $top/install/lib/cmake/Qt6/Qt6Config.cmake ]]; then
    echo "Qt for Windows is current ($top/install, qt6-base $version)"
    exit 0
fi

# deb-src lines for the archives the system installs from, in one-line form.
SourceLines() {
    local file
    for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [[ -f $file ]] && sed -n 's/^[[:space:]]*deb[[:space:]]\+/deb-src /p' "$file"
    done
    for file in /etc/apt/sources.list.d/*.sources; do
        [[ -f $file ]] || continue
        awk '
            function flush() {
                if (types ~ /(^| )deb( |$)/ && uris != "") {
                    n = split(uris, u, " "); m = split(suites, s, " ")
                    for (i = 1; i <= n; i++) for (j = 1; j <= m; j++)
                        print "deb-src" (signed != "" ? " [signed-by=" signed "]" : "") " " u[i] " " s[j] " " components
                }
                types = uris = suites = components = signed = ""
            }
            /^[[:space:]]*#/ { next }
            /^[[:space:]]*$/ { flush(); next }
            { key = $1; sub(/:$/, "", key); $1 = ""; sub(/^ /, "") }
            key == "Types" { types = $0 } key == "URIs" { uris = $0 } key == "Suites" { suites = $0 }
            key == "Components" { components = $0 } key == "Signed-By" { signed = $0 }
            END { flush() }' "$file"
    done
}

src="$top/src"
if [[ ! -f $src/version || $(cat "$src/version") != "$version" || ! -f $src/qt-base/CMakeLists.txt ]]; then
    rm -rf "$src"
    mkdir -p "$top/apt/lists/partial" "$top/apt/archives/partial" "$src/download"
    SourceLines | sort -u >"$top/apt/sources.list"
    if [[ ! -s $top/apt/sources.list ]]; then
        echo "build-qt.sh: found no archive in /etc/apt to take the source from" >&2
        exit 1
    fi
    apt_options=(
        -o Dir::Etc::sourcelist="$top/apt/sources.list" -o Dir::Etc::sourceparts=-
        -o Dir::State::Lists="$top/apt/lists" -o Dir::Cache="$top/apt"
        -o Dir::Cache::archives="$top/apt/archives" -o APT::Sandbox::User=root
    )
    echo "Fetching the source of qt6-base $version"
    apt-get -qq "${apt_options[@]}" update
    (cd "$src/download" && apt-get -qq "${apt_options[@]}" source --download-only "qt6-base=$version")
    dsc=$(ls "$src"/download/qt6-base_*.dsc)
    dpkg-source --no-check -x "$dsc" "$src/qt-base" >/dev/null
    echo "$version" >"$src/version"
fi

rm -rf "$top/build" "$top/install" "$top/stamp"
generator=()
if command -v ninja >/dev/null; then generator=(-G Ninja); fi
echo "Configuring Qt for Windows"
cmake -S "$src/qt-base" -B "$top/build" "${generator[@]}" -Wno-dev "${qt_options[@]}" \
    >"$top/configure.log" 2>&1 || {
    tail -40 "$top/configure.log" >&2
    echo "build-qt.sh: configuring failed, the whole log is $top/configure.log" >&2
    exit 1
}
echo "Building Qt for Windows with $jobs jobs"
cmake --build "$top/build" --parallel "$jobs" >"$top/build.log" 2>&1 || {
    tail -40 "$top/build.log" >&2
    echo "build-qt.sh: building failed, the whole log is $top/build.log" >&2
    exit 1
}
cmake --install "$top/build" >"$top/install.log" 2>&1
# The objects (1.5 GB) are of no further use: a change rebuilds from nothing.
rm -rf "$top/build"
echo "$stamp" >"$top/stamp"
echo "Qt for Windows is in $top/install"
