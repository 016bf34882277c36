#!/usr/bin/env bash
# Runs the test suites built with sanitizers on our code.
#
#   bash scripts/sanitize.sh [address|thread|python|valgrind]...
#                                  (default: address, thread and python)
#
#   address   the C++ suite under ASan + UBSan
#   thread    the C++ suite under ThreadSanitizer
#   python    the Python suite against ASan + UBSan builds of _velk and of the
#             package's modules (velk._capture, velk._h2), in an
#             interpreter started with the ASan runtime preloaded; leaks count
#             only when our code allocated them (tests/sanitizer/leaks_of_ours.py)
#   valgrind  1,000 handshakes of bench/memory_handshakes.py (the installed
#             _velk, Release) under memcheck; nothing definitely lost and no
#             memory error may involve our code
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"
velk_prepare_toolchain
[ $# -gt 0 ] || set -- address thread python

configure() {
  local build=$1 mode=$2; shift 2
  CC=clang CXX=clang++ cmake -S "$velk_root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DVELK_SANITIZE="$mode" -DVELK_BORINGSSL_ROOT="$VELK_BORINGSSL_ROOT" \
    -DPython_EXECUTABLE="$velk_venv/bin/python" "$@" >/dev/null
}

for mode in "$@"; do
  echo "== $mode sanitizer" >&2
  case $mode in
    address | thread)
      build=$velk_root/build/sanitize-$mode
      configure "$build" "$mode" -DVELK_BUILD_TESTS=ON -DVELK_BUILD_PYTHON=OFF
      cmake --build "$build"
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 TSAN_OPTIONS=halt_on_error=1 \
        ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
      ;;
    python)
      build=$velk_root/build/sanitize-python
      configure "$build" address -DVELK_BUILD_PYTHON=ON
      cmake --build "$build" --target _velk _capture _h2
      # The package's own native modules are tested too: a copy of the
      # installed velk package with the sanitized ones in their places, first
      # on the path.
      overlay=$build/overlay
      installed=$("$velk_venv/bin/python" -c 'import os, velk; print(os.path.dirname(velk.__file__))')
      rm -rf "$overlay" && mkdir -p "$overlay"
      cp -r "$installed" "$overlay/velk"
      cp -r "$(dirname "$installed")/_velk-stubs" "$overlay/"  # found beside the package, as installed
      cp "$build"/capture_binding/_capture*.so "$build"/h2_binding/_h2*.so "$overlay/velk/"
      runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
      logs=$build/leak-logs
      rm -rf "$logs" && mkdir -p "$logs"
      # pymalloc hides allocations from ASan. Every process (children such as
      # openssl and curl too) writes its leak report into $logs instead of
      # failing; the reports are then sorted into ours and not ours.
      cd "$velk_root"
      LD_PRELOAD=$runtime PYTHONMALLOC=malloc PYTHONPATH=$build/binding:$overlay \
        ASAN_OPTIONS=detect_leaks=1:handle_segv=1:log_path=$logs/report \
        LSAN_OPTIONS=exitcode=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:log_path=$logs/report \
        python -m pytest -q -p no:cacheprovider tests/python \
        --deselect tests/python/test_examples.py::test_fingerprint_server_demo \
        --ignore tests/python/test_other_pythons.py --ignore tests/python/test_wheel.py
      # (the demo's curl hangs with the runtime preloaded, and tests start curl without it; other interpreters
      # and the wheel are not this build's concern)
      if grep -l "ERROR: AddressSanitizer\|runtime error:" "$logs"/* 2>/dev/null; then
        echo "sanitize: memory errors reported, see the logs above" >&2
        exit 1
      fi
      python "$velk_root/tests/sanitizer/leaks_of_ours.py" "$logs"/* /dev/null
      ;;
    valgrind)
      velk_build
      log=$velk_root/build/valgrind.log
      PYTHONMALLOC=malloc valgrind --leak-check=full --show-leak-kinds=definite --num-callers=40 \
        --log-file="$log" python "$velk_root/bench/memory_handshakes.py" 1000 --no-growth-limit
      python "$velk_root/tests/sanitizer/leaks_of_ours.py" "$log"
      ;;
    *) echo "sanitize: unknown mode $mode (address, thread, python or valgrind)" >&2; exit 2 ;;
  esac
done
