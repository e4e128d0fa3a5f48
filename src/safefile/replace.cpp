// SPDX-License-Identifier: MIT
// Replacing a file through a temporary one beside it: the temporary file, the target's owner,
// mode, extended attributes, flags and project carried over, the flush, the rename and the
// directory's flush, and the watch that tells of another program's change meanwhile.

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include "sf_internal.h"

// ---- Replacing a file: the calls this file gives ------------------------------------------------
// An sf_replace describes one replacement: the target open as fd, its name as typed (for
// messages), the directory and name of the file it leads to (dir_fd, base_name), and the
// target as found at start (st); temp_name and watch_fd are the replacement's own, "" and -1
// to begin with.
// sf_dir_takes_rename, before anything is copied: the new file can take the target's name. The
// directory is neither append-only nor immutable (which would take the temporary file and then
// refuse both the rename and its removal), this user may write it, it is not sticky with the
// file another user's (unless this user owns the directory or has CAP_FOWNER), the file is not
// mounted on its name (a bind mount), and it has no file capability that this user could not
// set (CAP_SETFCAP). Refused: "cannot replace <name>: <why>" said.
// sf_watch puts a watch on the target before it is copied (every write, truncation, change of
// attributes, removal or move by any program; a close is no change); without one (the
// system's limit reached) only size and modification time tell. sf_unwatch ends it.
// sf_target_changed: the watch saw a change, or, leased (a lease on fd held), another program
// has begun to open the target for writing.
// sf_make_temp creates .<name>.snipr-XXXXXX exclusively in the target's directory, the name cut
// to what the file system takes (before a UTF-8 sequence, not inside it), and has the signals
// that end the process remove it first; returns its fd, or -1 (said).
// sf_carry_early_flags gives the still empty temporary file the flags that must be set before it
// holds data (no copy-on-write), and the target's extent-size hint and project (xfs, ext4; a
// directory that hands down its own project keeps that one, the only one its rename takes).
// sf_drop_temp removes it after a failure (t: still open, or -1), and says so, with where it
// lies, when it cannot.
// sf_replace_target gives the temporary file the target's owner (where allowed; the group where
// the user belongs to it, else the set-ID bits go and the new group gets no more than the
// file's other users had, in the mode and the access list's group entry), extended
// attributes, mode and flags, flushes
// and closes it (t is closed either way), and renames it over the target in one step once the
// target is seen unchanged (sf_target_changed, size and modification time) and still in its
// place; signals are held from the rename on, and the directory is flushed (the whole file
// system where it cannot be opened). False: said why.
// ---- A copy on disk: the calls this file gives --------------------------------------------------
// sf_flush_copy flushes fd, a second file a copy was just written into under name, to disk: its
// data (fdatasync) when it is a regular file or a device, and, when made (the run created it),
// the directory that holds its name too (the whole file system where that directory cannot be
// opened). A pipe or terminal holds nothing to flush. False: "cannot flush <name>, the copy was
// made but may not be on disk" said, with the reason.

// How many bytes of the target's name go into the temporary file's name, so that the whole of
// .<name>.snipr-XXXXXX stays within what the directory's file system takes. A name cut short
// is cut before a UTF-8 sequence rather than inside it (a file system that stores names as
// Unicode refuses a broken sequence); a name that is not UTF-8 is cut at most three bytes early.
static int temp_name_keep(const sf_replace *rp) {
  long max = rp->dir_fd == AT_FDCWD ? pathconf(".", _PC_NAME_MAX)
                                    : fpathconf(rp->dir_fd, _PC_NAME_MAX);
  if (max <= 0 || max > static_cast<long>(sizeof rp->temp_name) - 1)
    max = static_cast<long>(sizeof rp->temp_name) - 1;
  int room = static_cast<int>(max) - static_cast<int>(strlen("..snipr-XXXXXX"));
  int keep = static_cast<int>(strlen(rp->base_name));
  if (room < 1) room = 1;
  if (keep <= room) return keep;
  keep = room;
  for (int back = 0; back < 3 && keep > 1; back++) {
    if ((static_cast<unsigned char>(rp->base_name[keep]) & 0xC0) != 0x80) break;
    keep--;
  }
  return (static_cast<unsigned char>(rp->base_name[keep]) & 0xC0) == 0x80 ? room : keep;
}

