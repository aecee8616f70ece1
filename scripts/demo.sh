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
trap 'rm -rf "$dux_demo"' EXIT
sed "s|/var/lib/dux|$dux_demo|g" examples/dux.conf >"$dux_demo/dux.conf"
build/default/bin/mkfs.dux/mkfs.dux -c "$dux_demo/dux.conf"
build/default/bin/mkfs.dux/mkfs.dux -c "$dux_demo/dux.conf" -r
build/default/bin/mkfs.dux/mkfs.dux -c "$dux_demo/dux.conf" -C
