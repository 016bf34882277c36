#!/usr/bin/env bash
# Builds and installs the package, then runs the main job: a velk TLS server
# on 127.0.0.1 fingerprints three real clients (a chromium-shaped velk
# client, Python's ssl, curl); a velk asyncio server fingerprints httpx
# requests made through a chromium-shaped velk.SSLContext and through
# Python's ssl; then the ClientHello captures in tests/fixtures are analysed.
# Installs only what that needs (no test tools, no C++ tests): see
# scripts/test.sh for everything.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare_run >&2
cd "$velk_root"
python examples/fingerprint_server.py
echo
python examples/asyncio_fingerprint_server.py
echo
python examples/analyze_captures.py tests/fixtures/clienthello-*.bin
