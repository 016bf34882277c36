#!/usr/bin/env bash
# Fetches BoringSSL from Debian's chromium source package, applies our
# patches and installs static libraries, headers and the bssl tool into a
# cache directory keyed by (BoringSSL revision, hash of our patches).
#
# Prints the install prefix on its last line of stdout.
#
#   VELK_CACHE_DIR   cache root (default ${XDG_CACHE_HOME:-$HOME/.cache}/velk)
#   VELK_CHROMIUM_VERSION  pinned chromium source version
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${VELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velk}
pinned=${VELK_CHROMIUM_VERSION:-150.0.7871.100-1~deb12u1}
jobs=${VELK_JOBS:-$(nproc)}

say() { echo "boringssl: $*" >&2; }
die() { echo "boringssl: error: $*" >&2; exit 1; }

patch_hash() {
  cat "$here"/patches/*.patch 2>/dev/null | sha256sum | cut -c1-16
}

# --- private apt state -------------------------------------------------------
# The machine's apt configuration is never touched; we read its Debian sources
# and write deb-src entries for them into a state directory of our own.

apt_dir=$cache/apt
apt_opts=(
  -o "Dir::Etc::SourceList=$apt_dir/sources.list"
  -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
  -o "Dir::State::Lists=$apt_dir/lists"
  -o "Dir::Cache=$apt_dir/cache"
  -o "Dir::State::status=$apt_dir/status"
  -o "Debug::NoLocking=1"
  -o "APT::Sandbox::User=root"
  -o "Acquire::Retries=3"
)

# Prints "uri suite keyring" for each Debian suite configured on this machine.
configured_debian_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk '
      function flush() {
        if (uris != "" && suites != "" && (keyring ~ /debian-archive/ || uris ~ /debian/)) {
          n = split(uris, u, " "); m = split(suites, s, " ")
          for (i = 1; i <= n; i++) for (j = 1; j <= m; j++) print u[i], s[j], (keyring == "" ? "-" : keyring)
        }
        uris = ""; suites = ""; keyring = ""; types = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); keyring = $0 }
      END { flush() }
    ' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk '$1 == "deb" && $0 ~ /debian/ {
      i = 2; key = "-"
      if ($2 ~ /^\[/) { for (; i <= NF && $i !~ /\]$/; i++) if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }
        if ($i ~ /signed-by=/) { key = $i; sub(/.*signed-by=/, "", key); sub(/\]$/, "", key) }; i++ }
      print $i, $(i + 1), key
    }' "$f"
  done
}

write_sources() {
  local extra_suites=$1 uri suite key base_uri=""
  mkdir -p "$apt_dir/sources.list.d" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial"
  : >"$apt_dir/status"
  : >"$apt_dir/sources.list"
  while read -r uri suite key; do
    local opt=""
    [ "$key" != "-" ] && opt="[signed-by=$key] "
    echo "deb-src ${opt}$uri $suite main" >>"$apt_dir/sources.list"
    if [ "$suite" = bookworm ]; then base_uri=$uri; base_key=$opt; fi
  done < <(configured_debian_sources | sort -u)
  [ -s "$apt_dir/sources.list" ] || die "no Debian sources configured in /etc/apt; cannot locate the chromium source package"
  if [ -n "$extra_suites" ] && [ -n "$base_uri" ]; then
    for suite in $extra_suites; do
      echo "deb-src ${base_key}$base_uri $suite main" >>"$apt_dir/sources.list"
    done
  fi
}

apt_update() {
  say "updating private source lists"
  apt-get "${apt_opts[@]}" -q update >&2 || die "apt-get update failed for the private source lists in $apt_dir; check the network and /etc/apt configuration"
}

source_versions() {
  apt-cache "${apt_opts[@]}" showsrc chromium 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -rV -u
}

# --- download and extract ----------------------------------------------------

download_source() {
  local version=$1 dir=$2
  mkdir -p "$dir"
  say "downloading chromium $version source (about 1 GB)"
  (cd "$dir" && apt-get "${apt_opts[@]}" -q source --download-only "chromium=$version" >&2)
}

# Unpacks the BoringSSL subtree once per chromium version into a pristine
# directory, then copies it to |out| for patching.
extract_boringssl() {
  local dir=$1 out=$2 pristine=$1/boringssl-src
  if [ ! -f "$pristine/.complete" ]; then
    unpack_boringssl "$dir" "$pristine"
    touch "$pristine/.complete"
  fi
  mkdir -p "$(dirname "$out")"
  rm -rf "$out" && cp -a "$pristine" "$out" && rm -f "$out/.complete"
}

unpack_boringssl() {
  local dir=$1 out=$2 tarball
  tarball=$(ls "$dir"/chromium_*.orig.tar.* 2>/dev/null | head -n 1)
  [ -n "$tarball" ] || die "no chromium orig tarball in $dir"
  say "extracting third_party/boringssl/src from $(basename "$tarball")"
  rm -rf "$out.tmp" && mkdir -p "$out.tmp"
  # The top-level DEPS file records the BoringSSL revision.
  tar -xf "$tarball" -C "$out.tmp" --wildcards '*/third_party/boringssl/src/*' \
    --no-wildcards-match-slash '*/DEPS' ||
    die "extracting BoringSSL from $tarball failed"
  local src
  src=$(find "$out.tmp" -maxdepth 4 -type d -path '*/third_party/boringssl/src' | head -n 1)
  [ -n "$src" ] || die "$tarball holds no third_party/boringssl/src"
  find "$out.tmp" -maxdepth 2 -name DEPS -exec cp {} "$(dirname "$out")/DEPS" \;
  rm -rf "$out" && mv "$src" "$out" && rm -rf "$out.tmp"
}

