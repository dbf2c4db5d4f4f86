#!/usr/bin/env bash
# The unit thread's CPU a reading of two or more bridge builds polling one
# veltra-unitsim side by side at 100 ms: the builds' difference without the
# run-to-run scatter of a figure taken against a baseline. Each bridge starts
# 33 ms after the one before, so that no two read at the same moment (a poll
# just behind another finds the paths warm). Run it in a loopback-only
# namespace, and on one CPU for the smallest scatter:
#
#   taskset -c 3 scripts/loopback-only bench/bridge/unit_thread_side_by_side.sh 20 BRIDGE_A BRIDGE_B BRIDGE_A BRIDGE_B
#
# Prints each bridge's microseconds a reading on its unit thread
# (/proc/<pid>/task/<tid>/schedstat over SECONDS, readings at 10 a second).
set -euo pipefail
seconds=$1
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
sim=${VELTRA_UNITSIM:-$root/build/after/bin/veltra-unitsim}
work=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
"$sim" --port 0 >"$work/sim" 2>&1 &
pids+=($!)
port=
for _ in $(seq 100); do
  port=$(grep -o 'listening on 127\.0\.0\.1 port [0-9]*' "$work/sim" | grep -o '[0-9]*$' || true)
  [ -n "$port" ] && break
  sleep 0.05
done
[ -n "$port" ] || { echo "veltra-unitsim did not start" >&2; exit 1; }
bridges=()
for bridge in "$@"; do
  "$bridge" --host 127.0.0.1 --port "$port" --interval 100 --http 127.0.0.1:0 >/dev/null 2>&1 &
  pids+=($!)
  bridges+=($!)
  sleep 0.033
done
unit_ns() {
  local task
  for task in /proc/"$1"/task/*; do
    if [ "$(cat "$task/comm")" = unit ]; then
      cut -d' ' -f1 "$task/schedstat"
      return
    fi
  done
  echo "no unit thread in $1" >&2
  exit 1
}
sleep 3 # past the connect and the first readings
declare -A start
for pid in "${bridges[@]}"; do start[$pid]=$(unit_ns "$pid"); done
sleep "$seconds"
i=0
for bridge in "$@"; do
  pid=${bridges[$i]}
  awk -v b="$bridge" -v ns=$(($(unit_ns "$pid") - ${start[$pid]})) -v n=$((seconds * 10)) \
    'BEGIN { printf "%s unit thread %.1f us a reading\n", b, ns / n / 1000 }'
  i=$((i + 1))
done
