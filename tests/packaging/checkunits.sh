#!/usr/bin/env bash
# The bridge's systemd units, with this build's program in ExecStart: no
# complaint from "systemd-analyze verify", and an exposure of at most 2.0 in
# "systemd-analyze security" (judged from the files, without a running
# systemd). Arguments: the program's folder, the manual pages' folder (for
# the units' Documentation=), the units' templates.
set -euo pipefail
bindir=$1 mandir=$2
shift 2
if ! command -v systemd-analyze >/dev/null; then
  echo "SKIP: systemd-analyze is not installed (package systemd)"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
for template in "$@"; do
  unit=$work/$(basename "$template" .in)
  sed "s|@VELTRA_BRIDGE_BINDIR@|$bindir|g" "$template" >"$unit"
  name=$(basename "$unit")
  if ! said=$(MANPATH=$mandir systemd-analyze verify "$unit" 2>&1) || [ -n "$said" ]; then
    echo "FAIL: systemd-analyze verify $name:"
    echo "$said"
    failed=1
  fi
  report=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
  exposure=$(sed -n 's/^→ Overall exposure level for [^:]*: \([0-9.]*\) .*/\1/p' <<<"$report")
  if [ -z "$exposure" ]; then
    echo "FAIL: systemd-analyze security $name gave no exposure:"
    echo "$report"
    failed=1
  elif awk -v e="$exposure" 'BEGIN { exit !(e > 2.0) }'; then
    echo "FAIL: $name: exposure $exposure, more than 2.0:"
    grep '✗' <<<"$report"
    failed=1
  else
    echo "$name: verify clean, exposure $exposure"
  fi
done
exit $failed
