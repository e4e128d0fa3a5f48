// SPDX-License-Identifier: MIT
// snipr's rem as a replacement of the file: the range taken out, what the new file keeps of the
// old one (owner, group, permission bits, access lists, extended attributes, inode flags,
// holes, other hard links, a symlink's target), when it must refuse (another writer, a write
// the timestamps cannot show, a directory that takes no rename, an attribute it cannot set),
// the temporary file's name, and the kernel's protections for links on every file snipr opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

const char *const kSnipr = SNIPR_BIN;
const uid_t kNobody = 65534;

// ---- rem ----------------------------------------------------------------------------------------

TEST(SniprRem, TakesTheRangeOut) {
  std::vector<EditCase> cases = {
      {"the worked example", "ABCDEFGHIJ", {"rem", "2", "3"},
       lines({"Remove part pos 2 size 3", "Ok"}), "ABFGHIJ"},
      {"everything", "ABCDEFGHIJ", {"rem", "0", "10"}, lines({"Remove part pos 0 size 10", "Ok"}),
       ""},
      {"more than everything", "ABCDEFGHIJ", {"rem", "0", "11"},
       lines({"Remove part pos 0 size 11", "Ok"}), ""},
      {"range past the end cuts at pos", "ABCDEFGHIJ", {"rem", "4", "100"},
       lines({"Remove part pos 4 size 100", "Ok"}), "ABCD"},
      {"range end past 32 bits cuts at pos", "ABCDEFGHIJ", {"rem", "5", "-1"},
       lines({"Remove part pos 5 size 4294967295", "Ok"}), "ABCDE"},
      {"size 0", "ABCDEFGHIJ", {"rem", "3", "0"}, lines({"Remove part pos 3 size 0", "Ok"}),
       "ABCDEFGHIJ"},
      {"pos at the end", "ABCDEFGHIJ", {"rem", "10", "5"},
       lines({"Remove part pos 10 size 5", "Ok"}), "ABCDEFGHIJ"},
      {"pos past the end", "ABCDEFGHIJ", {"rem", "11", "1"},
       lines({"Remove part pos 11 size 1", "pos 11 is past end of file (size 10)", "Error"}),
       "ABCDEFGHIJ"},
  };
  struct Shape {
    uint32_t filesize, pos, size;
  };
  const std::vector<Shape> shapes = {
      {30000, 10000, 5000}, {25000, 7777, 12345}, {20001, 0, 1},     {20001, 20000, 1},
      {10000, 9999, 1},     {70001, 1, 70000},    {65537, 3, 65533},
  };
  for (const auto &s : shapes) {
    std::string before = pattern_bytes(s.filesize, 5);
    std::string after = before.substr(0, s.pos) + before.substr(std::min(s.filesize, s.pos + s.size));
    cases.push_back({"file " + num(s.filesize) + " pos " + num(s.pos) + " size " + num(s.size),
                     before, {"rem", num(s.pos), num(s.size)},
                     lines({"Remove part pos " + num(s.pos) + " size " + num(s.size), "Ok"}),
                     after});
  }
  check_edits(cases);
}

