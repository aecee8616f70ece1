#!/usr/bin/env bash
# Installs what is missing, builds every deliverable (optimised, with debug info) and
# shows what the build produced.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
bash scripts/deliverables.sh build/default
