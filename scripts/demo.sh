#!/usr/bin/env bash
# Installs what is missing, builds every deliverable (optimised, with debug info) and
# shows what the build produced.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
bash scripts/deliverables.sh build/default

# DUX3: lay the example environment out in a temporary directory with mkfs.dux, then
# reconfigure it (nothing to change) and check that it opens.
dux_demo=$(mktemp -d)
# DUX4 devices use O_DIRECT, which a memory file system may refuse: they go under build/.
dux4_demo=$(mktemp -d -p "$PWD/build")
trap 'rm -rf "$dux_demo" "$dux4_demo"' EXIT
sed "s|/var/lib/dux|$dux_demo|g" examples/dux.conf >"$dux_demo/dux.conf"
build/default/bin/mkfs.dux/mkfs.dux -c "$dux_demo/dux.conf"
build/default/bin/mkfs.dux/mkfs.dux -c "$dux_demo/dux.conf" -r
build/default/bin/mkfs.dux/mkfs.dux -c "$dux_demo/dux.conf" -C

# DUX4: the example configuration with its paths moved into a temporary directory (and
# its stores made smaller, so that the demo fits a small disk). mkfs.dux4 checks it,
# creates every device, prints their headers, resizes the book after its size changed,
# and configures again (everything is found valid, nothing is created).
mkfs4=build/default/bin/mkfs.dux4/mkfs.dux4
sed -e "s|/var/lib/dux4|$dux4_demo|g" -e 's|"2G"|"256M"|; s|"4G"|"512M"|' \
  examples/dux4.conf >"$dux4_demo/dux4.conf"
echo
echo "== mkfs.dux4 on examples/dux4.conf in $dux4_demo"
"$mkfs4" -c "$dux4_demo/dux4.conf" check-config
"$mkfs4" -c "$dux4_demo/dux4.conf" configure
"$mkfs4" -c "$dux4_demo/dux4.conf" -q headers
sed -i 's|^      size = "256M";|      size = "384M";|' "$dux4_demo/dux4.conf"
"$mkfs4" -c "$dux4_demo/dux4.conf" resize main
"$mkfs4" -c "$dux4_demo/dux4.conf" configure
echo
echo "== what mkfs.dux4 made"
ls -l "$dux4_demo"
cat "$dux4_demo"/*.dux4_statelog
