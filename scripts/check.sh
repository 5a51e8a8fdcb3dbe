#!/usr/bin/env bash
# The source checks that CI runs beside the tests (`bash scripts/setup.sh --lint` installs
# their tools):
#   scripts/check.sh format          every tracked *.cpp and *.h must match .clang-format, as
#                                    clang-format 14 (Debian 12's) formats it; fails if one
#                                    does not and names it (`clang-format -i FILE` mends it)
#   scripts/check.sh tidy [BUILD]    clang-tidy with .clang-tidy over every tracked *.cpp that
#                                    BUILD (default build/ci, made by scripts/test.sh) compiles;
#                                    lists the findings, and fails on them only when
#                                    HALDRIN_TIDY_FAILS=1
#   scripts/check.sh fresh-root ROOT [REF]
#                                    the README's test command on a fresh Debian root (one
#                                    made by `debootstrap --variant=minbase`, or a copy of it):
#                                    clones REF (default HEAD) of this repository into
#                                    ROOT/root/haldrin and runs `bash scripts/test.sh` there
#                                    in a chroot with /proc, /dev and /dev/pts bound, with as
#                                    many jobs as this shell may use CPUs (taskset limits it)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

# pick_tool NAME: the NAME-14 or NAME program of version 14, or nothing.
pick_tool() {
    local tool
    for tool in "$1-14" "$1"; do
        if command -v "$tool" >/dev/null && [[ $("$tool" --version) == *" version 14."* ]]; then
            echo "$tool"
            return
        fi
    done
}

check_format() {
    local tool
    tool=$(pick_tool clang-format)
    if [[ -z $tool ]]; then
        echo "check.sh format: needs clang-format 14 (Debian 12's), found:" \
            "$(clang-format --version 2>/dev/null || echo none)" >&2
        return 1
    fi
    local files=() bad=() f
    mapfile -d '' files < <(git ls-files -z -- '*.cpp' '*.h')
    if ((${#files[@]} == 0)); then
        echo "check.sh format: git lists no C++ file here" >&2
        return 1
    fi
    for f in "${files[@]}"; do
        "$tool" --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
    done
    if ((${#bad[@]})); then
        echo "check.sh format: ${#bad[@]} of ${#files[@]} files do not match .clang-format" \
            "(clang-format -i FILE formats one):" >&2
        printf '    %s\n' "${bad[@]}" >&2
        return 1
    fi
    echo "check.sh format: all ${#files[@]} C++ files match .clang-format."
}

check_tidy() {
    local build=${1:-build/ci} tool
    tool=$(pick_tool clang-tidy)
    [[ -n $tool ]] || tool=clang-tidy
    if ! command -v "$tool" >/dev/null; then
        echo "check.sh tidy: clang-tidy is not installed (bash scripts/setup.sh --lint)" >&2
        return 1
    fi
    local db=$build/compile_commands.json
    if [[ ! -f $db ]]; then
        echo "check.sh tidy: no $db (build $build first: bash scripts/test.sh)" >&2
        return 1
    fi
    local files=() f
    while IFS= read -r -d '' f; do
        if grep -qF "\"file\": \"$root/$f\"" "$db"; then files+=("$f"); fi
    done < <(git ls-files -z -- '*.cpp')
    if ((${#files[@]} == 0)); then
        echo "check.sh tidy: $db compiles none of the tracked *.cpp files" >&2
        return 1
    fi
    local log=$build/clang-tidy.log
    local start=$SECONDS
    # The project's own headers only: the build tree's generated ones are not checked.
    printf '%s\0' "${files[@]}" |
        xargs -0 -n 1 -P "$jobs" "$tool" -p "$build" --quiet \
            --header-filter="^$root/(app|base|bench|core|engine|platform|tests|ui)/" \
            --extra-arg=-Wno-error >"$log" 2>&1
    local rc=$?
    # A header's findings come once for each file that includes it: each is counted once.
    local findings
    findings=$(grep -E '^/.*: (warning|error): ' "$log" | sort -u)
    local count=0
    [[ -z $findings ]] || count=$(wc -l <<<"$findings")
    echo "check.sh tidy: $("$tool" --version | grep -o 'version [0-9.]*'), ${#files[@]} files," \
        "$((SECONDS - start)) s, $count findings (all output: $log)"
    if ((count)); then
        sed "s|^$root/||" <<<"$findings"
        echo "check.sh tidy: by check:"
        grep -o '\[[a-z0-9.,-]*\]$' <<<"$findings" | sort | uniq -c | sort -rn
    fi
    if ((count == 0 && rc != 0)); then
        echo "check.sh tidy: clang-tidy failed (exit $rc) without a finding:" >&2
        tail -n 20 "$log" >&2
        return 1
    fi
    if ((count)) && [[ ${HALDRIN_TIDY_FAILS:-0} == 1 ]]; then
        echo "check.sh tidy: failing on the findings (HALDRIN_TIDY_FAILS=1)" >&2
        return 1
    fi
    return 0
}

# What fresh-root bound, unmounted in reverse order when it ends, however it ends.
mounted=()
unmount() {
    local i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount "${mounted[i]}"; done
    mounted=()
}

check_fresh_root() {
    local target=${1:-} ref=${2:-HEAD}
    if [[ -z $target || ! -x $target/usr/bin/apt-get ]]; then
        echo "check.sh fresh-root: $target is not a Debian root" >&2
        return 2
    fi
    target=$(realpath "$target")
    local in_root=(chroot "$target" env -i HOME=/root PATH=/usr/sbin:/usr/bin:/sbin:/bin
        LANG=C.UTF-8 CI=true)
    if [[ ! -x $target/usr/bin/git || ! -x $target/usr/sbin/update-ca-certificates ]]; then
        "${in_root[@]}" DEBIAN_FRONTEND=noninteractive bash -c \
            'apt-get update -qq && apt-get install -y -qq git ca-certificates' || return 1
    fi
    local m
    for m in proc dev dev/pts; do
        if mountpoint -q "$target/$m"; then
            echo "check.sh fresh-root: $target/$m is mounted already (umount it first)" >&2
            return 1
        fi
    done
    trap unmount EXIT
    for m in proc dev dev/pts; do
        mount --bind "/$m" "$target/$m" || return 1
        mounted+=("$target/$m")
    done
    rm -rf "$target/root/haldrin"
    git clone -q --no-hardlinks "$root" "$target/root/haldrin" &&
        git -C "$target/root/haldrin" checkout -q --detach "$(git rev-parse "$ref")" || return 1
    echo "check.sh fresh-root: $(git rev-parse --short "$ref") on" \
        "$(cat "$target/etc/debian_version"), $(nproc) CPUs"
    local start=$SECONDS rc=0
    "${in_root[@]}" bash -c 'cd /root/haldrin && bash scripts/test.sh' </dev/null || rc=$?
    echo "check.sh fresh-root: exit $rc after $((SECONDS - start)) s"
    unmount
    trap - EXIT
    return "$rc"
}

case ${1:-} in
format) check_format ;;
tidy) check_tidy "${2:-}" ;;
fresh-root) check_fresh_root "${2:-}" "${3:-}" ;;
*)
    echo "usage: scripts/check.sh format | tidy [BUILD] | fresh-root ROOT [REF]" >&2
    exit 2
    ;;
esac
