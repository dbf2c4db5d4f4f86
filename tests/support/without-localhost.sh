#!/bin/sh
# Runs a command on a machine whose "localhost" does not resolve: in a mount
# namespace of its own, /etc/hosts is empty and names are looked up in files
# only, so no name server is asked. Exits 77 (skipped) where the machine
# allows no such namespace.
set -eu
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
: > "$dir/hosts"
echo "hosts: files" > "$dir/nsswitch.conf"
unshare -rm true 2>/dev/null || { echo "no mount namespace on this machine" >&2; exit 77; }
unshare -rm sh -c 'mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/nsswitch.conf" /etc/nsswitch.conf && shift && exec "$@"' \
  without-localhost "$dir" "$@"
