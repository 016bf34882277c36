#!/usr/bin/env bash
# Runs the C++ test suite built with sanitizers on our code.
#
#   bash scripts/sanitize.sh [address|thread]...   (default: address thread)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare_toolchain
[ $# -gt 0 ] || set -- address thread
for mode in "$@"; do
  build=$velk_root/build/sanitize-$mode
  echo "== $mode sanitizer" >&2
  CC=clang CXX=clang++ cmake -S "$velk_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELK_SANITIZE="$mode" -DVELK_BUILD_TESTS=ON -DVELK_BUILD_PYTHON=OFF \
    -DVELK_BORINGSSL_ROOT="$VELK_BORINGSSL_ROOT" >/dev/null
  cmake --build "$build"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1 \
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
done
