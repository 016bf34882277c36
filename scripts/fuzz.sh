#!/usr/bin/env bash
# Builds the libFuzzer target with clang (ASan + UBSan) and runs it for the
# given number of seconds (default 60), seeded with the real captures.
#
#   bash scripts/fuzz.sh [SECONDS]
set -euo pipefail
seconds=${1:-60}
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare_toolchain
build=$velk_root/build/fuzz
CC=clang CXX=clang++ cmake -S "$velk_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_BUILD_FUZZ=ON -DVELK_BUILD_PYTHON=OFF -DVELK_BORINGSSL_ROOT="$VELK_BORINGSSL_ROOT" >/dev/null
cmake --build "$build" --target client_hello_fuzzer
corpus=$velk_root/fuzz/corpus-work
mkdir -p "$corpus"
echo "fuzz: running client_hello_fuzzer for ${seconds}s" >&2
"$build/fuzz/client_hello_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
  -detect_leaks=1 "$corpus" "$velk_root/tests/fixtures"