// The temporary file: created exclusively in the target's own directory, named after the
// target so that one left by a kill shows whose it is: .<name>.snipr-XXXXXX.
int sf_make_temp(sf_replace *rp) {
  sf_drop_on_signal(rp->dir_fd, rp->temp_name);
  static const char digits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  int keep = temp_name_keep(rp);
  for (int tries = 0; tries < 100; tries++) {
    unsigned char rnd[6];
    // Without the system's random bytes (a kernel too old, or not yet seeded) the clock, the
    // process and the try make the name: O_EXCL and a hundred tries do the rest.
    if (getrandom(rnd, sizeof rnd, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof rnd)) {
      struct timespec ts;
      clock_gettime(CLOCK_REALTIME, &ts);
      uint64_t x = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(getpid()) << 30) ^
                   static_cast<uint64_t>(tries);
      for (unsigned char &c : rnd) {
        c = static_cast<unsigned char>(x % 62);
        x /= 62;
      }
    }
    char tail[8];
    for (int k = 0; k < 6; k++) tail[k] = digits[rnd[k] % 62];
    tail[6] = '\0';
    snprintf(rp->temp_name, sizeof rp->temp_name, ".%.*s.snipr-%s", keep, rp->base_name, tail);
    sf_hold_signals();
    int t = openat(rp->dir_fd, rp->temp_name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                   0600);
    int err = errno;
    if (t >= 0) sf_temp_made(true);
    sf_release_signals();
    if (t >= 0) return t;
    if (err != EEXIST) {
      sf_fail(err, "cannot create a temporary file beside %s", rp->name);
      return -1;
    }
  }
  sf_printf("cannot create a temporary file beside %s: every name tried exists\n", rp->name);
  return -1;
}

// The directory the temporary file lies in, for a message that says where it is: its absolute
// path when the system can tell it, else the directory of the target's path.
static void say_temp_stays(const sf_replace *rp, int err) {
  char link[64], where[4096];
  if (rp->dir_fd == AT_FDCWD)
    snprintf(link, sizeof link, "/proc/self/cwd");
  else
    snprintf(link, sizeof link, "/proc/self/fd/%d", rp->dir_fd);
  ssize_t n = readlink(link, where, sizeof where);
  if (n > 0 && n < static_cast<ssize_t>(sizeof where)) {
    where[n] = '\0';
    sf_fail(err, "the temporary file %s/%s stays, it cannot be deleted", where, rp->temp_name);
  } else {
    sf_fail(err, "the temporary file %s beside %s stays, it cannot be deleted", rp->temp_name,
         rp->name);
  }
}

// Removes the temporary file (t: still open, or -1) after a failure, and says so when it
// cannot, so that no copy of the data is left behind without a word.
void sf_drop_temp(sf_replace *rp, int t) {
  if (t >= 0) close(t);
  if (unlinkat(rp->dir_fd, rp->temp_name, 0) != 0 && errno != ENOENT) say_temp_stays(rp, errno);
  sf_temp_made(false);
}

// Inode flags that describe how the file is kept (no atime updates, no dump, synchronous
// writes, no copy-on-write, ...) and that the owner may set. Immutable and append-only are not
// among them: a target that has either cannot be opened for writing in the first place.
static const int kept_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                              FS_NODUMP_FL | FS_NOATIME_FL | FS_NOCOMP_FL | FS_JOURNAL_DATA_FL |
                              FS_NOTAIL_FL | FS_TOPDIR_FL | FS_NOCOW_FL | FS_DAX_FL |
                              FS_PROJINHERIT_FL;

// Flags of fd, or 0 where the file system has none.
static bool get_flags(int fd, int *flags, const char *name) {
  *flags = 0;
  if (ioctl(fd, FS_IOC_GETFLAGS, flags) == 0) return true;
  if (errno == ENOTTY || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
    *flags = 0;
    return true;
  }
  sf_fail(errno, "cannot read the file flags of %s", name);
  return false;
}

// Gives the temporary file the target's flags among those of which (kept_flags, or just the
// ones that must be set while a file is still empty). Every other flag stays as the file system
// set it.
static bool carry_flags(const sf_replace *rp, int t, int which) {
  int want = 0, now = 0;
  if (!get_flags(rp->fd, &want, rp->name) || !get_flags(t, &now, rp->temp_name)) return false;
  int to = (now & ~which) | (want & which);
  if (to == now) return true;
  if (ioctl(t, FS_IOC_SETFLAGS, &to) != 0) {
    sf_fail(errno, "cannot give %s the file flags of %s", rp->temp_name, rp->name);
    return false;
  }
  return true;
}

