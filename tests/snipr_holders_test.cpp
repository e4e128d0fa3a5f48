// SPDX-License-Identifier: MIT
// snipr and the other holders of its target: a program that has the target open for writing
// (or mapped writable) is refused before anything changes, one that opens it for writing while
// a new file is built ends that edit and finds the target as it was, a run that waits for the
// lock and gives up is no writer, a close is no change, names that cannot be replaced are
// refused before copying, and the lines that say why an edit stopped say what happened.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

const uid_t kNobody = 65534;

// SHIM_NO_LEASE: no lease can be had, as for another user's file or on a network file system.
// SHIM_AT=ftruncate|fsync|fallocate with SHIM_RUN=command: at the first such call (ftruncate:
// the new file gets its length, before the copy; fsync: its flush, after the copy; fallocate:
// right after ins's first change of the file's blocks) the command runs as another process,
// without the interposer. The call goes on once the command has ended, or once the run's lease
// reads as broken (the command is waiting in its open for writing), or once the file SHIM_READY
// names exists (the command got what it waits with).
// SHIM_REPLACE_ON_LOCK=n with SHIM_TARGET=name: the first n exclusive locks the run gets are
// each followed by a new file with the same bytes taking the name, as another run's replacement
// would do just before this run got the lock.

class SniprHolders : public ShimTest {
 public:
  RunResult run_in(const std::string &dir, const std::vector<std::string> &args,
                   const std::vector<std::string> &env) {
    return run(dir, args, env);
  }

 protected:
  const char *shim_name() const override { return "holders"; }
};
// The same on file systems of their own: a btrfs, where ins and sef build a new file too.
class SniprHoldersHost : public SniprHolders {};

bool sh(const std::string &cmd) { return system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

std::string q(const std::string &s) { return "'" + s + "'"; }

// A directory on a tmpfs, removed with its contents at the end.
struct ShmDir {
  ShmDir() {
    char t[] = "/dev/shm/snipr-holders-XXXXXX";
    if (mkdtemp(t)) path = t;
  }
  ~ShmDir() {
    if (!path.empty()) sh("rm -rf " + q(path));
  }
  std::string path;
};

struct Place {
  std::string name, dir;
};

// The test's temporary directory and a tmpfs: the places where every edit is tried.
std::vector<Place> local_places(const TempDir &tmp, const ShmDir &shm) {
  std::vector<Place> p = {{"temporary directory", tmp.path}};
  if (!shm.path.empty()) p.push_back({"tmpfs", shm.path});
  return p;
}

// Waits (bounded) until the file at path holds want: another program that was kept waiting
// goes on only once snipr let go of the target.
std::string wait_for_bytes(const std::string &path, const std::string &want) {
  std::string got;
  for (int k = 0; k < 2000; k++) {
    got = read_file(path);
    if (got == want) break;
    sleep_seconds(0.01);
  }
  return got;
}

struct EditRow {
  std::vector<std::string> args;
  std::string echo;
};

const std::vector<EditRow> kEveryEdit = {
    {{"grow", "2"}, "Grow 2"},
    {{"ins", "3", "2"}, "Insert nothing 3 2"},
    {{"rem", "0", "2"}, "Remove part pos 0 size 2"},
    {{"sef", "1", "s"}, "Set data at pos 1 from file[s]"},
};

// How another program holds the target: open for writing, or mapped shared and writable with
// its descriptor closed again.
struct Holder {
  const char *name;
  bool map;
};
const Holder kHolders[] = {{"open for writing", false}, {"mapped writable", true}};

// Every edit of a target that another program holds open for writing, or has mapped writable,
// is refused before anything changes, in one line.
void expect_every_edit_refused(const std::string &dir) {
  for (const Holder &h : kHolders) {
    for (const EditRow &row : kEveryEdit) {
      SCOPED_TRACE(std::string(h.name) + ": " + row.echo);
      write_file(dir + "/t", "ABCDEFGHIJ");
      write_file(dir + "/s", "xy");
      int fd = open((dir + "/t").c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      void *m = MAP_FAILED;
      if (h.map) {
        m = mmap(nullptr, 10, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(m, MAP_FAILED);
        close(fd);
        fd = -1;
      }
      std::vector<std::string> args = {"t"};
      args.insert(args.end(), row.args.begin(), row.args.end());
      RunResult r = snipr(dir, args);
      EXPECT_EQ(r.out, lines({row.echo, "File [t] is open for writing in another program", "Error"}));
      if (m != MAP_FAILED) munmap(m, 10);
      if (fd >= 0) close(fd);
      EXPECT_EQ(read_file(dir + "/t"), "ABCDEFGHIJ");
      EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"s", "t"}));
    }
  }
}

