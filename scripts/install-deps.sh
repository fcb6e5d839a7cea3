#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs the Debian packages that the build, the program and the tests need; only what is
# missing. With package names as arguments it installs those instead (a benchmark's own tools).
set -euo pipefail

packages=(
  # build
  cmake
  ninja-build
  ccache  # a fresh clone on the same machine reuses the objects of an earlier build
  g++
  pkg-config
  qt6-base-dev
  qt6-base-dev-tools
  libgl-dev
  libqcustomplot-dev
  libasio-dev
  liburing-dev  # the line server's event loop (it falls back to Asio without io_uring)
  libsndfile1-dev
  nettle-dev
  libbenchmark-dev
  libfftw3-dev  # the Scope's spectrum (single precision, fftwf)
  qt6-httpserver-dev  # the monitor page's files and its WebSockets
  qt6-websockets-dev
  libzmq3-dev
  cppzmq-dev
  # tests and examples/: the Python clients of the stream and of the control socket
  python3-zmq
  python3-numpy
  # tests: a ZMTP 2.0 subscriber (JeroMQ 0.3.6), run by the JRE as a single source file
  libjeromq-java
  default-jre-headless
  # the control socket's JSON replies
  nlohmann-json3-dev
  # tests
  libgtest-dev
  libgmock-dev
  libxcb1-dev
  libxcb-xtest0-dev
  xvfb
  locales  # localedef and the sources of the comma locale that tests generate
  clang
  libclang-rt-14-dev
  desktop-file-utils
  appstream
  man-db
  # make run without a display
  xauth
  # the line server example in the README
  netcat-openbsd
  # make package: cpack's DEB generator and its runtime dependency lookup
  dpkg-dev
  file
  # tests: the monitor page in a headless browser
  chromium
)
# The monitor page is built with node and npm; a node of another origin (nodesource, nvm)
# does as well, so Debian's are installed only when there is none.
command -v node >/dev/null 2>&1 || packages+=(nodejs)
command -v npm >/dev/null 2>&1 || packages+=(npm)
if [ $# -gt 0 ]; then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "These Debian packages are missing: ${missing[*]}" >&2
    echo "Ask an administrator to install them, as root:" >&2
    echo "  apt-get install ${missing[*]}" >&2
    exit 1
  fi
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
