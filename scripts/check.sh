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

case ${1:-} in
format) check_format ;;
tidy) check_tidy "${2:-}" ;;
*)
    echo "usage: scripts/check.sh format | tidy [BUILD]" >&2
    exit 2
    ;;
esac
