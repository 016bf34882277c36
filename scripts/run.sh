#!/usr/bin/env bash
# Builds everything and runs the main job: the ClientHello analysis of the
# real captures in tests/fixtures (or of the files given as arguments).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare >&2
cd "$velk_root"
if [ $# -eq 0 ]; then
  set -- tests/fixtures/clienthello-*.bin
fi
exec python examples/analyze_captures.py "$@"