TEST(SniprRem, KeepsThePermissionBits) {
  for (mode_t mode : {0600u, 0751u, 0604u, 02755u}) {
    SCOPED_TRACE(mode);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    ASSERT_EQ(chmod((d / "t").c_str(), mode), 0);
    EXPECT_EQ(snipr(d.path, {"t", "rem", "0", "1"}).out, lines({"Remove part pos 0 size 1", "Ok"}));
    struct stat st;
    ASSERT_EQ(stat((d / "t").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(read_file(d / "t"), "BCDEFGHIJ");
  }
}

// The new file belongs to the target's owner and group, not to whoever ran rem, where the
// system allows it: as root, a file of another user stays that user's.
TEST(SniprRem, KeepsTheOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  ASSERT_EQ(chown((d / "t").c_str(), 65534, 65534), 0);
  EXPECT_EQ(snipr(d.path, {"t", "rem", "0", "1"}).out, lines({"Remove part pos 0 size 1", "Ok"}));
  struct stat st;
  ASSERT_EQ(stat((d / "t").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(read_file(d / "t"), "BCDEFGHIJ");
}

// rem puts a new file under the target's name: another hard link to the old file keeps the
// old bytes, as with any edit that replaces a file.
TEST(SniprRem, AnotherHardLinkKeepsTheOldBytes) {
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  ASSERT_EQ(link((d / "t").c_str(), (d / "other").c_str()), 0);
  EXPECT_EQ(snipr(d.path, {"t", "rem", "0", "1"}).out, lines({"Remove part pos 0 size 1", "Ok"}));
  EXPECT_EQ(read_file(d / "t"), "BCDEFGHIJ");
  EXPECT_EQ(read_file(d / "other"), "ABCDEFGHIJ");
}

// A link as target: the file it leads to is replaced, the link stays a link, and the temporary
// file lives beside the real file, not in the current directory or beside the link.
TEST(SniprRem, ReplacesWhatASymlinkPointsTo) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "links").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "data").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((d / "cwd").c_str(), 0755), 0);
  write_file(d / "data/real", "ABCDEFGHIJ");
  ASSERT_EQ(symlink("../data/real", (d / "links/hop2").c_str()), 0);
  ASSERT_EQ(symlink("hop2", (d / "links/hop1").c_str()), 0);
  RunResult r = snipr(d / "cwd", {"../links/hop1", "rem", "2", "3"});
  EXPECT_EQ(r.out, lines({"Remove part pos 2 size 3", "Ok"}));
  EXPECT_EQ(read_file(d / "data/real"), "ABFGHIJ");
  char target[64] = {};
  ASSERT_GT(readlink((d / "links/hop1").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "hop2");
  EXPECT_EQ(dir_entries(d / "links"), (std::vector<std::string>{"hop1", "hop2"}));
  EXPECT_EQ(dir_entries(d / "data"), std::vector<std::string>{"real"});
  EXPECT_TRUE(dir_entries(d / "cwd").empty());
}

// No fixed temporary name: a target called temp.tmp is cut correctly, and an unrelated
// temp.tmp in the current directory is left alone.
TEST(SniprRem, NoFixedTemporaryName) {
  {
    TempDir d;
    write_file(d / "temp.tmp", pattern_bytes(25000));
    EXPECT_EQ(snipr(d.path, {"temp.tmp", "rem", "100", "20000"}).out,
              lines({"Remove part pos 100 size 20000", "Ok"}));
    std::string p = pattern_bytes(25000);
    EXPECT_TRUE(same_bytes(read_file(d / "temp.tmp"), p.substr(0, 100) + p.substr(20100)));
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"temp.tmp"});
  }
  {
    TempDir d;
    ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
    write_file(d / "temp.tmp", "keep me");
    write_file(d / "sub/t", "ABCDEFGHIJ");
    EXPECT_EQ(snipr(d.path, {"sub/t", "rem", "0", "5"}).out,
              lines({"Remove part pos 0 size 5", "Ok"}));
    EXPECT_EQ(read_file(d / "sub/t"), "FGHIJ");
    EXPECT_EQ(read_file(d / "temp.tmp"), "keep me");
    EXPECT_EQ(dir_entries(d.path), (std::vector<std::string>{"sub", "temp.tmp"}));
  }
}

// Every extended attribute of a file, access lists included, by name.
std::map<std::string, std::string> xattrs(const std::string &path) {
  std::map<std::string, std::string> all;
  char names[65536];
  ssize_t n = llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t k = 0; k < n; k += ssize_t(strlen(names + k)) + 1) {
    std::string value(65536, '\0');
    ssize_t v = lgetxattr(path.c_str(), names + k, &value[0], value.size());
    all[names + k] = v >= 0 ? value.substr(0, size_t(v)) : "?";
  }
  return all;
}

int inode_flags(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY), flags = -1;
  if (fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) flags = -1;
  if (fd >= 0) close(fd);
  return flags;
}

struct stat stat_of(const std::string &path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st;
}

void expect_lines_match(const RunResult &r, const std::vector<std::string> &globs) {
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> got = split_lines(r.out);
  ASSERT_EQ(got.size(), globs.size()) << r.out;
  for (size_t k = 0; k < got.size(); k++)
    EXPECT_EQ(fnmatch(globs[k].c_str(), got[k].c_str(), 0), 0) << got[k] << " is not " << globs[k];
}

// ---- Links: the kernel follows them, with its protections ---------------------------------------

// Sets fs.protected_symlinks for the test and puts the old value back.
struct ProtectedSymlinks {
  std::string old;
  bool set = false;
  ProtectedSymlinks() {
    old = read_file("/proc/sys/fs/protected_symlinks");
    FILE *f = fopen("/proc/sys/fs/protected_symlinks", "w");
    if (f) set = fputs("1", f) >= 0 && fclose(f) == 0;
    set = set && read_file("/proc/sys/fs/protected_symlinks") == "1\n";
  }
  ~ProtectedSymlinks() {
    if (FILE *f = fopen("/proc/sys/fs/protected_symlinks", "w")) {
      fputs(old.c_str(), f);
      fclose(f);
    }
  }
};

