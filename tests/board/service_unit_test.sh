#!/usr/bin/env bash
# systemd-analyze verify of the tesmora@.service template, instantiated for one camera, in a
# scratch root laid out as the board's: the unit in /etc/systemd/system, tesmora in
# /usr/local/bin, systemd's own units beside them. Any complaint fails the test, warnings too.
#   service_unit_test.sh <unit file> <tesmora binary> <scratch folder>
set -euo pipefail
unit=$1 binary=$2 root=$3
rm -rf "$root"
mkdir -p "$root/etc/systemd/system" "$root/usr/local/bin" "$root/usr/lib/systemd"
cp "$unit" "$root/etc/systemd/system/"
cp "$binary" "$root/usr/local/bin/tesmora"
cp -r /usr/lib/systemd/system "$root/usr/lib/systemd/"
output=$(systemd-analyze verify --root="$root" tesmora@front.service 2>&1) || {
  echo "systemd-analyze verify failed: $output" >&2
  exit 1
}
if [[ -n $output ]]; then
  echo "systemd-analyze verify complained: $output" >&2
  exit 1
fi
echo "tesmora@front.service verified"
