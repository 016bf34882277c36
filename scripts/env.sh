# Sourced by the other scripts: installs the system packages and the project
# virtualenv that building and testing need, then puts the venv first on PATH.
# Safe to source repeatedly; each step is skipped when already done.
#
#   velk_prepare       everything the tests need: all packages, the C++ tests
#                      (build/dev) and the package (scripts/test.sh)
#   velk_prepare_run   only what the main job needs: the package built and
#                      installed into the venv (scripts/run.sh)

velk_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
velk_venv=${VELK_VENV:-$velk_root/.venv}

velk_apt_packages=(
  build-essential dpkg-dev patch xz-utils openssl curl ca-certificates
  python3-venv python3-dev libgtest-dev libbenchmark-dev clang clang-format libclang-rt-14-dev binutils valgrind
  nghttp2-server microsocks
)
# The main job's subset: compilers (clang builds BoringSSL, see
# scripts/boringssl.sh), openssl and curl for the demos, Python; dpkg-dev
# unpacks nghttp2's source package (scripts/nghttp2.sh).
velk_apt_packages_run=(
  build-essential clang dpkg-dev patch xz-utils openssl curl ca-certificates python3-venv python3-dev
)

# velk_install_system_packages [PACKAGE...]: the given packages (default: all).
velk_install_system_packages() {
  local missing=() p wanted=("$@")
  [ ${#wanted[@]} -eq 0 ] && wanted=("${velk_apt_packages[@]}")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "velk: installing system packages: ${missing[*]}" >&2
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  $sudo apt-get update -q >&2 && DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "${missing[@]}" >&2 || {
    echo "velk: error: installing ${missing[*]} with apt-get failed" >&2
    return 1
  }
}

# velk_install_venv [REQUIREMENTS]: the venv with requirements-dev.txt (or
# the given file), skipped when that file is unchanged since it was installed.
# requirements-dev.txt holds requirements-run.txt's pins too.
velk_install_venv() {
  local requirements=${1:-$velk_root/requirements-dev.txt}
  local stamp=$velk_venv/.requirements
  [ "$requirements" = "$velk_root/requirements-dev.txt" ] || stamp=$velk_venv/.$(basename "$requirements" .txt)
  if [ -f "$stamp" ] && cmp -s "$stamp" "$requirements"; then
    return 0
  fi
  if [ "$requirements" != "$velk_root/requirements-dev.txt" ] && [ -f "$velk_venv/.requirements" ] &&
    cmp -s "$velk_venv/.requirements" "$velk_root/requirements-dev.txt"; then
    return 0
  fi
  echo "velk: preparing the virtualenv in $velk_venv" >&2
  python3 -m venv "$velk_venv" >&2 || { echo "velk: error: python3 -m venv failed" >&2; return 1; }
  # The main job's few wheels install with the venv's own pip; the test
  # tools get the newest pip first.
  if [ "$requirements" = "$velk_root/requirements-dev.txt" ]; then
    "$velk_venv/bin/pip" install -q --upgrade pip >&2 || { echo "velk: error: upgrading pip failed" >&2; return 1; }
  fi
  "$velk_venv/bin/pip" install -q -r "$requirements" >&2 || {
    echo "velk: error: installing $(basename "$requirements") into the virtualenv failed" >&2
    return 1
  }
  cp "$requirements" "$stamp"
}

velk_boringssl() {
  VELK_BORINGSSL_ROOT=$(bash "$velk_root/scripts/boringssl.sh" | tail -n 1) || return 1
  export VELK_BORINGSSL_ROOT
}

# Builds the C++ core, its tests and the extension in build/dev, then installs
# the package into the venv with pip (the same path users take).
velk_build() {
  cmake -S "$velk_root" -B "$velk_root/build/dev" -G Ninja -DVELK_BUILD_TESTS=ON -DVELK_BUILD_PYTHON=OFF \
    -DVELK_BORINGSSL_ROOT="$VELK_BORINGSSL_ROOT" >/dev/null &&
    cmake --build "$velk_root/build/dev" &&
    "$velk_venv/bin/pip" install -q --no-build-isolation "$velk_root"
}

# The package alone, built by pip (scikit-build-core, build/<wheel tag>) and
# installed into the venv: no C++ tests.
velk_build_package() {
  "$velk_venv/bin/pip" install -q --no-build-isolation "$velk_root"
}

# Only what the main job needs: its system packages, a venv with
# requirements-run.txt, BoringSSL and the package.
velk_prepare_run() {
  set -e
  velk_install_system_packages "${velk_apt_packages_run[@]}"
  velk_install_venv "$velk_root/requirements-run.txt"
  export PATH=$velk_venv/bin:$PATH
  velk_boringssl
  velk_build_package
}

# Everything but our own build: packages, venv, BoringSSL.
velk_prepare_toolchain() {
  set -e
  velk_install_system_packages
  velk_install_venv
  export PATH=$velk_venv/bin:$PATH
  velk_boringssl
}

velk_prepare() {
  velk_prepare_toolchain
  velk_build
}
