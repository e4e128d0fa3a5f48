#!/bin/sh
# SPDX-License-Identifier: MIT
# The SnipKit tour: a copy of examples/sample.bin goes through every snipr
# command, each command line shown with its output; then, on a terminal,
# datlens opens the result, and a last line says how to try hexfloat.
# Usage: sh examples/demo.sh [builddir]   (make demo runs it on build/)
# Everything happens in a scratch directory that is removed at the end, so
# examples/ itself is never touched.
set -u

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build}
bin=$(cd "$build" 2>/dev/null && pwd) || bin=""
if [ -z "$bin" ] || [ ! -x "$bin/snipr" ]; then
  echo "demo: no snipr in '$build'; build the kit first (make demo does)"
  exit 1
fi

scratch=$(mktemp -d "${TMPDIR:-/tmp}/snipkit-demo.XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
cp "$here/sample.bin" "$scratch/demo.bin" || exit 1
cd "$scratch" || exit 1

# Shows a command line as a user would type it, then runs it.
show() {
  printf '\n$ %s\n' "$*"
  tool=$1
  shift
  "$bin/$tool" "$@"
}

# Shows a command line for a plain system tool and runs it.
see() {
  printf '\n$ %s\n' "$*"
  "$@"
}

echo "SnipKit demo: every snipr command on demo.bin, a copy of examples/sample.bin"
echo "(4096 bytes: a header, floats, shorts, text and 16-byte records)."

see od -A d -t x1z -N 16 demo.bin
show snipr demo.bin chc 0
show snipr demo.bin grow 64
see wc -c demo.bin
show snipr demo.bin ins 8 10
see od -A d -t x1z -N 32 demo.bin
show snipr demo.bin rem 8 10
see od -A d -t x1z -N 32 demo.bin
show snipr demo.bin get 64 64 floats.bin
see wc -c floats.bin
show snipr demo.bin sef 4096 floats.bin
see od -A d -t x1z -j 4080 demo.bin
echo
echo "A request that does not fit is refused and changes nothing:"
show snipr demo.bin get 4000 1000 big.bin
show snipr demo.bin sef 4100 floats.bin
see wc -c demo.bin

echo
if [ -t 0 ] && [ -t 1 ] && [ -x "$bin/datlens" ]; then
  echo "Next, datlens shows demo.bin: the arrow keys move, Escape leaves the viewer."
  printf 'Press Enter to open it. '
  read -r _ || true
  "$bin/datlens" demo.bin
else
  echo "No terminal on standard input and output: skipping the interactive step"
  echo "(datlens on demo.bin). Run the demo in a terminal to see it."
fi
echo "To try hexfloat: run $build/hexfloat, type 0000803f to see 1.0000,"
echo "then press Escape to leave it."