// A file system without these attributes answers one of these.
static bool none_here(int err) {
  return err == ENOTTY || err == EOPNOTSUPP || err == EINVAL || err == ENOSYS;
}

// Whether the directory gives every file made in it its own project (a directory tree's quota
// on xfs or ext4). It then takes a rename only from a file of that project, which the new file
// has from its making. A directory that cannot be read counts as one that does, so the rename
// is never refused for it.
static bool dir_hands_down_project(const sf_replace *rp) {
  int dir = openat(rp->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return true;
  struct fsxattr fa;
  bool hands = ioctl(dir, FS_IOC_FSGETXATTR, &fa) == 0 && (fa.fsx_xflags & FS_XFLAG_PROJINHERIT);
  close(dir);
  return hands;
}

// Gives the still empty temporary file the target's project, so that it stays within its
// project's quota, and its extent-size hint, which a file system takes only before the file
// has blocks. None where the file system has no such attributes.
static bool carry_project(const sf_replace *rp, int t) {
  struct fsxattr want, have;
  if (ioctl(rp->fd, FS_IOC_FSGETXATTR, &want) != 0) {
    if (none_here(errno)) return true;
    sf_fail(errno, "cannot read the file flags of %s", rp->name);
    return false;
  }
  if (ioctl(t, FS_IOC_FSGETXATTR, &have) != 0) {
    if (none_here(errno)) return true;
    sf_fail(errno, "cannot read the file flags of %s", rp->temp_name);
    return false;
  }
  struct fsxattr to = have;
  const __u32 extsize = FS_XFLAG_EXTSIZE;
  to.fsx_xflags = (have.fsx_xflags & ~extsize) | (want.fsx_xflags & extsize);
  to.fsx_extsize = want.fsx_xflags & extsize ? want.fsx_extsize : 0;
  if (want.fsx_projid != have.fsx_projid && !dir_hands_down_project(rp))
    to.fsx_projid = want.fsx_projid;
  if (to.fsx_xflags == have.fsx_xflags && to.fsx_extsize == have.fsx_extsize &&
      to.fsx_projid == have.fsx_projid)
    return true;
  if (ioctl(t, FS_IOC_FSSETXATTR, &to) != 0) {
    sf_fail(errno, "cannot give %s the project and extent size of %s", rp->temp_name, rp->name);
    return false;
  }
  return true;
}

// An access list as its extended attribute holds it: a 4-byte version, then entries of 8 bytes,
// a tag (16 bits), permissions (16 bits) and an id (32 bits), all little-endian.
static const char acl_access[] = "system.posix_acl_access";
enum { acl_head = 4, acl_entry = 8, acl_group_obj = 0x04, acl_mask = 0x10, acl_other = 0x20 };

static unsigned get16(const unsigned char *p) { return p[0] | static_cast<unsigned>(p[1]) << 8; }

// The access list of a new file whose group is not the target's: its group entry keeps only
// the permissions of the other entry, so that the new group gets no more than every other user
// had. The mask stays: it limits the named users and groups, who keep what they had. True
// when the list has a mask (the mode's group bits are then that mask, and stay as well).
static bool limit_acl_group(unsigned char *v, ssize_t n) {
  if (n < acl_head || (n - acl_head) % acl_entry != 0) return false;  // the kernel refuses it
  unsigned other = 0;
  bool has_mask = false;
  for (ssize_t k = acl_head; k < n; k += acl_entry) {
    if (get16(v + k) == acl_other) other = get16(v + k + 2);
    if (get16(v + k) == acl_mask) has_mask = true;
  }
  for (ssize_t k = acl_head; k < n; k += acl_entry) {
    if (get16(v + k) != acl_group_obj) continue;
    unsigned perm = get16(v + k + 2) & other;
    v[k + 2] = static_cast<unsigned char>(perm);
    v[k + 3] = static_cast<unsigned char>(perm >> 8);
  }
  return has_mask;
}

// The names of fd's extended attributes as one block of zero-terminated names (*len bytes, a
// block to free), none where the file system has none.
static char *list_xattrs(int fd, ssize_t *len, const char *name) {
  for (;;) {
    ssize_t n = flistxattr(fd, nullptr, 0);
    if (n < 0 && (errno == ENOTSUP || errno == ENOSYS)) n = 0;
    char *names = n >= 0 ? static_cast<char *>(malloc(static_cast<size_t>(n) + 1)) : nullptr;
    if (n > 0 && names) n = flistxattr(fd, names, static_cast<size_t>(n));
    if (names && n >= 0) {
      *len = n;
      return names;
    }
    int err = n < 0 ? errno : ENOMEM;
    free(names);
    if (err == ERANGE) continue;  // an attribute came meanwhile: measure again
    sf_fail(err, "cannot read the attributes of %s", name);
    return nullptr;
  }
}

static bool has_name(const char *names, ssize_t len, const char *name) {
  for (const char *p = names; p < names + len; p += strlen(p) + 1)
    if (strcmp(p, name) == 0) return true;
  return false;
}

// Gives the temporary file exactly the target's extended attributes, access control lists
// included: what the target has is copied, and what the new file got by itself (an access list
// inherited from the directory's default) goes. Needs the owner already set, since changing
// the owner drops some attributes. other_group: the new file's group is not the target's, and
// the access list's group entry is limited (limit_acl_group); *masked then says whether the
// list has a mask.
static bool carry_xattrs(const sf_replace *rp, int t, bool other_group, bool *masked) {
  *masked = false;
  ssize_t want_len = 0, have_len = 0;
  char *want = list_xattrs(rp->fd, &want_len, rp->name);
  char *have = want ? list_xattrs(t, &have_len, rp->temp_name) : nullptr;
  bool ok = want && have;
  for (const char *p = have; ok && p < have + have_len; p += strlen(p) + 1) {
    if (!has_name(want, want_len, p) && fremovexattr(t, p) != 0 && errno != ENODATA) {
      sf_fail(errno, "cannot remove the attribute %s from %s", p, rp->temp_name);
      ok = false;
    }
  }
  unsigned char *value = ok ? static_cast<unsigned char *>(malloc(XATTR_SIZE_MAX)) : nullptr;
  if (ok && !value) {
    sf_printf("Not enough memory\n");
    ok = false;
  }
  for (const char *p = want; ok && p < want + want_len; p += strlen(p) + 1) {
    ssize_t n = fgetxattr(rp->fd, p, value, XATTR_SIZE_MAX);
    if (n < 0 && errno == ENODATA) continue;  // gone meanwhile
    if (n < 0) {
      sf_fail(errno, "cannot read the attribute %s of %s", p, rp->name);
      ok = false;
      break;
    }
    if (other_group && strcmp(p, acl_access) == 0) *masked = limit_acl_group(value, n);
    if (fsetxattr(t, p, value, static_cast<size_t>(n), 0) != 0) {
      sf_fail(errno, "cannot give %s the attribute %s of %s", rp->temp_name, p, rp->name);
      ok = false;
    }
  }
  free(value);
  free(have);
  free(want);
  return ok;
}

// Whether this process has the capability cap in its effective set.
static bool has_capability(int cap) {
  struct __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  struct __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &head, data) != 0) return false;
  return (data[cap / 32].effective & (1u << (cap % 32))) != 0;
}