// As root, a link that another user made in a sticky world-writable directory leads nowhere,
// exactly as for any other program: neither as target nor as second file.
TEST(SniprLinksHost, ProtectedSymlinksStopEveryCommand) {
  SKIP_UNLESS_HOST_TESTS();
  if (geteuid() != 0) GTEST_SKIP() << "needs root to own the file and give the link away";
  ProtectedSymlinks guard;
  if (!guard.set) GTEST_SKIP() << "fs.protected_symlinks cannot be set here";
  TempDir d;
  ASSERT_EQ(mkdir((d / "pub").c_str(), 01777), 0);
  ASSERT_EQ(chmod((d / "pub").c_str(), 01777), 0);
  const std::string secret = "root only\n";
  write_file(d / "secret", secret);
  ASSERT_EQ(chmod((d / "secret").c_str(), 0600), 0);
  write_file(d / "mine", "ABCDEFGHIJ");
  ASSERT_EQ(symlink((d / "secret").c_str(), (d / "pub/link").c_str()), 0);
  ASSERT_EQ(lchown((d / "pub/link").c_str(), kNobody, kNobody), 0);
  int fd = open((d / "pub/link").c_str(), O_RDONLY);
  if (fd >= 0) close(fd);
  ASSERT_LT(fd, 0) << "the kernel itself follows the link";
  ASSERT_EQ(errno, EACCES);

  const std::string link = d / "pub/link";
  for (std::vector<std::string> cmd : {std::vector<std::string>{"grow", "5"},
                                       {"ins", "0", "3"}, {"rem", "0", "1"}, {"chc", "65"},
                                       {"get", "0", "1", d / "out"}, {"sef", "0", d / "mine"}}) {
    SCOPED_TRACE(cmd[0]);
    cmd.insert(cmd.begin(), link);
    RunResult r = snipr(d.path, cmd);
    EXPECT_EQ(r.out, lines({"File [" + link + "] not found", "Error initing"}));
    EXPECT_EQ(r.status, 1);
  }
  RunResult r = snipr(d.path, {"mine", "sef", "0", link});
  EXPECT_EQ(r.out, lines({"Set data at pos 0 from file[" + link + "]", "Error opening file2",
                          "Error"}));
  r = snipr(d.path, {"mine", "get", "0", "4", link});
  EXPECT_EQ(r.out, lines({"Get part of file1 pos 0 size 4 to file [" + link + "]",
                          "Error creating new file", "Error"}));
  EXPECT_EQ(read_file(d / "secret"), secret);
  EXPECT_EQ(read_file(d / "mine"), "ABCDEFGHIJ");
  EXPECT_EQ(dir_entries(d.path), (std::vector<std::string>{"mine", "pub", "secret"}));
  EXPECT_EQ(dir_entries(d / "pub"), std::vector<std::string>{"link"});
}

// ---- Faults on demand: an interposed C library ---------------------------------------------------

// SHIM_RUN_AT=fsync|readlinkat with SHIM_RUN=command: the command runs once, as another
// process, at the first such call, so another program acts at a known point of the run.
// SHIM_NO_LEASE: no lease on the target can be had, so that a command that opens it for
// writing meanwhile is not kept waiting for the lease that run holds.
// SHIM_DIR_FSYNC_EIO: flushing a directory fails. SHIM_CLOSE_EIO: closing a regular file open for
// writing reports an I/O error (the file is closed all the same), as a network file system may.
class SniprRemShim : public ShimTest {
 protected:
  const char *shim_name() const override { return "rem_faults"; }
};

// The walk that finds the file for the rename must end at the file the kernel opened: a link
// turned to another file in between makes rem refuse, and neither file changes.
TEST_F(SniprRemShim, RefusesWhenTheLinkNowLeadsElsewhere) {
  TempDir d;
  write_file(d / "a", "ABCDEFGHIJ");
  write_file(d / "b", "abcdefghij");
  ASSERT_EQ(symlink("a", (d / "l").c_str()), 0);
  RunResult r = run(d.path, {"l", "rem", "0", "1"},
                    {"SHIM_RUN_AT=readlinkat", "SHIM_RUN=ln -sfn b '" + d / "l" + "'"});
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", "l was replaced by another program meanwhile",
                          "Error"}));
  EXPECT_EQ(read_file(d / "a"), "ABCDEFGHIJ");
  EXPECT_EQ(read_file(d / "b"), "abcdefghij");
  EXPECT_EQ(dir_entries(d.path), (std::vector<std::string>{"a", "b", "l"}));
}

