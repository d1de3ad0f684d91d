#!/usr/bin/env bash
# Builds (when needed) and runs every test, from any directory and as any
# user. The end-to-end tests run the binary in a private mount namespace with
# a scratch instance bound at /etc/kestrane: as root, or else as root of a
# user namespace of the test (as `unshare -Urm` does). A test that needs what
# the machine lacks is skipped; the reasons are listed after ctest's summary,
# followed by the counts.
#   scripts/test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
scripts/build.sh "$dir"
cd "$dir"
status=0
mkdir -p Testing
ctest --output-on-failure -j"$(( $(nproc) * 2 ))" --timeout 300 | tee Testing/test-sh.log || status=$?

# The reason of each skipped test: gtest prints it on the line after
# "...: Skipped" in the test's output, which ctest keeps in LastTest.log.
log=Testing/Temporary/LastTest.log
skipped=$(sed -n 's/^[[:space:]]*[0-9]\{1,\} - \(.*\) (Skipped)$/\1/p' Testing/test-sh.log)
if [ -n "$skipped" ] && [ -f "$log" ]; then
  echo "Skipped tests, by reason:"
  awk -v names="$skipped" '
    BEGIN { n = split(names, list, "\n"); for (i = 1; i <= n; i++) want[list[i]] = 1 }
    /^[0-9]+\/[0-9]+ Testing: / { name = $0; sub(/^[0-9]+\/[0-9]+ Testing: /, "", name); next_reason = 0; next }
    next_reason && name in want && !(name in reason) { reason[name] = $0; next_reason = 0 }
    / Skipped$/ { next_reason = 1 }
    END {
      for (t in want) r[t in reason ? reason[t] : "(no reason printed)"]++
      for (k in r) printf "  %4d  %s\n", r[k], k
    }' "$log" | sort -rn
fi
total=$(sed -n 's/.* tests failed out of \([0-9]\{1,\}\)$/\1/p' Testing/test-sh.log)
failed=$(sed -n 's/.* \([0-9]\{1,\}\) tests failed out of [0-9]\{1,\}$/\1/p' Testing/test-sh.log)
nskipped=$(grep -c . <<<"$skipped" || true)
if [ -n "$total" ]; then
  echo "tests: $((total - failed - nskipped)) passed, $failed failed, $nskipped skipped"
fi
exit "$status"
