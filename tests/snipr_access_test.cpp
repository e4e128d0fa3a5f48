// SPDX-License-Identifier: MIT
// Who may reach the files snipr writes: a replaced file whose group cannot be kept gives the
// new group no more than other users had, and keeps its project and extent-size hint; get never
// takes snipr's own output for FILE2; sef copies the file that is under FILE2's name once it
// holds its lock.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

const char *const kSnipr = SNIPR_BIN;
const uid_t kCaller = 65534;   // runs snipr
const gid_t kCallerGroup = 4400;

bool have_tool(const char *name) {
  return system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string q(const std::string &s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

struct stat stat_of(const std::string &path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st;
}

// Whether a process of uid and gid (no other groups) may open path with flags.
bool may_open(const std::string &path, uid_t uid, gid_t gid, int flags) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(2);
    int fd = open(path.c_str(), flags);
    _exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 3);
  }
  int st = wait_for(pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) <= 1) << "the look as uid " << uid << " failed";
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

// ---- A group that cannot be kept --------------------------------------------------------------

// rem by a user who cannot give the new file the old one's group (it writes through an access
// list entry, or owns the file without being in its group): the new file has the user's group,
// whose members get no more than the file's other users had, in the mode and in the access
// list's group entry. Named entries of the list keep what they had.
TEST(SniprAccess, AGroupThatCannotBeKeptGetsNoMoreThanOtherUsers) {
  if (geteuid() != 0 || !have_tool("setpriv") || !have_tool("setfacl"))
    GTEST_SKIP() << "needs root, setpriv and setfacl";
  const uid_t member = 4401;   // in the caller's group only
  const uid_t named = 4500;    // has an entry of its own in the access list
  struct Row {
    const char *name;
    uid_t owner;
    mode_t mode;
    std::string acl;        // setfacl -m entries, or ""
    mode_t mode_after;
    bool member_reads, member_writes;
  };
  const Row rows[] = {
      {"writes through an access list entry", 4321, 0660,
       "u:" + std::to_string(kCaller) + ":rw,u:" + std::to_string(named) + ":r", 0660, false,
       false},
      {"owns the file, not in its group", kCaller, 0664, "", 0644, true, false},
      {"owns it, not in its group, set-ID bits", kCaller, 06771, "", 0711, false, false},
  };
  TempDir bin;
  std::string why;
  const std::string snipr_copy = copy_for_other_users(kSnipr, bin.path, &why);
  if (snipr_copy.empty()) GTEST_SKIP() << "snipr cannot be run as another user: " << why;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    ASSERT_EQ(chmod(d.path.c_str(), 0777), 0);
    write_file(d / "t", "ABCDEFGHIJ");
    ASSERT_EQ(chown((d / "t").c_str(), row.owner, 4322), 0);
    ASSERT_EQ(chmod((d / "t").c_str(), row.mode), 0);
    if (!row.acl.empty() && !sh("setfacl -m " + row.acl + " " + q(d / "t")))
      GTEST_SKIP() << "no access lists on this file system";
    RunOptions opt;
    opt.cwd = d.path;
    RunResult r = run_program("/usr/bin/setpriv",
                              {"--reuid=" + std::to_string(kCaller),
                               "--regid=" + std::to_string(kCallerGroup), "--clear-groups",
                               snipr_copy, "t", "rem", "0", "1"},
                              opt);
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", "Ok"})) << r.err;
    EXPECT_EQ(read_file(d / "t"), "BCDEFGHIJ");
    const struct stat st = stat_of(d / "t");
    EXPECT_EQ(st.st_uid, kCaller);
    EXPECT_EQ(st.st_gid, kCallerGroup);
    EXPECT_EQ(st.st_mode & 07777, row.mode_after);
    EXPECT_EQ(may_open(d / "t", member, kCallerGroup, O_RDONLY), row.member_reads);
    EXPECT_EQ(may_open(d / "t", member, kCallerGroup, O_WRONLY), row.member_writes);
    if (!row.acl.empty()) {
      EXPECT_TRUE(may_open(d / "t", named, 4501, O_RDONLY));
      EXPECT_FALSE(may_open(d / "t", named, 4501, O_WRONLY));
    }
  }
}