# The revision is recorded by chromium's DEPS; fall back to a hash of the tree.
boringssl_revision() {
  local tree=$1 dir=$2 rev=""
  if [ -f "$dir/DEPS" ]; then
    rev=$(grep -oE "'boringssl_revision': '[0-9a-f]{40}'" "$dir/DEPS" | grep -oE '[0-9a-f]{40}' || true)
  fi
  if [ -z "$rev" ]; then
    rev=$(cd "$tree" && find . -type f \( -name '*.cc' -o -name '*.h' -o -name '*.c' \) -print0 |
      sort -z | xargs -0 sha256sum | sha256sum | cut -c1-16)
  fi
  echo "$rev"
}

patches_apply() {
  local tree=$1 p
  for p in "$here"/patches/*.patch; do
    [ -f "$p" ] || continue
    patch -d "$tree" -p1 --dry-run -s -f <"$p" >/dev/null 2>&1 || return 1
  done
}

apply_patches() {
  local tree=$1 p
  for p in "$here"/patches/*.patch; do
    [ -f "$p" ] || continue
    say "applying $(basename "$p")"
    patch -d "$tree" -p1 -s -f <"$p" >&2 || die "patch $(basename "$p") does not apply to the BoringSSL tree in $tree"
  done
}

# --- build -------------------------------------------------------------------

build_boringssl() {
  local tree=$1 prefix=$2 build=$tree/../build
  say "configuring BoringSSL"
  cmake -S "$tree" -B "$build" -G Ninja \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_POSITION_INDEPENDENT_CODE=ON \
    -DCMAKE_C_VISIBILITY_PRESET=hidden \
    -DCMAKE_CXX_VISIBILITY_PRESET=hidden \
    -DCMAKE_VISIBILITY_INLINES_HIDDEN=ON \
    -DBUILD_TESTING=OFF \
    -DCMAKE_C_COMPILER="${CC:-gcc}" -DCMAKE_CXX_COMPILER="${CXX:-g++}" >&2 ||
    die "configuring BoringSSL failed (cmake and ninja are required)"
  say "building ssl, crypto and bssl with $jobs jobs (a few minutes)"
  ninja -C "$build" -j "$jobs" ssl crypto bssl >&2 || die "building BoringSSL failed; see the compiler output above"
  mkdir -p "$prefix.tmp/lib" "$prefix.tmp/bin"
  cp -r "$tree/include" "$prefix.tmp/include"
  cp "$build/libssl.a" "$build/libcrypto.a" "$prefix.tmp/lib/"
  cp "$build/bssl" "$prefix.tmp/bin/"
}

main() {
  local phash=$(patch_hash)
  mkdir -p "$cache"
  # Cache hit: any installed prefix for the current patch set.
  local hit
  hit=$(ls -d "$cache"/boringssl-*-"$phash" 2>/dev/null | head -n 1 || true)
  if [ -n "$hit" ] && [ -f "$hit/.complete" ]; then
    say "cache hit: $hit"
    echo "$hit"
    return
  fi

  local work=$cache/work tree=$cache/work/src version=""
  write_sources ""
  apt_update
  local dl=$cache/download
  if source_versions | grep -qxF "$pinned"; then
    version=$pinned
    if ! ls "$dl/$version"/chromium_*.orig.tar.* >/dev/null 2>&1; then
      download_source "$version" "$dl/$version" || die "downloading chromium $version failed"
    fi
    extract_boringssl "$dl/$version" "$tree"
    patches_apply "$tree" || die "our patches do not apply to chromium $version's BoringSSL"
  else
    say "chromium $pinned is not on the mirror; looking for a newer source in bookworm, trixie and sid"
    write_sources "trixie sid"
    apt_update
    local v
    for v in $(source_versions); do
      if ! ls "$dl/$v"/chromium_*.orig.tar.* >/dev/null 2>&1; then
        download_source "$v" "$dl/$v" || continue
      fi
      extract_boringssl "$dl/$v" "$tree"
      if patches_apply "$tree"; then version=$v; break; fi
      say "our patches do not apply to chromium $v; trying an older one"
    done
    [ -n "$version" ] || die "no chromium source version found whose BoringSSL our patches apply to"
  fi
  say "using chromium source $version"
  local rev
  rev=$(boringssl_revision "$tree" "$dl/$version")
  apply_patches "$tree"
  local prefix=$cache/boringssl-$rev-$phash
  rm -rf "$prefix.tmp" "$cache/work/build"
  build_boringssl "$tree" "$prefix"
  echo "$version" >"$prefix.tmp/CHROMIUM_VERSION"
  echo "$rev" >"$prefix.tmp/REVISION"
  touch "$prefix.tmp/.complete"
  rm -rf "$prefix" && mv "$prefix.tmp" "$prefix"
  say "installed into $prefix"
  echo "$prefix"
}

main "$@"
