// SPDX-License-Identifier: MIT
// snipr's rem and its neighbours on the way in and out: a write by another program that the
// file's timestamps cannot show, the owner and group a non-owner's rem leaves, a very sparse
// file on a file system that reserves room past the end of each write, the temporary file's
// name for a long target name, and what the open, the lock and a second file that is a FIFO
// say when they cannot be had.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "helpers.h"
#include "host_tests.h"
#include "loop_fs.h"
#include "run_program.h"

namespace {

const uid_t kNobody = 65534;

struct stat stat_of(const std::string &path) {
  struct stat st = {};
  stat(path.c_str(), &st);
  return st;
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

// get into a FIFO whose reader reads a byte and quits: a failed write like any other, said, and
// the run ends with its result line instead of by SIGPIPE.
TEST(SniprGet, IntoAFifoWhoseReaderQuitsIsAFailedWrite) {
  TempDir d;
  write_file(d / "t", pattern_bytes(2000000));
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t reader = fork();
  if (reader == 0) {
    int fd = open((d / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    char c = 1;
    if (fd < 0 || write(ready[1], &c, 1) != 1) _exit(1);
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1 || read(fd, &c, 1) != 1) _exit(1);
    _exit(0);
  }
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  RunResult r = snipr(d.path, {"t", "get", "0", "2000000", "fifo"});
  int st = 0;
  waitpid(reader, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "the reader did not read";
  expect_failure(r, "Get part of file1 pos 0 size 2000000 to file [fifo]",
                 "cannot write fifo: Broken pipe");
}

}  // namespace
