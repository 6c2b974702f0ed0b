#!/bin/sh
# Runs a command in a network namespace of its own with only loopback up, so
# that name lookups fail at once and nothing can reach beyond this machine.
# Falls back to a user namespace when not root, and to running it as it is.
for how in "unshare -n" "unshare -rn"; do
  if $how true 2>/dev/null; then
    exec $how sh -c 'ip link set lo up 2>/dev/null; exec "$@"' offline "$@"
  fi
done
echo "offline.sh: no network namespace here; running with the machine's network" >&2
exec "$@"
