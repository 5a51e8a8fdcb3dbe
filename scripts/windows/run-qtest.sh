#!/usr/bin/env bash
# Runs one QtTest program under wine and shows what it wrote. Under wine a QtTest program writes
# its results only to a file (-o FILE,txt), so ctest would see nothing but the exit status; this
# prints that file and answers the program's own status.
#   run-qtest.sh <emulator> <test program> [QtTest arguments...]
set -uo pipefail
emulator=$1
program=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$emulator" "$program" -o "Z:$work/out.txt,txt" "$@" >"$work/console.txt" 2>&1
status=$?
if [[ -s $work/out.txt ]]; then
    cat "$work/out.txt"
else
    echo "run-qtest.sh: $program wrote no results (exit status $status)"
    status=$((status ? status : 1))
fi
if [[ -s $work/console.txt ]]; then
    echo "--- console"
    cat "$work/console.txt"
fi
exit "$status"