// Another program that takes no lock writes to the target while rem copies, where no lease can
// be had: its bytes are not thrown away with the old file. rem refuses and the target keeps
// what the other wrote.
TEST_F(SniprRemShim, RefusesWhenAnotherProgramChangedTheTarget) {
  struct Row {
    const char *name, *cmd, *after;
  };
  const std::vector<Row> rows = {
      {"appended", "printf K >> t", "ABCDEFGHIJK"},
      {"overwritten in place", "printf Z | dd of=t conv=notrunc status=none", "ZBCDEFGHIJ"},
      {"written with the same bytes", "printf A | dd of=t conv=notrunc status=none", "ABCDEFGHIJ"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    // An old modification time, so that any write shows whatever the clock's granularity.
    struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d / "t").c_str(), old, 0), 0);
    RunResult r = run(d.path, {"t", "rem", "0", "5"},
                      {"SHIM_NO_LEASE=1", "SHIM_RUN_AT=fsync",
                       std::string("SHIM_RUN=cd '") + d.path + "' && " + row.cmd});
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 5", "t was changed by another program meanwhile",
                            "Error"}));
    EXPECT_EQ(read_file(d / "t"), row.after);
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"t"});
  }
}

// The interposer for tests that set inode flags, which a killed test would leave behind.
using SniprRemShimHost = SniprRemShim;

// A directory turned append-only after the copy refuses the rename and the removal: the
// temporary file stays, and rem says so and where.
TEST_F(SniprRemShimHost, SaysWhereATemporaryFileThatCannotGoStays) {
  SKIP_UNLESS_HOST_TESTS();
  if (geteuid() != 0 || !have_tool("chattr")) GTEST_SKIP() << "needs root and chattr";
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  if (!sh("chattr +a '" + d.path + "'")) GTEST_SKIP() << "no append-only directories here";
  sh("chattr -a '" + d.path + "'");
  RunResult r = run(d.path, {"t", "rem", "0", "5"},
                    {"SHIM_RUN_AT=fsync", "SHIM_RUN=chattr +a '" + d.path + "'"});
  std::vector<std::string> left = dir_entries(d.path);
  sh("chattr -a '" + d.path + "'");
  expect_lines_match(r, {"Remove part pos 0 size 5",
                         "cannot rename .t.snipr-?????? to t: Operation not permitted",
                         "the temporary file " + d.path +
                             "/.t.snipr-?????? stays, it cannot be deleted: Operation not permitted",
                         "Error"});
  EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(read_file(d / left[0]), "FGHIJ");  // the temporary file holds the new contents
}

// Flushes and closes that fail are failures: the directory after rem's rename, the target after
// an edit in place.
TEST_F(SniprRemShim, FailedFlushOrCloseIsAnError) {
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  RunResult r = run(d.path, {"t", "rem", "0", "5"}, {"SHIM_DIR_FSYNC_EIO=1"});
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 5",
                          "cannot flush the directory of t, the new contents may not survive a "
                          "crash: Input/output error",
                          "Error"}));
  EXPECT_EQ(read_file(d / "t"), "FGHIJ");
  EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"t"});

  write_file(d / "src", "xy");
  struct Row {
    std::vector<std::string> args;
    std::string echo, why, after;
  };
  const std::vector<Row> rows = {
      {{"grow", "2"}, "Grow 2", "cannot write t: Input/output error", "FGHIJ01"},
      {{"ins", "0", "1"}, "Insert nothing 0 1", "cannot write t: Input/output error", "0FGHIJ01"},
      {{"sef", "1", "src"}, "Set data at pos 1 from file\\[src]", "cannot write t: Input/output error",
       "0xyHIJ01"},
      {{"rem", "0", "1"}, "Remove part pos 0 size 1",
       "cannot write .t.snipr-??????: Input/output error", "0xyHIJ01"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.echo);
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    expect_lines_match(run(d.path, args, {"SHIM_CLOSE_EIO=1"}), {row.echo, row.why, "Error"});
    EXPECT_EQ(read_file(d / "t"), row.after);
    EXPECT_EQ(dir_entries(d.path), (std::vector<std::string>{"src", "t"}));
  }
}

// ---- What the new file keeps --------------------------------------------------------------------

