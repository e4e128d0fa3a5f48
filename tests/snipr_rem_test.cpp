// SPDX-License-Identifier: MIT
// snipr's rem as a replacement of the file: what the new file keeps of the old one (access
// lists, extended attributes, inode flags, holes), when it must refuse (another writer, a
// directory that takes no rename, an attribute it cannot set), and the kernel's protections for
// links on every file snipr opens.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "run_program.h"

namespace {

const char *const kSnipr = SNIPR_BIN;
const uid_t kNobody = 65534;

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

}  // namespace
