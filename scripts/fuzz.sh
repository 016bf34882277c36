#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (ASan + UBSan) and runs one for the
# given number of seconds (default 60), seeded with real records:
#
#   bash scripts/fuzz.sh [TARGET] [SECONDS]
#
#   client_hello_fuzzer   the ClientHello parser, JA3 and JA4 (default)
#   server_stream_fuzzer  a server connection fed arbitrary incoming bytes
#   client_flight_fuzzer  a client connection fed arbitrary server flights
#   capture_fuzzer        the capture engine of velk inspect fed arbitrary captures
#   h2_session_fuzzer     the HTTP/2 client session of velk._h2 fed arbitrary server bytes
set -euo pipefail
target=${1:-client_hello_fuzzer}
seconds=${2:-60}
case $target in
  client_hello_fuzzer | server_stream_fuzzer | client_flight_fuzzer | capture_fuzzer | h2_session_fuzzer) ;;
  *[!0-9]*) echo "fuzz: unknown target $target" >&2; exit 2 ;;
  *) seconds=$target; target=client_hello_fuzzer ;;  # the old form: fuzz.sh SECONDS
esac
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare_toolchain
build=$velk_root/build/fuzz
CC=clang CXX=clang++ cmake -S "$velk_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVELK_BUILD_FUZZ=ON -DVELK_BUILD_PYTHON=OFF -DVELK_BORINGSSL_ROOT="$VELK_BORINGSSL_ROOT" >/dev/null
cmake --build "$build" --target "$target"
corpus=$velk_root/fuzz/corpus-work/$target
seeds=$velk_root/build/fuzz/seeds-$target
mkdir -p "$corpus" "$seeds"
case $target in
  client_flight_fuzzer) VELK_WRITE_SEEDS=$seeds "$build/fuzz/$target" -runs=0 "$seeds" >/dev/null 2>&1 ;;
  capture_fuzzer)  # the first byte picks the chunk size
    for f in "$velk_root"/tests/fixtures/*.pcap; do { printf '\x07'; cat "$f"; } >"$seeds/$(basename "$f")"; done ;;
  h2_session_fuzzer)  # a piece size, then SETTINGS, its ACK, a response and its body
    printf '\x07\0\0\0\x04\0\0\0\0\0\0\0\0\x04\x01\0\0\0\0\0\0\x01\x01\x04\0\0\0\x01\x88\0\0\x02\0\x01\0\0\0\x01hi' \
      >"$seeds/response" ;;
  *) cp "$velk_root"/tests/fixtures/*.bin "$seeds/" ;;
esac
echo "fuzz: running $target for ${seconds}s" >&2
"$build/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 -detect_leaks=1 -timeout=10 \
  -rss_limit_mb=4096 "$corpus" "$seeds"
