#!/usr/bin/env bash
# Installs every build and test dependency. Safe to run again: finished steps are skipped.
#
# System packages come from Debian 12 (Boost 1.83 from bookworm-backports). FFmpeg 7.1 and
# fmt 10 are built from Debian 13's source packages into a cache outside the repository,
# one prefix per version:
#   ${QUODRIN_DEPS_DIR:-$HOME/.cache/quodrin-deps}/{ffmpeg,fmt} -> <name>-<version>/
set -euo pipefail

DEPS_DIR="${QUODRIN_DEPS_DIR:-$HOME/.cache/quodrin-deps}"
JOBS="$(nproc)"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

log() { printf '[install-deps] %s\n' "$*"; }

SYSTEM_PACKAGES=(
  build-essential cmake ninja-build pkg-config nasm dpkg-dev xz-utils ca-certificates
  zlib1g-dev libgoogle-glog-dev libgflags-dev libunwind-dev libgtest-dev libgmock-dev googletest libbenchmark-dev
  clang libclang-rt-14-dev
  libboost1.83-dev libboost-thread1.83-dev
)

# The Debian mirror this machine already uses; no host name is kept in the repository.
debian_mirror() {
  local uri=""
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    uri="$(awk '
      BEGIN { RS=""; FS="\n" }
      {
        types=""; uris=""; suites=""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/)  { types=$i }
          if ($i ~ /^URIs:/)   { uris=$i }
          if ($i ~ /^Suites:/) { suites=$i }
        }
        if (types ~ /(^|[ \t])deb([ \t]|$)/ && suites ~ /[ \t]bookworm([ \t]|$)/) {
          sub(/^URIs:[ \t]*/, "", uris); split(uris, u, /[ \t]+/); print u[1]; exit
        }
      }' "$f")"
    [ -n "$uri" ] && break
  done
  shopt -u nullglob
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1 == "deb" && $0 ~ /[ \t]bookworm[ \t]/ {
             for (i = 2; i <= NF; i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)"
  fi
  if [ -z "$uri" ]; then
    echo "install-deps: no Debian bookworm mirror found in the apt configuration" >&2
    exit 1
  fi
  printf '%s\n' "$uri"
}

configure_apt_sources() {
  local file=/etc/apt/sources.list.d/quodrin-deps.sources
  local mirror
  mirror="$(debian_mirror)"
  local wanted
  wanted="$(cat <<SRC
Types: deb
URIs: ${mirror}
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: ${mirror}
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
)"
  if [ ! -f "$file" ] || [ "$(cat "$file")" != "$wanted" ]; then
    log "adding bookworm-backports and trixie sources from ${mirror}"
    printf '%s\n' "$wanted" | $SUDO tee "$file" >/dev/null
    APT_UPDATED=0
  fi
}

APT_UPDATED=1
apt_update_once() {
  if [ "${APT_UPDATED}" -ne 2 ]; then
    $SUDO apt-get update -qq
    APT_UPDATED=2
  fi
}

install_system_packages() {
  local missing=()
  for p in "${SYSTEM_PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing ${missing[*]}"
    apt_update_once
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# Newest version of a source package in the trixie source index.
source_version() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ { print $2 }' | sort -V | tail -n 1
}

# Downloads and unpacks a source package into $2, patches applied.
fetch_source() {
  local pkg="$1" version="$2" dest="$3"
  rm -rf "$dest" && mkdir -p "$dest"
  (cd "$dest" && apt-get source -qq --download-only "${pkg}=${version}" &&
     dpkg-source -x --skip-debianization ./*.dsc src >/dev/null)
}

build_ffmpeg() {
  apt_update_once_if_needed ffmpeg
  local version
  version="$(source_version ffmpeg)"
  case "$version" in 7:7.1*|7.1*) ;; *) echo "install-deps: trixie ffmpeg is '${version}', expected 7.1.x" >&2; exit 1;; esac
  local flags=(--enable-shared --disable-static --enable-rpath
    --disable-autodetect --enable-zlib --enable-iconv
    --disable-doc --disable-ffplay --disable-avdevice --disable-postproc
    --disable-stripping --enable-x86asm)
  # The prefix is keyed by version and configuration, so a changed flag set rebuilds.
  local key
  key="$(printf '%s\n' "${flags[@]}" | sha1sum | cut -c1-8)"
  local prefix="${DEPS_DIR}/ffmpeg-${version//:/_}-${key}"
  if [ ! -f "${prefix}/.complete" ]; then
    log "building FFmpeg ${version} into ${prefix}"
    local work="${DEPS_DIR}/build/ffmpeg"
    fetch_source ffmpeg "$version" "$work"
    rm -rf "$prefix"
    (cd "$work/src" &&
      ./configure --prefix="$prefix" "${flags[@]}" >"$work/configure.log" &&
      make -j"$JOBS" >"$work/make.log" 2>&1 &&
      make install >"$work/install.log" 2>&1)
    touch "${prefix}/.complete"
    rm -rf "$work"
  fi
  ln -sfn "$(basename "$prefix")" "${DEPS_DIR}/ffmpeg"
}

build_fmt() {
  apt_update_once_if_needed fmtlib
  local version
  version="$(source_version fmtlib)"
  case "$version" in 10.*) ;; *) echo "install-deps: trixie fmtlib is '${version}', expected 10.x" >&2; exit 1;; esac
  local prefix="${DEPS_DIR}/fmt-${version//:/_}"
  if [ ! -f "${prefix}/.complete" ]; then
    log "building fmt ${version} into ${prefix}"
    local work="${DEPS_DIR}/build/fmt"
    fetch_source fmtlib "$version" "$work"
    rm -rf "$prefix"
    cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_INSTALL_PREFIX="$prefix" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=ON \
      -DFMT_DOC=OFF -DFMT_TEST=OFF >"$work/configure.log"
    cmake --build "$work/build" -j "$JOBS" >"$work/make.log"
    cmake --install "$work/build" >"$work/install.log"
    touch "${prefix}/.complete"
    rm -rf "$work"
  fi
  ln -sfn "$(basename "$prefix")" "${DEPS_DIR}/fmt"
}

# The trixie source index is needed only when a source package is not cached yet.
apt_update_once_if_needed() {
  if [ -z "$(source_version "$1")" ]; then apt_update_once; fi
}

mkdir -p "$DEPS_DIR"
configure_apt_sources
if [ "$APT_UPDATED" -eq 0 ]; then apt_update_once; fi
install_system_packages
build_ffmpeg
build_fmt
log "done: ${DEPS_DIR}"