TEST(SniprHoldersRefused, EveryEditOfATargetAnotherProgramWritesIsRefused) {
  TempDir tmp;
  ShmDir shm;
  for (const Place &p : local_places(tmp, shm)) {
    SCOPED_TRACE(p.name);
    expect_every_edit_refused(p.dir);
  }
}

// On btrfs ins and sef build a new file; on xfs they rewrite in place.
TEST(SniprHoldersRefusedHost, EveryEditOfATargetAnotherProgramWritesIsRefusedOnBtrfsAndXfs) {
  SKIP_UNLESS_HOST_TESTS();
  std::string missing;
  for (const char *type : {"btrfs", "xfs"}) {
    SCOPED_TRACE(type);
    LoopFs fs;
    const std::string why = fs.mount(type, 300 << 20);
    if (!why.empty()) {
      missing += std::string(" ") + type + ": " + why;
      continue;
    }
    expect_every_edit_refused(fs.dir);
  }
  if (!missing.empty()) GTEST_SKIP() << "not tried here:" << missing;
}

// A program that opens the target for writing while a new file is built, and then waits for
// the lock to append, is no longer left writing into the file that the rename throws away: the
// edit ends at once, the new file goes, and the program's bytes land in the target.
void expect_arriving_writer_seen(SniprHolders *t, const std::string &dir,
                                 const std::vector<EditRow> &rows, const std::string &at) {
  for (const EditRow &row : rows) {
    SCOPED_TRACE(row.echo + " at " + at);
    write_file(dir + "/t", "ABCDEFGHIJ");
    write_file(dir + "/s", "xy");
    const std::string ready = dir + "/../" + "ready-" + std::to_string(getpid());
    unlink(ready.c_str());
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunResult r = t->run_in(dir, args,
                            {"SHIM_AT=" + at, "SHIM_READY=" + ready,
                             "SHIM_RUN=cd " + q(dir) + " && exec 3>>t && : > " + q(ready) +
                                 " && flock 3 && printf K >&3"});
    EXPECT_EQ(r.out, lines({row.echo, "t was changed by another program meanwhile", "Error"}));
    EXPECT_EQ(wait_for_bytes(dir + "/t", "ABCDEFGHIJK"), "ABCDEFGHIJK");
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"s", "t"}));
    unlink(ready.c_str());
  }
}

TEST_F(SniprHolders, WriterThatArrivesWhileANewFileIsBuiltEndsTheEdit) {
  TempDir tmp;
  ShmDir shm;
  // Inside a directory of its own, so that the file that says the writer is ready lies apart.
  for (const Place &p : local_places(tmp, shm)) {
    SCOPED_TRACE(p.name);
    const std::string dir = p.dir + "/d";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (const char *at : {"ftruncate", "fsync"})
      expect_arriving_writer_seen(this, dir, {kEveryEdit[2]}, at);
  }
}

TEST_F(SniprHoldersHost, WriterThatArrivesWhileANewFileIsBuiltEndsTheEditOnBtrfs) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("btrfs", 128 << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string dir = fs / "d";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  // There ins and sef build a new file as rem does.
  expect_arriving_writer_seen(this, dir, {kEveryEdit[1], kEveryEdit[2], kEveryEdit[3]},
                              "ftruncate");
}

