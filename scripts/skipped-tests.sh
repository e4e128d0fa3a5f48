#!/bin/sh
# SPDX-License-Identifier: MIT
# Says why each test of the last ctest run in a build tree was skipped, one line
# each, from the reason the test gave (GTEST_SKIP() << reason), which ctest keeps
# in its log but leaves out of its own summary. Prints nothing when no test was
# skipped. Usage: scripts/skipped-tests.sh BUILD-DIR
set -eu
log=${1:?usage: scripts/skipped-tests.sh BUILD-DIR}/Testing/Temporary/LastTest.log
[ -r "$log" ] || exit 0
# In the log, each test's output follows a line "N/M Test: NAME"; GoogleTest writes
# "FILE:LINE: Skipped", the reason on the lines after it, then "[  SKIPPED ] NAME".
why=$(awk '
  /^[0-9]+\/[0-9]+ Test: / { name = $0; sub(/^[0-9]+\/[0-9]+ Test: /, "", name); next }
  /: Skipped$/ { skipping = 1; why = ""; next }
  skipping && /^\[  SKIPPED \] / {
    print "\t" name ": " (why == "" ? "no reason given" : why)
    skipping = 0
    next
  }
  skipping { why = why == "" ? $0 : why "; " $0 }
' "$log" | LC_ALL=C sort -u)
if [ -n "$why" ]; then
  echo "Why they were skipped:"
  printf '%s\n' "$why"
fi
