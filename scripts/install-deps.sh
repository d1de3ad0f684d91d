#!/usr/bin/env bash
# Installs what the build and the tests need, from Debian's packages: the
# compiler and CMake, the libraries, GoogleTest, and the tools the tests use
# (unshare, readelf, strace). clang is for scripts/fuzz.sh alone, which
# installs it when it is missing.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=
[ "$(id -u)" -eq 0 ] || SUDO=sudo
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  cmake make g++ pkg-config \
  libre2-dev nlohmann-json3-dev uuid-dev \
  libgtest-dev \
  util-linux binutils strace
