#!/usr/bin/env bash
# Runs a GoogleTest program in N shards side by side (inside a test machine: as many as its
# CPUs), each with its output in $HALDRIN_VM_RESULTS/shard-I.txt and its report in shard-I.xml.
#   shards.sh N PROGRAM [GTEST ARGS...]
# Exits 0 when every shard passed.
set -uo pipefail
n=$1 program=$2
shift 2
results=${HALDRIN_VM_RESULTS:-.}
pids=()
for ((i = 0; i < n; i++)); do
    GTEST_TOTAL_SHARDS=$n GTEST_SHARD_INDEX=$i "$program" "$@" \
        --gtest_output="xml:$results/shard-$i.xml" >"$results/shard-$i.txt" 2>&1 &
    pids+=($!)
done
status=0
for ((i = 0; i < n; i++)); do
    wait "${pids[i]}" || status=1
    tail -n 3 "$results/shard-$i.txt" | sed "s/^/shard $i: /"
done
exit $status