// The new file carries exactly the old one's extended attributes and access list, also where
// the directory's default list would give it another, and its inode flags; the mode, the owning
// group's bits included, stays as it was.
TEST(SniprRem, KeepsAttributesAccessListsAndFlags) {
  if (!have_tool("setfacl")) GTEST_SKIP() << "setfacl is not installed";
  TempDir d;
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  if (!sh("setfacl -d -m u:" + std::to_string(kNobody) + ":rwx,m::rwx '" + d / "dir" + "'"))
    GTEST_SKIP() << "no access lists on this file system";
  struct Row {
    const char *name;
    std::string setup;  // run on the file "f" in dir before the rem
  };
  const std::vector<Row> rows = {
      {"own list, user and trusted attributes, flags",
       "chmod 640 f && setfacl -b f && setfacl -m u:" + std::to_string(kNobody) +
           ":rw f && setfattr -n user.note -v hello f && setfattr -n user.empty f && "
           "(test $(id -u) != 0 || setfattr -n trusted.mark -v 0x0102 f) && "
           "(chattr +A +d f || true)"},
      {"no list where the directory has a default one", "setfacl -b f && chmod 604 f"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    unlink((d / "dir/f").c_str());
    write_file(d / "dir/f", "ABCDEFGHIJ");
    ASSERT_TRUE(sh("cd '" + d / "dir" + "' && " + row.setup)) << row.setup;
    const auto before = xattrs(d / "dir/f");
    const struct stat st = stat_of(d / "dir/f");
    const int flags = inode_flags(d / "dir/f");
    EXPECT_EQ(snipr(d / "dir", {"f", "rem", "0", "1"}).out,
              lines({"Remove part pos 0 size 1", "Ok"}));
    EXPECT_EQ(read_file(d / "dir/f"), "BCDEFGHIJ");
    EXPECT_NE(stat_of(d / "dir/f").st_ino, st.st_ino);
    EXPECT_EQ(xattrs(d / "dir/f"), before);
    EXPECT_EQ(stat_of(d / "dir/f").st_mode, st.st_mode);
    const int kept = FS_NOATIME_FL | FS_NODUMP_FL | FS_SYNC_FL | FS_NOCOW_FL;
    EXPECT_EQ(inode_flags(d / "dir/f") & kept, flags & kept);
    EXPECT_EQ(dir_entries(d / "dir"), std::vector<std::string>{"f"});
  }
}

// An attribute the user may not set (a file capability, for anyone but root) cannot be carried
// over: rem refuses before copying rather than drop it, and the target keeps it.
TEST(SniprRem, RefusesWhenAnAttributeCannotBeCarriedOver) {
  if (geteuid() != 0 || !have_tool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir d;
  std::string why;
  const std::string snipr_copy = copy_for_other_users(kSnipr, d.path, &why);
  if (snipr_copy.empty()) GTEST_SKIP() << "snipr cannot be run as another user: " << why;
  ASSERT_EQ(mkdir((d / "home").c_str(), 0755), 0);
  ASSERT_EQ(chown((d / "home").c_str(), kNobody, kNobody), 0);
  write_file(d / "home/t", "ABCDEFGHIJ");
  ASSERT_EQ(chown((d / "home/t").c_str(), kNobody, kNobody), 0);
  // Version 2 file capabilities: cap_net_bind_service permitted.
  const unsigned char cap[20] = {0, 0, 0, 2, 0, 4, 0, 0};
  if (setxattr((d / "home/t").c_str(), "security.capability", cap, sizeof cap, 0) != 0)
    GTEST_SKIP() << "no file capabilities on this file system";
  const auto before = xattrs(d / "home/t");
  RunOptions opt;
  opt.cwd = d / "home";
  RunResult r = run_program("/usr/bin/setpriv",
                            {"--reuid=" + std::to_string(kNobody), "--regid=" + std::to_string(kNobody),
                             "--clear-groups", snipr_copy, "t", "rem", "0", "1"},
                            opt);
  expect_lines_match(r, {"Remove part pos 0 size 1",
                         "cannot replace t: its file capability can be given to a new file only "
                         "by root",
                         "Error"});
  EXPECT_EQ(read_file(d / "home/t"), "ABCDEFGHIJ");
  EXPECT_EQ(xattrs(d / "home/t"), before);
  EXPECT_EQ(dir_entries(d / "home"), std::vector<std::string>{"t"});
}

// Holes stay holes: only the data of the kept ranges is written, and the bytes are the same.
TEST(SniprRem, KeepsHolesAsHoles) {
  const off_t mib = 1 << 20;
  struct Row {
    const char *name;
    off_t size;                                 // the sparse file's length
    std::vector<std::pair<off_t, size_t>> data;  // where its data lies, and how much
    uint32_t pos, count;                        // the range rem takes out
  };
  const std::vector<Row> rows = {
      {"a range in the head", 32 * mib, {{0, 20000}, {16 * mib, 5000}, {32 * mib - 3, 3}}, 5, 100},
      {"a range inside a hole", 32 * mib, {{0, 10}, {32 * mib - 10, 10}}, 4096 * 5, 4096 * 100},
      {"the file ends in a hole", 32 * mib, {{4 * mib, 12345}}, 4 * mib + 5, 1000},
      {"a range across data, holes either side", 32 * mib, {{8 * mib, 100000}}, 8 * mib - 10,
       50000},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    std::string want(size_t(row.size), '\0');
    int fd = open((d / "t").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, row.size), 0);
    unsigned seed = 1;
    for (const auto &part : row.data) {
      std::string bytes = pattern_bytes(part.second, seed++);
      ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), part.first), ssize_t(bytes.size()));
      want.replace(size_t(part.first), bytes.size(), bytes);
    }
    close(fd);
    if (stat_of(d / "t").st_blocks * 512 > 4 * mib) GTEST_SKIP() << "no holes on this file system";
    want.erase(row.pos, row.count);
    EXPECT_EQ(snipr(d.path, {"t", "rem", std::to_string(row.pos), std::to_string(row.count)}).out,
              lines({"Remove part pos " + std::to_string(row.pos) + " size " +
                         std::to_string(row.count),
                     "Ok"}));
    EXPECT_TRUE(read_file(d / "t") == want) << "the bytes differ";
    EXPECT_EQ(stat_of(d / "t").st_size, off_t(want.size()));
    EXPECT_LT(stat_of(d / "t").st_blocks * 512, 2 * mib);
  }
}