// ---- The project and the extent-size hint ----------------------------------------------------

bool get_fsxattr(const std::string &path, struct fsxattr *fa) {
  int fd = open(path.c_str(), O_RDONLY);
  bool ok = fd >= 0 && ioctl(fd, FS_IOC_FSGETXATTR, fa) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

bool set_fsxattr(const std::string &path, const struct fsxattr &fa) {
  int fd = open(path.c_str(), O_RDONLY);
  bool ok = fd >= 0 && ioctl(fd, FS_IOC_FSSETXATTR, &fa) == 0;
  if (fd >= 0) close(fd);
  return ok;
}

// On xfs (with project quotas where the kernel has them), a file given a project (and an
// extent-size hint while it was empty) keeps both through rem: it stays within its project's
// quota. A directory that hands its own project to every file in it gives the new file that
// one, the only one its rename takes.
TEST(SniprAccessHost, AReplacedFileKeepsItsProjectAndExtentSizeOnXfs) {
  SKIP_UNLESS_HOST_TESTS();
  // Project IDs are kept by xfs with quotas off too (a kernel without quota support).
  LoopFs with_quota, without;
  LoopFs *fs = &with_quota;
  if (!with_quota.mount("xfs", 300u << 20, "prjquota").empty()) {
    const std::string why = without.mount("xfs", 300u << 20);
    if (!why.empty()) GTEST_SKIP() << why;
    fs = &without;
  }
  struct Row {
    const char *name, *dir;
    uint32_t dir_project;  // handed down by the directory, 0: none
    uint32_t after;        // the new file's project
  };
  const Row rows[] = {{"a directory of no project", "plain", 0, 7},
                      {"a directory that hands down another project", "tree", 42, 42}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = *fs / row.dir, f = dir + "/f";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    struct fsxattr fa = {};
    if (row.dir_project) {
      ASSERT_TRUE(get_fsxattr(dir, &fa));
      fa.fsx_projid = row.dir_project;
      fa.fsx_xflags |= FS_XFLAG_PROJINHERIT;
      ASSERT_TRUE(set_fsxattr(dir, fa));
    }
    write_file(f, "");
    ASSERT_TRUE(get_fsxattr(f, &fa));
    fa.fsx_xflags |= FS_XFLAG_EXTSIZE;
    fa.fsx_extsize = 1u << 20;
    fa.fsx_projid = 7;
    ASSERT_TRUE(set_fsxattr(f, fa)) << "the hint is taken while the file is empty";
    write_file(f, pattern_bytes(100000));
    ASSERT_TRUE(get_fsxattr(f, &fa));
    ASSERT_EQ(fa.fsx_projid, 7u);
    const ino_t ino = stat_of(f).st_ino;
    RunResult r = snipr(dir, {"f", "rem", "0", "1"});
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", "Ok"}));
    EXPECT_NE(stat_of(f).st_ino, ino) << "rem replaces the file";
    struct fsxattr after = {};
    ASSERT_TRUE(get_fsxattr(f, &after));
    EXPECT_EQ(after.fsx_projid, row.after);
    EXPECT_TRUE(after.fsx_xflags & FS_XFLAG_EXTSIZE);
    EXPECT_EQ(after.fsx_extsize, 1u << 20);
    EXPECT_TRUE(same_bytes(read_file(f), pattern_bytes(100000).substr(1)));
  }
}

// ---- get onto snipr's own output ---------------------------------------------------------------

// FILE2 that is the file, pipe or terminal snipr's standard output or standard error goes to
// is refused before anything is opened for writing: a log the shell appends to keeps every
// byte, and none of the range lands among the lines. The null device keeps nothing of either.
TEST(SniprAccess, GetRefusesItsOwnOutputAsFile2) {
  const std::string echo = "Get part of file1 pos 0 size 4 to file ";
  struct Row {
    const char *name;
    std::string cmd;     // run by sh in the directory; "$0" is snipr
    std::string out;     // what sh's standard output shows
    std::string log;     // what "log" holds afterwards
  };
  const std::string old_log = "an old line\n";
  const std::string refused_out = echo + "[/dev/stdout]\nfile2 [/dev/stdout] is snipr's own "
                                         "standard output\nError\n";
  const Row rows[] = {
      {"/dev/stdout appended to a log", "\"$0\" t get 0 4 /dev/stdout >> log", "",
       old_log + refused_out},
      {"/dev/stdout emptied by the shell", "\"$0\" t get 0 4 /dev/stdout > log", "", refused_out},
      {"the log by its own name", "\"$0\" t get 0 4 log >> log", "",
       old_log + echo + "[log]\nfile2 [log] is snipr's own standard output\nError\n"},
      {"its descriptor in /proc", "\"$0\" t get 0 4 /proc/self/fd/1 >> log", "",
       old_log + echo + "[/proc/self/fd/1]\nfile2 [/proc/self/fd/1] is snipr's own standard "
                        "output\nError\n"},
      {"standard error", "\"$0\" t get 0 4 /dev/stderr 2>> log", 
       echo + "[/dev/stderr]\nfile2 [/dev/stderr] is snipr's own standard error\nError\n",
       old_log},
      {"a pipe", "\"$0\" t get 0 4 /dev/stdout | cat", refused_out, old_log},
      {"the null device, standard error there too", "\"$0\" t get 0 4 /dev/null 2>/dev/null",
       echo + "[/dev/null]\nOk\n", old_log},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    write_file(d / "log", old_log);
    RunOptions opt;
    opt.cwd = d.path;
    RunResult r = run_program("/bin/sh", {"-c", row.cmd, kSnipr}, opt);
    EXPECT_TRUE(r.exited && r.status == 0) << r.status << " " << r.err;
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(read_file(d / "log"), row.log);
    EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
    EXPECT_EQ(dir_entries(d.path), (std::vector<std::string>{"log", "t"}));
  }
}

// ---- sef and a FILE2 replaced while it waits ----------------------------------------------------

// The interposer runs SHIM_RUN just before the first flock of the file named SHIM_TARGET (or
// before every one, with SHIM_EVERY): another program puts a new file under that name while
// snipr waits for the lock of the old one.
class SniprAccessShim : public ShimTest {
 protected:
  const char *shim_name() const override { return "run_before_flock"; }
};

// Another run that held FILE2's lock may have replaced it meanwhile: sef looks the name up
// again once it holds the lock, and copies the file now under it, or refuses when another one
// takes the name each time.
TEST_F(SniprAccessShim, SefCopiesTheFileThatIsUnderFile2sNameOnceItHoldsTheLock) {
  struct Row {
    const char *name;
    bool every;
    std::vector<std::string> out;
    std::string after;
  };
  const Row rows[] = {
      {"replaced once", false, {"Set data at pos 2 from file[in]", "Ok"}, "ABnewFGHIJ"},
      {"replaced each time",
       true,
       {"Set data at pos 2 from file[in]", "File [in] keeps being replaced by another program",
        "Error"},
       "ABCDEFGHIJ"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    write_file(d / "in", "old");
    std::vector<std::string> env = {"SHIM_TARGET=in",
                                    "SHIM_RUN=cd " + q(d.path) +
                                        " && printf new > in.new && mv -f in.new in"};
    if (row.every) env.push_back("SHIM_EVERY=1");
    RunResult r = run(d.path, {"t", "sef", "2", "in"}, env);
    EXPECT_EQ(r.out, lines(row.out));
    EXPECT_EQ(read_file(d / "t"), row.after);
    EXPECT_EQ(read_file(d / "in"), "new");
  }
}

}  // namespace
