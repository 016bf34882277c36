#!/usr/bin/env bash
# Builds everything and runs the main job: a velk TLS server on 127.0.0.1
# fingerprints three real clients (a chromium-shaped velk client, Python's
# ssl, curl); a velk asyncio server fingerprints httpx requests made through
# a chromium-shaped velk.SSLContext and through Python's ssl; then the
# ClientHello captures in tests/fixtures are analysed.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare >&2
cd "$velk_root"
python examples/fingerprint_server.py
echo
python examples/asyncio_fingerprint_server.py
echo
python examples/analyze_captures.py tests/fixtures/clienthello-*.bin