// Another run that waits for the lock and gives up opened the target for reading only: the run
// that holds the lock finishes its edit.
TEST_F(SniprHolders, RunThatGivesUpWaitingForTheLockLeavesTheHolderOk) {
  TempDir tmp;
  ShmDir shm;
  for (const Place &p : local_places(tmp, shm)) {
    SCOPED_TRACE(p.name);
    write_file(p.dir + "/t", "ABCDEFGHIJ");
    const std::string waiter = shim_dir_ / "waiter.out";
    RunResult r = run(p.dir, {"t", "rem", "0", "5"},
                      {"SHIM_AT=fsync", "SHIM_RUN=cd " + q(p.dir) + " && " + q(SNIPR_BIN) +
                                            " t rem 0 1 > " + q(waiter) + "; true"});
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 5", "Ok"}));
    EXPECT_EQ(read_file(waiter),
              lines({"File [t] is in use: another program holds a lock on it", "Error initing"}));
    EXPECT_EQ(read_file(p.dir + "/t"), "FGHIJ");
    EXPECT_EQ(dir_entries(p.dir), std::vector<std::string>{"t"});
  }
}

// A program that opens the target for writing and closes it without a write (`: >> t`) changes
// nothing: where no lease can be had, the watch lets the edit go on. Where the run holds a
// lease, the open itself ends the edit, since it cannot tell whether a write is to follow; the
// target stays as it was.
TEST_F(SniprHolders, CloseWithoutAWriteIsNoChange) {
  struct Row {
    const char *name;
    std::vector<std::string> env;
    std::vector<std::string> out;
    std::string after;
  };
  const std::vector<Row> rows = {
      {"no lease", {"SHIM_NO_LEASE=1"}, {"Remove part pos 0 size 5", "Ok"}, "FGHIJ"},
      {"lease held",
       {},
       {"Remove part pos 0 size 5", "t was changed by another program meanwhile", "Error"},
       "ABCDEFGHIJ"},
  };
  TempDir tmp;
  ShmDir shm;
  for (const Place &p : local_places(tmp, shm)) {
    for (const Row &row : rows) {
      SCOPED_TRACE(p.name + ", " + row.name);
      write_file(p.dir + "/t", "ABCDEFGHIJ");
      std::vector<std::string> env = row.env;
      env.push_back("SHIM_AT=fsync");
      env.push_back("SHIM_RUN=cd " + q(p.dir) + " && : >> t");
      RunResult r = run(p.dir, {"t", "rem", "0", "5"}, env);
      EXPECT_EQ(r.out, lines(row.out));
      EXPECT_EQ(read_file(p.dir + "/t"), row.after);
      EXPECT_EQ(dir_entries(p.dir), std::vector<std::string>{"t"});
    }
  }
}

// A run that finds the target replaced each time it gets the lock keeps waiting its turn, for
// about as long as it would wait for a lock, instead of giving up after a fixed number of tries.
TEST_F(SniprHolders, RunThatKeepsLosingTheRaceWaitsItsTurn) {
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  RunResult r = run(d.path, {"t", "rem", "0", "1"}, {"SHIM_REPLACE_ON_LOCK=15", "SHIM_TARGET=t"});
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", "Ok"}));
  EXPECT_EQ(read_file(d / "t"), "BCDEFGHIJ");
  EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"t"});
}

// A name that the new file could not take is refused before a byte is copied: a directory the
// user may not write, and a sticky one where the file is another user's.
TEST(SniprHoldersNames, NameThatCannotBeReplacedIsRefusedBeforeCopying) {
  if (geteuid() != 0 || !file_exists("/usr/bin/setpriv")) GTEST_SKIP() << "needs root and setpriv";
  TempDir d;
  std::string why;
  const std::string snipr_copy = copy_for_other_users(SNIPR_BIN, d.path, &why);
  if (snipr_copy.empty()) GTEST_SKIP() << "snipr cannot be run as another user: " << why;
  struct Row {
    const char *name;
    mode_t dir_mode;
    std::string said;
  };
  const std::vector<Row> rows = {
      {"directory the user may not write", 0755,
       "cannot replace t: its directory may not be written by this user"},
      {"sticky directory, another user's file", 01777,
       "cannot replace t: its directory is sticky and the file belongs to another user"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    const std::string dir = d / "dir";
    sh("rm -rf " + q(dir));
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(dir.c_str(), row.dir_mode), 0);
    write_file(dir + "/t", "ABCDEFGHIJ");
    ASSERT_EQ(chmod((dir + "/t").c_str(), 0666), 0);
    RunOptions opt;
    opt.cwd = dir;
    RunResult r = run_program("/usr/bin/setpriv",
                              {"--reuid=" + std::to_string(kNobody),
                               "--regid=" + std::to_string(kNobody), "--clear-groups", snipr_copy,
                               "t", "rem", "0", "1"},
                              opt);
    EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1", row.said, "Error"}));
    EXPECT_EQ(read_file(dir + "/t"), "ABCDEFGHIJ");
    EXPECT_EQ(dir_entries(dir), std::vector<std::string>{"t"});
  }
}