// A directory that would refuse the rename is found out before anything is copied: no
// temporary file is made that could not be removed again.
TEST(SniprRemHost, RefusesInAnAppendOnlyOrImmutableDirectoryBeforeCopying) {
  SKIP_UNLESS_HOST_TESTS();
  if (geteuid() != 0 || !have_tool("chattr")) GTEST_SKIP() << "needs root and chattr";
  struct Row {
    const char *flag, *said;
  };
  const Row rows[] = {{"a", "append-only"}, {"i", "immutable"}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.said);
    TempDir d;
    ASSERT_EQ(mkdir((d / "log").c_str(), 0755), 0);
    write_file(d / "log/t", "ABCDEFGHIJ");
    if (!sh("chattr +" + std::string(row.flag) + " '" + d / "log" + "'"))
      GTEST_SKIP() << "no " << row.said << " directories here";
    RunResult r = snipr(d.path, {"log/t", "rem", "0", "5"});
    std::vector<std::string> left = dir_entries(d / "log");
    sh("chattr -" + std::string(row.flag) + " '" + d / "log" + "'");
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 5",
                            "cannot replace log/t: its directory is " + std::string(row.said),
                            "Error"}));
    EXPECT_EQ(left, std::vector<std::string>{"t"});
    EXPECT_EQ(read_file(d / "log/t"), "ABCDEFGHIJ");
  }
}

// SHIM_RUN_AT=fsync with SHIM_RUN=command: the command runs once, as another process, at the
// first fsync (rem's flush of its temporary file, after the copy and before the rename).
// SHIM_FLOCK_ENOLCK: every flock fails as on a network mount without a lock service.
// SHIM_NO_LEASE: no lease on the target can be had (the watch alone sees the write).
class SniprReplaceShim : public ShimTest {
 protected:
  const char *shim_name() const override { return "replace_faults"; }
};

// The same interposer for the tests that mount a file system of their own.
class SniprReplaceShimHost : public SniprReplaceShim {};

// Sleeps until the wall clock has just begun a new second, so that what follows within a few
// hundredths of a second shares one whole-second timestamp.
void wait_for_a_new_second() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  sleep_seconds(1.0 - double(ts.tv_nsec) / 1e9 + 0.01);
}

// On a file system that keeps whole seconds (ext2 with 128-byte inodes), another program's
// write of the same size in the same second as the target's last change leaves its size and
// modification time as they were; no lease tells of it either. rem still sees it, refuses, and the target keeps the write.
TEST_F(SniprReplaceShimHost, RemSeesAWriteThatTheTimestampsCannotShow) {
  SKIP_UNLESS_HOST_TESTS();
  TempDir conf;
  // mke2fs reads its defaults from the file that MKE2FS_CONFIG names.
  write_file(conf / "mke2fs.conf", "[defaults]\n\tinode_size = 128\n\tblocksize = 4096\n");
  const char *old = getenv("MKE2FS_CONFIG");
  const std::string kept = old ? old : "";
  setenv("MKE2FS_CONFIG", (conf / "mke2fs.conf").c_str(), 1);
  LoopFs fs;
  const std::string why = fs.mount("ext2", 16 << 20);
  if (old) {
    setenv("MKE2FS_CONFIG", kept.c_str(), 1);
  } else {
    unsetenv("MKE2FS_CONFIG");
  }
  if (!why.empty()) GTEST_SKIP() << why;
  wait_for_a_new_second();
  write_file(fs / "t", "ABCDEFGHIJ");
  RunResult r = run(fs.dir, {"t", "rem", "0", "5"},
                    {"SHIM_NO_LEASE=1", "SHIM_RUN_AT=fsync",
                     "SHIM_RUN=printf Z | dd of='" + fs / "t" + "' conv=notrunc status=none"});
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 5", "t was changed by another program meanwhile",
                          "Error"}));
  EXPECT_EQ(read_file(fs / "t"), "ZBCDEFGHIJ");
  EXPECT_EQ(dir_entries(fs.dir), (std::vector<std::string>{"lost+found", "t"}));
}

