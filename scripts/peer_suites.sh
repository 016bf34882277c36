#!/usr/bin/env bash
# Runs other projects' own TLS tests three times: with the stdlib's
# ssl.SSLContext, with every client context a velk.SSLContext, and with
# every server context one (scripts/peer_suites/sitecustomize.py, a start-up
# hook: the suites load certificates and settings through their own calls).
# Prints per suite and run passed/failed/skipped and the tests that fail with
# velk only; those on scripts/peer_suites/allow.txt are shown with their
# reason. Exit status: 0 when no velk-only failure is left unexplained, 1
# otherwise, 75 when the sdists cannot be fetched.
#
#   bash scripts/peer_suites.sh [--quick] [--sides "client server"] [SUITE...]
#
# SUITE: urllib3 httpx aiohttp anyio trio websockets (default: all).
# --quick runs trio's and anyio's TLS tests only (what CI runs).
# The pinned sdists come from the package index through pip (SHA-256
# checked) into ${VELK_CACHE_DIR:-~/.cache/velk}/peer-suites; the suites run
# in their own virtualenv, build/peer-suites/venv, with the pinned test
# dependencies of scripts/peer_suites/requirements.txt and the velk package
# of .venv. VELK_PEER_NO_BUILD=1 skips building velk (already built);
# VELK_PEER_TEST_TIMEOUT (60) and VELK_PEER_SUITE_TIMEOUT (1800) bound each
# test and each run in seconds.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$here/env.sh"
if [ "${VELK_PEER_NO_BUILD:-}" != 1 ]; then
  velk_prepare || exit 1
fi
set +e
cd "$velk_root"

suites=()
sides="client server"
while [ $# -gt 0 ]; do
  case $1 in
    --quick) suites=(trio anyio) ;;
    --sides) sides=$2; shift ;;
    -*) echo "usage: $0 [--quick] [--sides \"client server\"] [SUITE...]" >&2; exit 2 ;;
    *) suites+=("$1") ;;
  esac
  shift
done
[ ${#suites[@]} -eq 0 ] && suites=(urllib3 httpx aiohttp anyio trio websockets)

peer_dir=$here/peer_suites
cache=${VELK_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/velk}/peer-suites
work=$velk_root/build/peer-suites
venv=$work/venv
mkdir -p "$cache" "$work/src" "$work/reports"

# -- the sdists of the suites asked for (trio's always: it is installed from
# it), pinned by version and hash
velk_peer_fetch() {
  local wanted=" trio ${suites[*]} " pins="$work/sdists.sha256" missing=0 line file
  grep -v '^#' "$peer_dir/sdists.sha256" | while read -r line; do
    case $wanted in *" ${line%%-*} "*) echo "$line" ;; esac
  done > "$pins"
  while read -r line; do
    file=${line%% *}
    [ -f "$cache/$file" ] || missing=1
  done < "$pins"
  if [ $missing = 1 ]; then
    echo "peer suites: downloading the sdists" >&2
    "$velk_venv/bin/python" -m pip download -q --no-deps --no-binary :all: -d "$cache" \
      -r <(sed -n 's/^\([a-z0-9]*\)-\([0-9.]*\)\.tar\.gz .*/\1==\2/p' "$pins") >&2 || return 75
  fi
  (cd "$cache" && awk '{print $2 "  " $1}' "$pins" | sha256sum --quiet -c -) >&2 ||
    { echo "peer suites: an sdist's SHA-256 differs from sdists.sha256" >&2; return 1; }
  while read -r line; do
    file=${line%% *}
    [ -d "$work/src/${file%.tar.gz}" ] || tar -xzf "$cache/$file" -C "$work/src" || return 1
  done < "$pins"
}

# -- the suites' virtualenv: their pinned test dependencies, trio from its
# sdist (its tests are part of the package), velk from .venv
velk_peer_venv() {
  local stamp=$venv/.requirements site
  if ! { [ -f "$stamp" ] && cmp -s "$stamp" "$peer_dir/requirements.txt"; }; then
    echo "peer suites: preparing $venv" >&2
    rm -rf "$venv"
    python3 -m venv "$venv" >&2 &&
      "$venv/bin/pip" install -q -r "$peer_dir/requirements.txt" >&2 &&
      "$venv/bin/pip" install -q --no-deps --force-reinstall "$work/src/trio-0.35.0" >&2 || return 75
    cp "$peer_dir/requirements.txt" "$stamp"
  fi
  site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
  local ours
  ours=$("$velk_venv/bin/python" -c 'import os, _velk, velk; print(_velk.__file__); print(os.path.dirname(velk.__file__))')
  while read -r path; do
    ln -sfn "$path" "$site/$(basename "$path")"
  done <<< "$ours"
}

# -- one suite: its directory and its pytest arguments
suite_dir() {
  case $1 in
    urllib3) echo "$work/src/urllib3-2.8.1" ;;
    httpx) echo "$work/src/httpx-0.29.0" ;;
    aiohttp) echo "$work/src/aiohttp-3.14.5" ;;
    anyio) echo "$work/src/anyio-4.16.0" ;;
    trio) echo "$work/src/trio-0.35.0" ;;
  esac
}

