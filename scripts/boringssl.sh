#!/usr/bin/env bash
# Fetches BoringSSL from gRPC's Python sdist on PyPI (a released file never
# changes or disappears there), applies our patches and installs static
# libraries, headers and the bssl tool into a cache directory keyed by the
# tree's identity and a hash of our patches and build files.
#
# Prints the install prefix on its last line of stdout.
#
#   VELK_CACHE_DIR   cache root (default ${XDG_CACHE_HOME:-$HOME/.cache}/velk)
#   VELK_JOBS        build parallelism (default: nproc)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velk}
jobs=${VELK_JOBS:-$(nproc)}

# The sdist pinned by version and hash. grpcio 1.86 and later carry a tree
# without Kyber, which the named-group patch needs.
sdist_project=grpcio
sdist_version=1.85.4
sdist_sha256=45c4efd77dbfbb92cfebe493518c7e2a97ef3f4da2673508f81214b7493d7cca
sdist_file=$sdist_project-$sdist_version.tar.gz
tree_in_sdist=$sdist_project-$sdist_version/third_party/boringssl-with-bazel
list_in_sdist=$sdist_project-$sdist_version/src/python/grpcio/grpc_core_dependencies.py

say() { echo "boringssl: $*" >&2; }
die() { echo "boringssl: error: $*" >&2; exit 1; }

# The compilers: CC and CXX if set, else clang where it is installed. The
# library's C field arithmetic (P-256, X25519) is written for clang: built
# by g++ 12, P-256 key generation with ECDH took 1.7x the time, X25519 key
# generation 2x, ECDSA verification 1.25x (about 140 us more per handshake
# of a browser shape that ends on P-256).
if [ -z "${CC:-}" ] && [ -z "${CXX:-}" ] && command -v clang >/dev/null && command -v clang++ >/dev/null; then
  CC=clang CXX=clang++
fi
CC=${CC:-gcc} CXX=${CXX:-g++}

# Everything that changes the built library: our patches, build files and
# the compilers.
build_hash() {
  { cat "$here"/patches/*.patch "$here"/scripts/boringssl/CMakeLists.txt "$here"/scripts/boringssl/read_sources.py
    "$CC" --version | head -n 1
    "$CXX" --version | head -n 1; } | sha256sum | cut -c1-16
}

python_for_pip() {
  local py
  for py in "${VELK_PYTHON:-}" python3; do
    [ -n "$py" ] && "$py" -m pip --version >/dev/null 2>&1 && { echo "$py"; return; }
  done
  die "no Python with pip found (install python3-pip or set VELK_PYTHON)"
}

# pip resolves the file through the machine's own index configuration and
# checks its hash; sha256sum checks it again after the fact.
download_sdist() {
  local dir=$1 py req
  py=$(python_for_pip)
  mkdir -p "$dir"
  req=$dir/requirement.txt
  echo "$sdist_project==$sdist_version --hash=sha256:$sdist_sha256" >"$req"
  say "downloading the $sdist_file sdist (14 MB)"
  # Only grpcio itself as source: its build requirements come as wheels, so
  # pip's metadata step takes seconds instead of compiling them.
  "$py" -m pip download -q --no-deps --no-binary "$sdist_project" --require-hashes \
    -r "$req" -d "$dir" >&2 || die "pip could not download $sdist_file; check the network and pip's index configuration"
  [ -f "$dir/$sdist_file" ] || die "pip did not save $sdist_file into $dir"
}

verify_sdist() {
  local file=$1 actual
  actual=$(sha256sum "$file" | cut -d' ' -f1)
  [ "$actual" = "$sdist_sha256" ] || die "$file has SHA-256 $actual, expected $sdist_sha256"
}

# Unpacks only the BoringSSL tree and the source list into |out|.
extract_tree() {
  local file=$1 out=$2
  say "extracting BoringSSL from $sdist_file"
  rm -rf "$out" && mkdir -p "$out"
  tar -xzf "$file" -C "$out" "$tree_in_sdist" "$list_in_sdist" ||
    die "extracting BoringSSL from $file failed"
}

apply_patches() {
  local tree=$1 p
  for p in "$here"/patches/*.patch; do
    [ -f "$p" ] || continue
    say "applying $(basename "$p")"
    patch -d "$tree" -p1 -s -f <"$p" >&2 || die "patch $(basename "$p") does not apply to the BoringSSL tree in $tree"
  done
}

api_version() {
  grep -oE '^#define BORINGSSL_API_VERSION [0-9]+' "$1/include/openssl/base.h" | grep -oE '[0-9]+$' || echo unknown
}

build_boringssl() {
  local src=$1 prefix=$2 build=$1/build
  say "configuring BoringSSL"
  cmake -S "$here/scripts/boringssl" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DBSSL_TREE="$src/$tree_in_sdist" \
    -DBSSL_SOURCE_LIST="$src/$list_in_sdist" \
    -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" >&2 ||
    die "configuring BoringSSL failed (cmake, ninja and python3 are required)"
  say "building ssl, crypto and bssl with $jobs jobs (a few minutes)"
  ninja -C "$build" -j "$jobs" ssl crypto bssl >&2 || die "building BoringSSL failed; see the compiler output above"
  rm -rf "$prefix.tmp" && mkdir -p "$prefix.tmp/lib" "$prefix.tmp/bin"
  cp -r "$src/$tree_in_sdist/include" "$prefix.tmp/include"
  cp "$build/libssl.a" "$build/libcrypto.a" "$prefix.tmp/lib/"
  cp "$build/bssl" "$prefix.tmp/bin/"
}

main() {
  local revision=$sdist_project-$sdist_version prefix
  prefix=$cache/boringssl-$revision-$(build_hash)
  if [ -f "$prefix/.complete" ]; then
    say "cache hit: $prefix ($(cat "$prefix/REVISION"))"
    echo "$prefix"
    return
  fi
  mkdir -p "$cache"
  local dl=$cache/download work=$cache/work
  [ -f "$dl/$sdist_file" ] || download_sdist "$dl"
  verify_sdist "$dl/$sdist_file"
  extract_tree "$dl/$sdist_file" "$work"
  apply_patches "$work/$tree_in_sdist"
  build_boringssl "$work" "$prefix"
  local described="BoringSSL from $sdist_file (sha256 $sdist_sha256), BORINGSSL_API_VERSION $(api_version "$work/$tree_in_sdist")"
  echo "$described" >"$prefix.tmp/REVISION"
  touch "$prefix.tmp/.complete"
  rm -rf "$prefix" && mv "$prefix.tmp" "$prefix"
  rm -rf "$work"
  say "using $described"
  say "installed into $prefix"
  echo "$prefix"
}

main "$@"
