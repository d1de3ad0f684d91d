#!/usr/bin/env bash
# Checks what `cmake --install` puts in place from a built tree, into scratch
# DESTDIRs under TMPDIR, with the prefix /opt/ktrp-check. Nothing is built again:
# - the default install, stripped (--strip): the tool in the sbin directory,
#   without symbols and without RPATH or RUNPATH (so that it finds
#   libqel_io.so.9 on the system's library path, not in a build tree), and the
#   manual page in man8; with -DKTRP_INSTALL_QEL_IO_STANDIN=ON also the
#   stand-in library, its file and its soname link, in the library directory;
# - each component alone: "tool" is what the option OFF installs, and
#   "qel_io_standin" what the option ON adds.
#   scripts/check-install.sh [BUILD_DIR [SBINDIR MANDIR LIBDIR]]
# The directories are the tree's CMAKE_INSTALL_* as CMake resolved them
# (ctest passes them): relative to the prefix, or absolute.
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
sbindir=${2:-sbin} mandir=${3:-share/man} libdir=${4:-lib}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/ktrp-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
fail() { echo "check-install: $*" >&2; exit 1; }

[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build directory"
prefix=/opt/ktrp-check  # unlike any configured prefix: --prefix must take effect
full() { case $1 in /*) echo "${1#/}" ;; *) echo "${prefix#/}/$1" ;; esac; }
tool=$(full "$sbindir")/kestrane-truv-rp
page=$(full "$mandir")/man8/kestrane-truv-rp.8
lib=$(full "$libdir")/libqel_io.so.9
given=$(sed -n 's/^KTRP_INSTALL_QEL_IO_STANDIN:BOOL=//p' "$build/CMakeCache.txt")
case ${given^^} in ON | TRUE | 1 | YES) given=ON ;; *) given=OFF ;; esac

# install NAME [cmake --install options...]: into $scratch/NAME; prints what
# landed there, one relative path a line.
install() {
  local dest="$scratch/$1"
  shift
  DESTDIR="$dest" cmake --install "$build" --prefix "$prefix" "$@" >/dev/null ||
    fail "cmake --install $* failed"
  (cd "$dest" && find . ! -type d | sed 's|^\./||' | sort)
}
expect() {  # expect WHAT LANDED WANT...
  local what=$1 landed=$2 want
  shift 2
  want=$(printf '%s\n' "$@" | sort)
  [ "$landed" = "$want" ] || fail "$what installed"$'\n'"$landed"$'\n'"expected"$'\n'"$want"
}

# The installed tool: executable, needs libqel_io.so.9, no search path of its
# own, and runs given the library on the library path (without a command word
# it prints the usage text and ends with status 10).
check_tool() {  # check_tool BINARY LIBRARY_DIR STRIPPED(yes|no)
  local bin=$1 dyn status=0
  [ -x "$bin" ] || fail "$bin is not executable"
  dyn=$(readelf -d "$bin")
  grep -q 'NEEDED.*\[libqel_io\.so\.9\]' <<<"$dyn" || fail "$bin does not need libqel_io.so.9"
  ! grep -qE 'RPATH|RUNPATH' <<<"$dyn" ||
    fail "$bin keeps a search path:"$'\n'"$(grep -E 'RPATH|RUNPATH' <<<"$dyn")"
  if [ "$3" = yes ]; then
    ! readelf -SW "$bin" | grep -qE ' \.(symtab|debug_info) ' || fail "$bin is not stripped (--strip)"
  fi
  LD_LIBRARY_PATH="$2" "$bin" >"$scratch/out" 2>&1 || status=$?
  [ "$status" -eq 10 ] && head -n1 "$scratch/out" | grep -qx 'TRUV rp config management tool.' ||
    fail "$bin did not run (status $status): $(head -c 300 "$scratch/out")"
}

# The stand-in: the file and its soname link.
check_lib() {  # check_lib DEST
  [ "$(readlink "$1/$lib")" = libqel_io.so.9.0.0 ] || fail "$lib is not the link to libqel_io.so.9.0.0"
}

landed=$(install default --strip)
if [ "$given" = ON ]; then
  expect "by default (option ON)" "$landed" "$tool" "$page" "$lib" "$lib.0.0"
  check_lib "$scratch/default"
  check_tool "$scratch/default/$tool" "$(dirname "$scratch/default/$lib")" yes
else
  expect "by default (option OFF)" "$landed" "$tool" "$page"
  check_tool "$scratch/default/$tool" "$build" yes
fi

expect "the component tool" "$(install tool --component tool)" "$tool" "$page"
check_tool "$scratch/tool/$tool" "$build" no

expect "the component qel_io_standin" "$(install standin --component qel_io_standin)" "$lib" "$lib.0.0"
check_lib "$scratch/standin"

man -l "$scratch/tool/$page" >/dev/null 2>&1 || ! command -v man >/dev/null || fail "$page does not render (man -l)"
echo "check-install: $tool (stripped, no RPATH), $page; the stand-in $lib with the option ON or as its component"