// A name whose first 241 bytes end inside a three-byte UTF-8 sequence: the temporary file's
// name stays within 255 bytes and holds whole characters of it.
TEST_F(SniprReplaceShim, TemporaryNameOfALongNameStaysWithinTheLimitInWholeCharacters) {
  TempDir d;
  std::string name;
  for (int k = 0; k < 85; k++) name += "\xE2\x82\xAC";  // 85 euro signs, 255 bytes
  write_file(d / name, "ABCDEFGHIJ");
  const std::string listing = shim_dir_ / "listing";
  RunResult r = run(d.path, {name, "rem", "0", "1"},
                    {"SHIM_RUN_AT=fsync", "SHIM_RUN=ls -a > '" + listing + "'"});
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", "Ok"}));
  EXPECT_EQ(read_file(d / name), "BCDEFGHIJ");
  std::string temp;
  for (const std::string &e : split_lines(read_file(listing)))
    if (e.size() > 14 && e[0] == '.' && e.compare(e.size() - 13, 7, ".snipr-") == 0) temp = e;
  ASSERT_FALSE(temp.empty()) << "no temporary file was seen";
  EXPECT_LE(temp.size(), 255u);
  const std::string kept = temp.substr(1, temp.size() - 14);
  EXPECT_EQ(name.compare(0, kept.size(), kept), 0) << "not the start of the target's name";
  EXPECT_EQ(kept.size() % 3, 0u) << "cut inside a character: " << kept.size() << " bytes kept";
}

// A lock that cannot be had at all (ENOLCK) is said in one line, after the command's own line
// where it has one; the command goes on without it.
TEST_F(SniprReplaceShim, ALockThatCannotBeHadIsSaidAndTheCommandGoesOn) {
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> out;
    std::string after, out_file;
  };
  const std::string nolock = " cannot be locked, so it is worked on without a lock: "
                             "No locks available";
  const std::vector<Row> rows = {
      {{"grow", "2"}, {"Grow 2", "File [t]" + nolock, "Ok"}, "ABCDEFGHIJ01", ""},
      {{"rem", "0", "2"}, {"Remove part pos 0 size 2", "File [t]" + nolock, "Ok"}, "CDEFGHIJ", ""},
      {{"chc", "65"}, {"File [t]" + nolock, "Found 1 occurences of char 0x41", "Ok"}, "ABCDEFGHIJ",
       ""},
      {{"get", "1", "3", "out"},
       {"Get part of file1 pos 1 size 3 to file [out]", "File [t]" + nolock, "File [out]" + nolock,
        "Ok"},
       "ABCDEFGHIJ", "BCD"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.args[0]);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    EXPECT_EQ(run(d.path, args, {"SHIM_FLOCK_ENOLCK=1"}).out, lines(row.out));
    EXPECT_EQ(read_file(d / "t"), row.after);
    if (!row.out_file.empty()) {
      EXPECT_EQ(read_file(d / "out"), row.out_file);
    }
  }
}

// Runs snipr as uid nobody with the given supplementary groups, from a copy of it that any user
// may run (the build tree may lie under a directory only its owner can enter).
RunResult snipr_as_nobody(const std::string &bin_dir, const std::string &cwd,
                          const std::string &groups, const std::vector<std::string> &args) {
  const std::string bin = bin_dir + "/snipr";
  if (!file_exists(bin)) {
    write_file(bin, read_file(SNIPR_BIN));
    chmod(bin.c_str(), 0755);
    chmod(bin_dir.c_str(), 0755);
  }
  std::vector<std::string> a = {"--reuid=" + std::to_string(kNobody),
                                "--regid=" + std::to_string(kNobody)};
  a.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  a.push_back(bin);
  a.insert(a.end(), args.begin(), args.end());
  RunOptions opt;
  opt.cwd = cwd;
  return run_program("/usr/bin/setpriv", a, opt);
}

