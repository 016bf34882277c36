#!/usr/bin/env bash
# Builds everything and runs every test: the C++ suite (ctest) and the Python
# suite (pytest).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare
cd "$velk_root"
echo "== C++ tests" >&2
ctest --test-dir build/dev --output-on-failure -j "$(nproc)"
echo "== Python tests" >&2
python -m pytest -q -p no:cacheprovider tests/python "$@"
