// SPDX-License-Identifier: MIT
// snipr beside other programs: locks another run holds (waited for, then refused), the shared
// and exclusive locks on a second file, a program that cuts the target meanwhile, the other
// holders of the target (writers and writable mappings refused or seen arriving, names that
// cannot be replaced), and who may reach the files snipr writes (a group that cannot be kept,
// a project and extent-size hint, get's own output as FILE2, the file under FILE2's name).
#include <gtest/gtest.h>

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "ending_signals.h"
#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

std::string q(const std::string &s) {
  std::string r = "'";
  for (char c : s) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

const char *const kSnipr = SNIPR_BIN;

// Whether the process has the file st describes open.
bool has_open(pid_t pid, const struct stat &st) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const std::string &fd : dir_entries(fds)) {
    struct stat now;
    if (stat((fds + "/" + fd).c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
      return true;
  }
  return false;
}

const char *const kLockedT = "File [t.bin] is in use: another program holds a lock on it";

// ---------------------------------------------------------------------------
// Locks and other writers.

// Holds a lock on path in a child of its own (a lock of this process would be shared with
// every child it forks) until release() or the end of the scope.
struct LockHolder {
  LockHolder(const std::string &path, int how) {
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(go_, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(go_[1]);
      close(ready[0]);
      int fd = open(path.c_str(), O_RDONLY);
      bool locked = fd >= 0 && flock(fd, how) == 0;
      if (write(ready[1], locked ? "y" : "n", 1) != 1) _exit(1);
      char c;
      ssize_t got = read(go_[0], &c, 1);
      _exit(got < 0 ? 1 : 0);
    }
    close(ready[1]);
    close(go_[0]);
    char c = 'n';
    locked = read(ready[0], &c, 1) == 1 && c == 'y';
    close(ready[0]);
  }
  void release() {
    if (pid_ <= 0) return;
    close(go_[1]);
    wait_for(pid_);
    pid_ = -1;
  }
  ~LockHolder() { release(); }
  bool locked = false;

 private:
  int go_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST(SniprLock, AnotherRunsLockIsWaitedForThenRefused) {
  struct Row {
    const char *name;
    int held;  // the lock another program holds on the target
    std::vector<std::string> args;
    std::string out;  // "" = refused at set-up
  };
  const std::string before = "ABCDEFGHIJ";
  const std::vector<Row> rows = {
      {"grow while another writes", LOCK_EX, {"grow", "5"}, ""},
      {"sef while another reads", LOCK_SH, {"sef", "0", "s.bin"}, ""},
      {"ins while another reads", LOCK_SH, {"ins", "0", "1"}, ""},
      {"rem while another reads", LOCK_SH, {"rem", "0", "1"}, ""},
      {"chc while another writes", LOCK_EX, {"chc", "65"}, ""},
      {"chc while another reads", LOCK_SH, {"chc", "65"}, "Found 1 occurences of char 0x41\nOk\n"},
      {"get while another reads", LOCK_SH, {"get", "1", "2", "o.bin"},
       "Get part of file1 pos 1 size 2 to file [o.bin]\nOk\n"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    write_file(dir / "t.bin", before);
    write_file(dir / "s.bin", "xy");
    LockHolder holder(dir / "t.bin", row.held);
    ASSERT_TRUE(holder.locked);
    std::vector<std::string> args = {"t.bin"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    RunOptions opt;
    opt.cwd = dir.path;
    RunResult r = run_program(kSnipr, args, opt);
    if (row.out.empty()) {
      EXPECT_EQ(r.out, std::string(kLockedT) + "\nError initing\n");
      EXPECT_EQ(r.status, 1);
    } else {
      EXPECT_EQ(r.out, row.out);
      EXPECT_EQ(r.status, 0);
    }
    EXPECT_EQ(read_file(dir / "t.bin"), before);
  }
}

TEST(SniprLock, SefReadsItsSecondFileUnderASharedLock) {
  TempDir dir;
  write_file(dir / "t.bin", "ABCDEFGHIJ");
  write_file(dir / "s.bin", "xy");
  LockHolder holder(dir / "s.bin", LOCK_EX);
  ASSERT_TRUE(holder.locked);
  RunOptions opt;
  opt.cwd = dir.path;
  RunResult r = run_program(kSnipr, {"t.bin", "sef", "3", "s.bin"}, opt);
  EXPECT_EQ(r.out,
            "Set data at pos 3 from file[s.bin]\n"
            "File [s.bin] is in use: another program holds a lock on it\nError\n");
  EXPECT_EQ(read_file(dir / "t.bin"), "ABCDEFGHIJ");
  holder.release();
  // Onto itself: the target's own lock is no obstacle.
  r = run_program(kSnipr, {"t.bin", "sef", "0", "t.bin"}, opt);
  EXPECT_EQ(r.out, "Set data at pos 0 from file[t.bin]\nOk\n");
}

TEST(SniprLock, GetWritesItsSecondFileOnlyUnderAnExclusiveLock) {
  TempDir dir;
  write_file(dir / "t.bin", "ABCDEFGHIJ");
  write_file(dir / "o.bin", "another run's file");
  RunOptions opt;
  opt.cwd = dir.path;
  const std::string echo = "Get part of file1 pos 2 size 3 to file [o.bin]\n";
  {
    // Another run edits o.bin (or reads it): it is neither emptied nor written.
    LockHolder holder(dir / "o.bin", LOCK_SH);
    ASSERT_TRUE(holder.locked);
    RunResult r = run_program(kSnipr, {"t.bin", "get", "2", "3", "o.bin"}, opt);
    EXPECT_EQ(r.out, echo + "File [o.bin] is in use: another program holds a lock on it\nError\n");
    EXPECT_EQ(read_file(dir / "o.bin"), "another run's file");
  }
  // The run that held the lock put a new file under the name meanwhile, as rem does: the
  // bytes would go into the replaced file and be lost, so get refuses.
  LockHolder holder(dir / "o.bin", LOCK_EX);
  ASSERT_TRUE(holder.locked);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = spawn(dir.path, {"t.bin", "get", "2", "3", "o.bin"}, [&] {
    dup2(out[1], 1);
    close(out[0]);
  });
  close(out[1]);
  wait_until(pid, [&] { return is_sleeping(pid); });  // waiting for the lock
  write_file(dir / "new.bin", "the new file");
  ASSERT_EQ(rename((dir / "new.bin").c_str(), (dir / "o.bin").c_str()), 0);
  holder.release();
  EXPECT_EQ(read_all(out[0]), echo + "o.bin was replaced by another program meanwhile\nError\n");
  close(out[0]);
  wait_for(pid);
  EXPECT_EQ(read_file(dir / "o.bin"), "the new file");
  // Free again: written as asked.
  EXPECT_EQ(run_program(kSnipr, {"t.bin", "get", "2", "3", "o.bin"}, opt).out, echo + "Ok\n");
  EXPECT_EQ(read_file(dir / "o.bin"), "CDE");
}

TEST(SniprLock, WaiterWorksOnTheFileThatHoldsTheNameOnceFree) {
  // Another run holds the lock, then puts a new file under the name (as rem does) and lets go:
  // the waiting run edits the new file, not the one that was replaced.
  TempDir dir;
  write_file(dir / "t.bin", "OLD");
  LockHolder holder(dir / "t.bin", LOCK_EX);
  ASSERT_TRUE(holder.locked);
  int old_fd = open((dir / "t.bin").c_str(), O_RDONLY | O_CLOEXEC);  // not the child's
  ASSERT_GE(old_fd, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = spawn(dir.path, {"t.bin", "grow", "3"}, [&] {
    dup2(out[1], 1);
    close(out[0]);
  });
  close(out[1]);
  // The waiter has opened the file that holds the name now before it is replaced.
  struct stat old_st;
  ASSERT_EQ(fstat(old_fd, &old_st), 0);
  ASSERT_TRUE(wait_until(pid, [&] { return has_open(pid, old_st); }));
  write_file(dir / "new.bin", "NEWER");
  ASSERT_EQ(rename((dir / "new.bin").c_str(), (dir / "t.bin").c_str()), 0);
  holder.release();
  EXPECT_EQ(read_all(out[0]), "Grow 3\nOk\n");
  close(out[0]);
  wait_for(pid);
  EXPECT_EQ(read_file(dir / "t.bin"), "NEWER012");
  char old[16];
  EXPECT_EQ(pread(old_fd, old, sizeof old, 0), 3);
  close(old_fd);
}

// SHIM_CUT_AT_READ=n: just before the n-th positioned read (counting from 1), the file read
// from is cut to SHIM_CUT_TO bytes, as another program that takes no lock would cut it; the
// cut lands at a known chunk of a move, however busy the machine is.

// Another program that takes no lock changes the target's length in the middle of an edit:
// the edit does not end in "Ok". ins finds the cut when it reads next (the cut comes at its
// first chunk); grow and sef find the length wrong at their next write or their end, and grow
// a cut that its own writes lengthened again by the hole it left.
TEST(SniprOthers, EditWhoseFileAnotherProgramCutMeanwhileIsAnError) {
  const off_t big = off_t(80) << 20;
  struct Row {
    std::vector<std::string> args;
    std::string echo, why;
    off_t length;     // the length the other program gives the file
    int cut_at_read;  // the read before which the cut comes; 0: while snipr is stopped
  };
  const std::string changed = "t.bin was changed by another program meanwhile";
  const std::vector<Row> rows = {
      {{"t.bin", "sef", "1000", "s.bin"}, "Set data at pos 1000 from file[s.bin]", changed, 0, 0},
      {{"t.bin", "grow", std::to_string(64u << 20)}, "Grow " + std::to_string(64u << 20), changed,
       big + (off_t(65) << 20), 0},
      // Cut short, then lengthened again by grow's own writes: the length comes out right, the
      // hole left before the old end does not.
      {{"t.bin", "grow", std::to_string(64u << 20)}, "Grow " + std::to_string(64u << 20), changed,
       0, 0},
      {{"t.bin", "ins", "1000", "3000"}, "Insert nothing 1000 3000", changed, 0, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.echo);
    TempDir dir;
    const std::string src = pattern_bytes(64u << 20, 5);
    auto set_up = [&] {
      write_file(dir / "s.bin", src);
      write_file(dir / "t.bin", pattern_bytes(size_t(big), 6));
    };
    std::string printed;
    if (row.cut_at_read > 0) {
      set_up();
      printed = snipr(dir.path, row.args,
                      shim_env("cut_at_read", {"SHIM_CUT_AT_READ=" + std::to_string(row.cut_at_read),
                                           "SHIM_CUT_TO=" + std::to_string(row.length)}))
                    .out;
    } else {
      bool stopped = false;
      printed = stop_in_edit(
          dir.path, row.args, set_up,
          [&] { ASSERT_EQ(truncate((dir / "t.bin").c_str(), row.length), 0); }, &stopped);
      ASSERT_TRUE(stopped) << "the edit ended before it could be stopped";
    }
    EXPECT_EQ(printed, row.echo + "\n" + row.why + "\nError\n");
  }
}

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

const uid_t kCaller = 65534;   // runs snipr
const gid_t kCallerGroup = 4400;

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
