#!/usr/bin/env bash
# Builds and runs the benchmarks: the C++ core (Google Benchmark), the
# Python-level comparison against a pure-Python parser, and TLS through
# memory pipes against Python's ssl and a plain C++ loop on our BoringSSL,
# asyncio TLS, velk inspect against ja4plus, velk.http against httpx's HTTP/2.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare >&2
build=$velk_root/build/bench
cmake -S "$velk_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELK_BUILD_BENCH=ON \
  -DVELK_BUILD_PYTHON=OFF -DVELK_BORINGSSL_ROOT="$VELK_BORINGSSL_ROOT" >/dev/null
cmake --build "$build" --target fingerprint_bench tls_loop >&2
"$build/bench/fingerprint_bench" --benchmark_min_time=0.2
python "$velk_root/bench/bench_from_capture.py"
python "$velk_root/bench/bench_tls.py" --loop "$build/bench/tls_loop" 1000
python "$velk_root/bench/bench_asyncio.py"
python "$velk_root/bench/bench_inspect.py"
python "$velk_root/bench/bench_http.py"
