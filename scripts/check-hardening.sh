#!/usr/bin/env bash
# Checks that a binary carries the hardening of Debian's packaging build
# (dpkg-buildflags with DEB_BUILD_MAINT_OPTIONS=hardening=+all), as
# hardening-check would, with readelf alone: a position-independent
# executable, read-only relocations bound at start-up (RELRO and BIND_NOW),
# the stack protector, and the fortified (_chk) variants of the C library's
# functions.
#   scripts/check-hardening.sh [--unfortified-ok] BINARY
# --unfortified-ok accepts a binary without any _chk call, for clang: with
# Debian 12's C library it cannot fortify C++ calls of the printf family,
# the only ones the tool makes that g++ fortifies.
set -euo pipefail
unfortified_ok=no
if [ "${1:-}" = --unfortified-ok ]; then unfortified_ok=yes; shift; fi
bin=${1:?usage: check-hardening.sh [--unfortified-ok] BINARY}
fail() { echo "check-hardening: $bin: $*" >&2; exit 1; }
[ -f "$bin" ] || fail "no such file"

header=$(readelf -hW "$bin") segments=$(readelf -lW "$bin") dynamic=$(readelf -dW "$bin")
symbols=$(readelf --dyn-syms -W "$bin" | awk '$7 == "UND" { sub(/@.*/, "", $8); print $8 }' | sort -u)

grep -qE '^ +Type: +DYN' <<<"$header" || fail "not a position-independent executable (ELF type is not DYN)"
grep -qE '\(FLAGS_1\).*\bPIE\b' <<<"$dynamic" || fail "not a position-independent executable (no PIE flag)"
grep -qE '^ +GNU_RELRO ' <<<"$segments" || fail "no RELRO segment (-Wl,-z,relro)"
grep -qE '\(BIND_NOW\)|\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b' <<<"$dynamic" ||
  fail "no immediate binding (-Wl,-z,now)"
grep -qx '__stack_chk_fail' <<<"$symbols" || fail "no stack protector (__stack_chk_fail is not used)"
fortified=$(grep -E '^__[a-z0-9_]+_chk$' <<<"$symbols" | grep -vx '__stack_chk_fail' || true)
if [ -n "$fortified" ]; then
  fortify="FORTIFY ($(tr '\n' ' ' <<<"$fortified" | sed 's/ $//'))"
elif [ "$unfortified_ok" = yes ]; then
  fortify="no fortified call (accepted)"
else
  fail "not fortified (no __*_chk function is used: -D_FORTIFY_SOURCE with optimization)"
fi
echo "check-hardening: $(basename "$bin"): PIE, RELRO, BIND_NOW, stack protector, $fortify"
