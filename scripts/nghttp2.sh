#!/usr/bin/env bash
# Fetches the source of nghttp2 (Debian's source package, with Debian's
# security fixes applied) into the cache directory, through apt and the
# machine's own Debian sources (a private copy of them as deb-src lines: the
# system's apt configuration is not touched). The build compiles its lib/
# into our module (cmake/nghttp2.cmake); nothing of it is committed.
#
# Prints the source tree's path on its last line of stdout.
#
#   VELK_CACHE_DIR   cache root (default ${XDG_CACHE_HOME:-$HOME/.cache}/velk)
set -euo pipefail

cache=${VELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velk}
package=nghttp2
upstream=1.52.0
# The upstream tarball every Debian 12 revision of the package is built from.
orig_sha256=6b71561a9950b4a90fa36aa3160763f1437f3730d7a12434e416aa3f4ab145e0
orig_file=${package}_$upstream.orig.tar.gz

say() { echo "nghttp2: $*" >&2; }
die() { echo "nghttp2: error: $*" >&2; exit 1; }

# A tree fetched before (any Debian revision of the pinned upstream).
cached_tree() {
  local dir
  for dir in "$cache"/nghttp2-"$upstream"-*; do
    [ -f "$dir/.complete" ] && { echo "$dir"; return 0; }
  done
  return 1
}

# The machine's Debian sources as deb-src entries, in |dir|.
write_sources() {
  local dir=$1 f
  mkdir -p "$dir/sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    sed -E 's/^Types:.*$/Types: deb-src/' "$f" >"$dir/sources/$(basename "$f")"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^deb(-src)?[[:space:]]+/deb-src /p' "$f" >"$dir/sources/$(basename "$f" .list)-src.list"
  done
}

download_source() {
  local dir=$1
  local apt_opts=(-o Dir::Etc::SourceList=/dev/null -o "Dir::Etc::SourceParts=$dir/sources"
    -o "Dir::State::Lists=$dir/lists" -o "Dir::Cache=$dir/cache" -o APT::Sandbox::User="$(id -un)")
  mkdir -p "$dir/lists/partial" "$dir/cache/archives/partial"
  write_sources "$dir"
  say "reading the source package lists"
  apt-get -q "${apt_opts[@]}" update >&2 || say "some source lists could not be read; trying with the others"
  say "downloading the $package source package"
  (cd "$dir" && apt-get -q "${apt_opts[@]}" source --download-only "$package" >&2) ||
    die "apt-get could not download the $package source package; check the network and the apt sources"
}

work=""

main() {
  local tree
  if tree=$(cached_tree); then
    say "cache hit: $tree ($(cat "$tree/REVISION"))"
    echo "$tree"
    return
  fi
  command -v dpkg-source >/dev/null || die "dpkg-source is missing (install dpkg-dev)"
  mkdir -p "$cache"
  work=$(mktemp -d "$cache/nghttp2-work.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  download_source "$work"
  local dsc actual revision
  dsc=$(ls "$work"/"${package}"_"$upstream"-*.dsc 2>/dev/null | head -n 1) || true
  [ -n "$dsc" ] || die "the apt sources hold no $package $upstream (found: $(ls "$work" | grep -E '\.dsc$' || echo nothing))"
  actual=$(sha256sum "$work/$orig_file" | cut -d' ' -f1)
  [ "$actual" = "$orig_sha256" ] || die "$orig_file has SHA-256 $actual, expected $orig_sha256"
  revision=$(basename "$dsc" .dsc)
  revision=${revision#"${package}"_}
  say "unpacking $package $revision with Debian's patches"
  dpkg-source --no-check -x "$dsc" "$work/tree" >&2 || die "dpkg-source could not unpack $dsc"
  [ -f "$work/tree/lib/includes/nghttp2/nghttp2.h" ] || die "the unpacked tree has no lib/includes/nghttp2/nghttp2.h"
  tree=$cache/nghttp2-$revision
  # Only what the build compiles: the library and its licence, put in place
  # at once (another build may be fetching it at the same time).
  local staged=$work/staged
  mkdir -p "$staged"
  cp -r "$work/tree/lib" "$staged/lib"
  cp "$work/tree/COPYING" "$staged/COPYING"
  echo "$package $revision (upstream $orig_file, sha256 $orig_sha256)" >"$staged/REVISION"
  touch "$staged/.complete"
  [ -f "$tree/.complete" ] || { rm -rf "$tree" && mv "$staged" "$tree"; } || [ -f "$tree/.complete" ] ||
    die "could not put the source tree into $tree"
  say "installed into $tree"
  echo "$tree"
}

main "$@"
