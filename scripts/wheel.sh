#!/usr/bin/env bash
# Builds the velk wheel (_velk.abi3.so for CPython 3.8+, the velk package
# with its presets, _velk.pyi) and repairs its platform tag with auditwheel,
# so that it installs on any Linux with this machine's glibc or newer.
# Prints the path of the repaired wheel (in dist/).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare_toolchain >&2
cd "$velk_root"
rm -rf build/wheel dist
python -m pip wheel -q --no-build-isolation --no-deps -w build/wheel . >&2
auditwheel repair -w dist build/wheel/velk-*.whl >&2
ls dist/velk-*.whl
