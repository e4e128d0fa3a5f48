#!/bin/sh
# SPDX-License-Identifier: MIT
# Makes sure the packages that building and testing SnipKit need are present.
# As root, missing packages are installed with apt-get; otherwise one line
# names them. Usage: scripts/deps.sh [--programs] [extra-package ...]
# --programs asks only for what building the three programs takes (make, make
# demo; make package adds dpkg-dev and file); without it, also for what the
# tests need (make test).
# dpkg-dev and file: CPack's Debian generator computes the library dependencies
# with dpkg-shlibdeps and reads the binaries' architecture with file.
set -u

# acl, attr, e2fsprogs and util-linux: setfacl, setfattr, chattr and setpriv for the tests of
# what rem keeps of a file and of the protections for links; mount (losetup) and the mkfs tools
# make the small file systems the snipr tests mount. libncurses-dev: the terminfo
# header and libtinfo, which the terminal layer reads the terminal's capabilities with.
programs="cmake make g++ libncurses-dev"
if [ "${1:-}" = "--programs" ]; then
  shift
  need="$programs $*"
else
  need="$programs libgtest-dev libgmock-dev tmux groff-base dpkg-dev file bash python3"
  need="$need acl attr e2fsprogs util-linux coreutils mount xfsprogs btrfs-progs $*"
  # strace: the order of an edit's flush and its result line.
  need="$need strace"
fi

missing=""
for p in $need; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null || true
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing >/dev/null || {
    echo "apt-get could not install:$missing"
    exit 1
  }
  exit 0
fi

echo "Missing packages:$missing (install them, e.g. sudo apt-get install$missing)"
exit 1