// Why the new file could not take the target's name, or nullptr: found before a byte is
// copied, so that nothing is copied in vain. A directory that only takes new names
// (append-only) or none (immutable) would accept the temporary file and then refuse both the
// rename and its removal; one this user may not write takes no temporary file; in a sticky
// directory only the owner of the file or of the directory may rename over another's file; a
// file mounted on a name of its own (a bind mount) cannot be renamed over at all; a file
// capability can be given to the new file only by a process that may set one.
static const char *rename_refused(const sf_replace *rp) {
  struct statx sx;
  const char *here = rp->dir_fd == AT_FDCWD ? "." : "";
  if (statx(rp->dir_fd, here, AT_EMPTY_PATH, STATX_MODE | STATX_UID, &sx) == 0) {
    uint64_t bad = (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE) & sx.stx_attributes_mask;
    if ((sx.stx_attributes & bad & STATX_ATTR_IMMUTABLE) != 0) return "its directory is immutable";
    if ((sx.stx_attributes & bad) != 0) return "its directory is append-only";
    uid_t me = geteuid();
    if ((sx.stx_mode & S_ISVTX) != 0 && rp->st.st_uid != me && sx.stx_uid != me &&
        !has_capability(CAP_FOWNER))
      return "its directory is sticky and the file belongs to another user";
  }
  if (faccessat(rp->dir_fd, ".", W_OK | X_OK, AT_EACCESS) != 0 && errno != ENOSYS)
    return "its directory may not be written by this user";
  if (statx(rp->fd, "", AT_EMPTY_PATH, 0, &sx) == 0 &&
      (sx.stx_attributes_mask & sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return "it is mounted on a name of its own";
  if (fgetxattr(rp->fd, "security.capability", nullptr, 0) >= 0 && !has_capability(CAP_SETFCAP))
    return "its file capability can be given to a new file only by root";
  return nullptr;
}

bool sf_dir_takes_rename(const sf_replace *rp) {
  const char *why = rename_refused(rp);
  if (!why) return true;
  sf_printf("cannot replace %s: %s\n", rp->name, why);
  return false;
}

// Puts a watch on the target before it is copied: every write, truncation, change of
// attributes, removal or move by any program on this machine is then told, also one the file's
// timestamps cannot show (a file system that keeps whole seconds). A close is no change: a
// program that opened the file for writing and closed it without a write (a run that gave up
// waiting for the lock, `: >> file`) leaves the target as it was. Writes through a shared
// mapping make no event; where a lease is held, such a mapping keeps it from being granted or
// breaks it. Where no watch can be had (the system's limit on watches reached), the
// replacement relies on the target's size and modification time alone.
void sf_watch(sf_replace *rp) {
  rp->watch_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (rp->watch_fd < 0) return;
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", rp->fd);
  const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(rp->watch_fd, self, mask) < 0) {
    close(rp->watch_fd);
    rp->watch_fd = -1;
  }
}

// Whether the watch has seen anything happen to the target; a queue that overflowed, a watch
// the system dropped and a watch that cannot be read count as a change.
static bool target_touched(const sf_replace *rp) {
  if (rp->watch_fd < 0) return false;
  alignas(struct inotify_event) char events[4096];
  ssize_t n;
  do {
    n = read(rp->watch_fd, events, sizeof events);
  } while (n < 0 && errno == EINTR);
  return n > 0 || (n < 0 && errno != EAGAIN);
}

// Whether another program has changed the target, or begun to open it for writing where this
// run holds a lease on it.
bool sf_target_changed(const sf_replace *rp) {
  return (rp->leased && sf_lease_broken(rp->fd)) || target_touched(rp);
}

void sf_unwatch(sf_replace *rp) {
  if (rp->watch_fd >= 0) close(rp->watch_fd);
  rp->watch_fd = -1;
}

// The target's name in its directory still leads to the target: no other file, no file at all
// ("was replaced by another program meanwhile"). A lookup that fails otherwise is a failed
// call, said with its reason.
bool sf_still_in_place(const sf_replace *rp) {
  struct stat now;
  if (fstatat(rp->dir_fd, rp->base_name, &now, AT_SYMLINK_NOFOLLOW) == 0) {
    if (sf_same_file(&now, &rp->st)) return true;
  } else if (errno != ENOENT) {
    sf_fail(errno, "cannot look up %s", rp->name);
    return false;
  }
  sf_printf("%s was replaced by another program meanwhile\n", rp->name);
  return false;
}

// The temporary file holds the new contents: give it the target's owner, attributes,
// permission bits and flags, flush it to disk, and rename it over the target in one step once
// the target is seen to be as it was when the copy began. Signals are held from the rename on, so
// the result line is printed for an edit that has been made. t is closed either way.
bool sf_replace_target(sf_replace *rp, int t) {
  // A user editing another's file may not give the result its owner: it is then the user's
  // own, as with any editor that saves through a new file. The group stays wherever the user
  // belongs to it, so that the file's group loses no access. Where it cannot (the user writes
  // through an access list entry, or is not in the file's group), the new file has another
  // group, which gets no more than the file's other users had: the group bits, or the access
  // list's group entry, are cut down to the other bits, so no one gains access. A file that
  // cannot keep both owner and group drops its set-user-ID and set-group-ID bits, which would
  // otherwise lend the user's rights, or a group's, to whoever runs it.
  bool owner_kept = fchown(t, rp->st.st_uid, rp->st.st_gid) == 0;
  bool group_kept = owner_kept || fchown(t, static_cast<uid_t>(-1), rp->st.st_gid) == 0;
  mode_t mode = rp->st.st_mode & 07777;
  if (!owner_kept || !group_kept) mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  bool masked = false;  // the group's rights are in the access list's group entry
  bool ok = carry_xattrs(rp, t, !group_kept, &masked);
  if (!group_kept && !masked) mode &= ~(070 & ~((mode & 07) << 3));
  // After the access list, whose mask this sets again to the target's group bits.
  if (ok && fchmod(t, mode) != 0) {
    sf_fail(errno, "cannot set the mode of %s", rp->temp_name);
    ok = false;
  }
  ok = ok && carry_flags(rp, t, kept_flags);
  if (ok && fsync(t) != 0) {
    sf_fail(errno, "cannot flush %s", rp->temp_name);
    ok = false;
  }
  if (!sf_close(t) && ok) {
    sf_fail(errno, "cannot write %s", rp->temp_name);
    ok = false;
  }
  if (!ok) return false;
  // Another program that takes no lock may have written to the target meanwhile; its bytes
  // would be lost with the old file. The watch tells of any write since the copy began,
  // whatever the file system's timestamps can show; size and modification time cover the
  // time before it, and a target that no watch could be put on.
  // With a lease held, a program that began to open the target for writing meanwhile is
  // told too: it waits until the lease goes, and would then write into the replaced file.
  struct stat now;
  if (fstat(rp->fd, &now) != 0) {
    sf_fail(errno, "cannot read %s", rp->name);
    return false;
  }
  if (sf_target_changed(rp) || now.st_size != rp->st.st_size ||
      now.st_mtim.tv_sec != rp->st.st_mtim.tv_sec ||
      now.st_mtim.tv_nsec != rp->st.st_mtim.tv_nsec) {
    sf_printf("%s was changed by another program meanwhile\n", rp->name);
    return false;
  }
  if (!sf_still_in_place(rp)) return false;
  sf_hold_signals();
  if (renameat(rp->dir_fd, rp->temp_name, rp->dir_fd, rp->base_name) != 0) {
    sf_fail(errno, "cannot rename %s to %s", rp->temp_name, rp->name);
    return false;
  }
  sf_temp_made(false);
  // The new contents are on disk; the rename reaches it with the directory. A directory the
  // user may write but not read cannot be opened to be flushed: the whole file system then is.
  int dir = openat(rp->dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  bool flushed = dir >= 0 ? fsync(dir) == 0 : errno == EACCES && syncfs(rp->fd) == 0;
  int err = errno;
  if (dir >= 0) close(dir);
  if (!flushed) {
    sf_fail(err, "cannot flush the directory of %s, the new contents may not survive a crash",
         rp->name);
    return false;
  }
  return true;
}


// A file system takes the no-copy-on-write flag only on an empty file.
// The extent-size hint too, and with it the project.
bool sf_carry_early_flags(const sf_replace *rp, int t) {
  return carry_flags(rp, t, FS_NOCOW_FL) && carry_project(rp, t);
}

// The name of a file the run created reaches the disk with its directory: the directory of the
// file the name finally leads to, as a symbolic link to nothing creates its target. A directory
// that cannot be opened (not readable, no descriptor left) has its whole file system flushed.
static bool flush_dir_of(int fd, const char *name) {
  int at = AT_FDCWD;
  char *base = nullptr;
  if (!sf_find_file(name, &at, &base)) {
    free(base);
    return syncfs(fd) == 0;
  }
  free(base);
  int dir = openat(at, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  sf_close_dir(at);
  bool flushed = dir >= 0 ? fsync(dir) == 0 : syncfs(fd) == 0;
  int err = errno;
  if (dir >= 0) close(dir);
  errno = err;
  return flushed;
}

bool sf_flush_copy(int fd, const char *name, bool made) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    sf_fail(errno, "cannot flush %s, the copy was made but may not be on disk", name);
    return false;
  }
  if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode)) return true;
  if (sf_datasync(fd) && (!made || flush_dir_of(fd, name))) return true;
  sf_fail(errno, "cannot flush %s, the copy was made but may not be on disk", name);
  return false;
}