// rem by a user who does not own the file: the result is the user's, but keeps the file's group
// where the user belongs to it, and loses its set-user-ID and set-group-ID bits.
TEST(SniprRem, NonOwnerKeepsTheGroupWhereAllowedAndDropsSetIdBits) {
  if (geteuid() != 0 || !have_tool("setpriv")) GTEST_SKIP() << "needs root and setpriv";
  const uid_t owner = 4321;
  const gid_t group = 4322;
  struct Row {
    const char *name, *groups;
    mode_t mode;
    gid_t gid_after;
    mode_t mode_after;
  };
  const Row rows[] = {
      {"a member of the file's group", "4322", 06770, group, 0770},
      {"not a member", "", 06666, kNobody, 0666},
  };
  TempDir bin;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
    write_file(d / "t", "ABCDEFGHIJ");
    ASSERT_EQ(chown((d / "t").c_str(), owner, group), 0);
    ASSERT_EQ(chmod((d / "t").c_str(), row.mode), 0);
    RunResult r = snipr_as_nobody(bin.path, d.path, row.groups, {"t", "rem", "0", "1"});
    if (r.exited && r.status == 127) GTEST_SKIP() << "uid nobody cannot run snipr from " << bin.path;
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", "Ok"})) << r.err;
    EXPECT_EQ(read_file(d / "t"), "BCDEFGHIJ");
    const struct stat st = stat_of(d / "t");
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_gid, row.gid_after);
    EXPECT_EQ(st.st_mode & 07777, row.mode_after);
  }
}

// A sparse file of many small holes on xfs, whose every write that extends a file reserves
// room past its end: the copy of what stays fits in the space its data needs, and its holes
// stay holes.
TEST(SniprRemHost, ManyHolesOnXfsNeedOnlyTheSpaceOfTheData) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("xfs", 300 << 20);  // the smallest xfs that mkfs makes
  if (!why.empty()) GTEST_SKIP() << why;
  // 4 KiB of data every 32 KiB over 400 MiB: 50 MiB of data on about 240 MiB free.
  const off_t step = 32768, piece = 4096, count = 12800;
  const std::string data = pattern_bytes(size_t(piece), 7);
  int fd = open((fs / "t").c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, step * count), 0);
  for (off_t k = 0; k < count; k++)
    ASSERT_EQ(pwrite(fd, data.data(), data.size(), k * step), ssize_t(piece));
  close(fd);
  EXPECT_EQ(snipr(fs.dir, {"t", "rem", "0", std::to_string(piece)}).out,
            lines({"Remove part pos 0 size 4096", "Ok"}));
  const struct stat st = stat_of(fs / "t");
  EXPECT_EQ(st.st_size, step * count - piece);
  EXPECT_LT(st.st_blocks * 512, 2 * piece * count);
  fd = open((fs / "t").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string got(size_t(piece), '\0');
  int wrong = 0;
  for (off_t k = 1; k < count; k++)
    if (pread(fd, &got[0], got.size(), k * step - piece) != ssize_t(piece) || got != data) wrong++;
  close(fd);
  EXPECT_EQ(wrong, 0) << "pieces of data not where they belong";
  EXPECT_EQ(dir_entries(fs.dir), std::vector<std::string>{"t"});
}

// Clears the immutable and append-only flags of a file whatever the test did.
struct FlagsCleared {
  std::string path;
  ~FlagsCleared() { sh("chattr -i -a '" + path + "'"); }
};

// An immutable or append-only target is named as such by the edits; get and chc, which only
// read it, work.
TEST(SniprOpenHost, ImmutableOrAppendOnlyTargetIsSaidAndStillRead) {
  SKIP_UNLESS_HOST_TESTS();
  if (geteuid() != 0 || !have_tool("chattr")) GTEST_SKIP() << "needs root and chattr";
  for (const char *flag : {"i", "a"}) {
    SCOPED_TRACE(flag);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    FlagsCleared guard{d / "t"};
    if (!sh("chattr +" + std::string(flag) + " '" + d / "t" + "'"))
      GTEST_SKIP() << "chattr +" << flag << " is refused on " << d.path;
    for (std::vector<std::string> edit : {std::vector<std::string>{"grow", "1"},
                                          {"ins", "0", "1"}, {"rem", "0", "1"}, {"sef", "0", "t"}}) {
      SCOPED_TRACE(edit[0]);
      edit.insert(edit.begin(), "t");
      RunResult r = snipr(d.path, edit);
      EXPECT_EQ(r.out, lines({"File [t] is immutable or append-only, so it cannot be changed",
                              "Error initing"}));
      EXPECT_EQ(r.status, 1);
    }
    EXPECT_EQ(snipr(d.path, {"t", "chc", "65"}).out,
              lines({"Found 1 occurences of char 0x41", "Ok"}));
    EXPECT_EQ(snipr(d.path, {"t", "get", "2", "3", "out"}).out,
              lines({"Get part of file1 pos 2 size 3 to file [out]", "Ok"}));
    EXPECT_EQ(read_file(d / "out"), "CDE");
    EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  }
}

}  // namespace