# Sets |args| to the suite's pytest arguments: its TLS tests.
suite_args() {
  case $1 in
    urllib3) args=(test/with_dummyserver/test_https.py test/test_ssltransport.py
                   test/with_dummyserver/test_proxy_poolmanager.py test/with_dummyserver/test_socketlevel.py
                   -k "ssl or tls or https or cert") ;;
    httpx) args=(tests/test_config.py tests/client -k "ssl or https or verify or cert") ;;
    aiohttp) args=(-c pytest.ini -o addopts= -m "not dev_mode and not autobahn and not internal"
                   tests/test_client_functional.py tests/test_connector.py tests/test_proxy_functional.py
                   -k "ssl or tls or https or fingerprint or cert") ;;
    anyio) args=(tests/streams/test_tls.py) ;;
    trio) args=(--pyargs trio._tests.test_ssl) ;;
  esac
}

run_suite() {  # suite mode
  local suite=$1 mode=$2 side="" args=()
  suite_args "$suite"
  [ "$mode" != stdlib ] && side=$mode
  (cd "$(suite_dir "$suite")" &&
    VELK_PEER_SIDE=$side VELK_PEER_COUNT_FILE=$work/reports/$suite-$mode.count PYTHONPATH=$peer_dir \
      PYTHONDONTWRITEBYTECODE=1 \
      timeout --kill-after=30 "${VELK_PEER_SUITE_TIMEOUT:-1800}" \
      "$venv/bin/python" -m pytest -q -p no:cacheprovider --timeout="${VELK_PEER_TEST_TIMEOUT:-60}" \
      --junitxml="$work/reports/$suite-$mode.xml" "${args[@]}" > "$work/reports/$suite-$mode.log" 2>&1)
}

velk_peer_fetch || exit $?
velk_peer_venv || exit $?

status=0
for suite in "${suites[@]}"; do
  if [ "$suite" = websockets ]; then
    # Its sdist prunes tests/ (MANIFEST.in: "prune tests"): nothing to run.
    echo "websockets: its sdist carries no tests; not run"
    continue
  fi
  if [ -z "$(suite_dir "$suite")" ]; then
    echo "peer suites: unknown suite $suite" >&2
    exit 2
  fi
  runs=()
  for mode in stdlib $sides; do
    echo "peer suites: $suite with $mode contexts" >&2
    rm -f "$work/reports/$suite-$mode.xml" "$work/reports/$suite-$mode.count"
    run_suite "$suite" "$mode"
    if [ "$mode" != stdlib ]; then
      # Summed over the processes that ran (the suite's own servers included).
      echo "$suite: velk $mode: velk contexts made: $(awk '{n += $1} END {print n + 0}' \
        "$work/reports/$suite-$mode.count" 2>/dev/null || echo 0)"
    fi
    [ "$mode" != stdlib ] && runs+=("$mode=$work/reports/$suite-$mode.xml")
  done
  "$venv/bin/python" "$peer_dir/compare.py" "$peer_dir/allow.txt" "$suite" "$work/reports/$suite-stdlib.xml" \
    "${runs[@]}" || status=1
done
echo "peer suites: logs and JUnit reports in $work/reports" >&2
exit $status