// A file mounted on its name (a bind mount) cannot be renamed over: refused before copying.
TEST(SniprHoldersNamesHost, BindMountedTargetIsRefusedBeforeCopying) {
  SKIP_UNLESS_HOST_TESTS();
  if (geteuid() != 0 || !private_mounts()) GTEST_SKIP() << "needs root and a mount namespace";
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  write_file(d / "other", "0123456789");
  if (mount((d / "other").c_str(), (d / "t").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "bind mount refused: " << strerror(errno);
  RunResult r = snipr(d.path, {"t", "rem", "0", "1"});
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1",
                          "cannot replace t: it is mounted on a name of its own", "Error"}));
  EXPECT_EQ(read_file(d / "t"), "0123456789");
  EXPECT_EQ(umount2((d / "t").c_str(), MNT_DETACH), 0);
  EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  EXPECT_EQ(dir_entries(d.path), (std::vector<std::string>{"other", "t"}));
}

// No descriptor left for the target's directory is said as such, not as another program's
// replacement.
TEST(SniprHoldersMessages, NoDescriptorLeftIsSaidAsSuch) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
  write_file(d / "sub/t", "ABCDEFGHIJ");
  rlim_t lim = 0;
  for (rlim_t l = 3; l < 64 && lim == 0; l++) {
    RunOptions opt;
    opt.cwd = d.path;
    opt.limits = {{RLIMIT_NOFILE, l}};
    if (run_program(SNIPR_BIN, {"sub/t", "chc", "65"}, opt).out.rfind("Found ", 0) == 0) lim = l;
  }
  ASSERT_NE(lim, 0u);
  RunOptions opt;
  opt.cwd = d.path;
  opt.limits = {{RLIMIT_NOFILE, lim}};
  RunResult r = run_program(SNIPR_BIN, {"sub/t", "rem", "0", "1"}, opt);
  EXPECT_EQ(r.out, lines({"Remove part pos 0 size 1",
                          "cannot open the directory of sub/t: Too many open files", "Error"}));
  EXPECT_EQ(read_file(d / "sub/t"), "ABCDEFGHIJ");
  EXPECT_EQ(dir_entries(d / "sub"), std::vector<std::string>{"t"});
}

// An ins of whole blocks that another program's length change stops: when that program only
// appended, the insert is taken out again and the file is as it was with the appended bytes
// after it; when it cut the file, the bytes of the gap not filled in are said exactly.
TEST_F(SniprHoldersHost, WholeBlockInsStoppedByAnotherProgramSaysOrUndoes) {
  SKIP_UNLESS_HOST_TESTS();
  LoopFs fs;
  const std::string why = fs.mount("ext4", 64 << 20);
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string before = pattern_bytes(20580);
  struct Row {
    const char *name, *cmd;
    std::vector<std::string> out;
    std::string after;
  };
  // The blocks go in at 4096, the block boundary below 5000, whether blocks are 1 or 4 KiB.
  const std::vector<Row> rows = {
      {"appended", "printf K >> t",
       {"Insert nothing 5000 4096", "t was changed by another program meanwhile", "Error"},
       before + "K"},
      {"cut", "truncate -s 10000 t",
       {"Insert nothing 5000 4096", "t was changed by another program meanwhile",
        "bytes 4096 to 9095 of t are the gap this ins inserted, not filled in", "Error"},
       ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    write_file(fs / "t", before);
    RunResult r = run(fs.dir, {"t", "ins", "5000", "4096"},
                      {"SHIM_AT=fallocate", "SHIM_RUN=cd " + q(fs.dir) + " && " + row.cmd});
    EXPECT_EQ(r.out, lines(row.out));
    if (!row.after.empty()) {
      EXPECT_TRUE(same_bytes(read_file(fs / "t"), row.after));
    }
  }
}

}  // namespace
