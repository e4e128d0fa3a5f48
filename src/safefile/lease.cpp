// SPDX-License-Identifier: MIT
// Seeing every other holder of a file: a read lease is granted only while no process has the
// file open for writing (a shared writable mapping counts, its descriptor closed or not), and
// any later open for writing or truncation by another process breaks it. The opener then waits
// until the holder lets go of the lease, or for the kernel's lease-break time (45 s by default)
// at most.

#include <errno.h>
#include <fcntl.h>
#include <signal.h>

#include "sf_internal.h"

// ---- Other holders of a file: the calls this file gives -----------------------------------------
// A read lease on fd (open for reading only) is granted only while no other process has the
// file open for writing, a shared writable mapping included, and any later open for writing or
// truncation by another process breaks it (the opener waits until the lease is let go).
// sf_lease_take: sf_lease_held; sf_lease_refused when the file is open for writing elsewhere
// ("File [<name>] is open for writing in another program" said); sf_lease_none where no lease
// can be had (not the owner and no CAP_LEASE, a file system without leases). The break is told
// by no signal: sf_lease_broken asks whether another program has begun to open the file for
// writing. sf_lease_drop lets go of it, so such an opener goes on at once. sf_lease_check, once
// before fd's file is opened for writing by this run itself: takes the lease and lets go of it
// again; false only when refused (said).

// The kernel tells the holder of a lease of its break by a signal, SIGIO unless told another;
// SIGIO's default action ends the process, and it is among the signals an edit holds back. The
// break is told by SIGURG instead, whose default action is to ignore it: the holder asks
// (sf_lease_broken) between the pieces of its work, so nothing is left to a handler.
static bool quiet_break_signal(int fd) { return fcntl(fd, F_SETSIG, SIGURG) == 0; }

sf_lease_result sf_lease_take(int fd, const char *name) {
  if (!quiet_break_signal(fd)) return sf_lease_none;
  if (fcntl(fd, F_SETLEASE, F_RDLCK) == 0) return sf_lease_held;
  if (errno == EAGAIN) {
    sf_printf("File [%s] is open for writing in another program\n", name);
    return sf_lease_refused;
  }
  // Not the file's owner without CAP_LEASE (EACCES), a file system without leases or leases
  // switched off (EINVAL), a network file system's own refusal (ENOLCK, EOPNOTSUPP): the
  // caller goes on without one.
  return sf_lease_none;
}

// A lease being broken reads as no lease (F_UNLCK) from the moment another open for writing
// began; one the kernel has taken back after the break time reads so as well.
bool sf_lease_broken(int fd) { return fcntl(fd, F_GETLEASE) != F_RDLCK; }

void sf_lease_drop(int fd) { fcntl(fd, F_SETLEASE, F_UNLCK); }

bool sf_lease_check(int fd, const char *name) {
  sf_lease_result got = sf_lease_take(fd, name);
  if (got == sf_lease_held) sf_lease_drop(fd);
  return got != sf_lease_refused;
}
