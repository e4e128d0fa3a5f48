// SPDX-License-Identifier: MIT
// snipr from the outside: the real binary in a scratch directory, checked by its exact output
// lines, its exit status and the bytes of the files afterwards.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "helpers.h"
#include "run_program.h"

namespace {

const char *const kSnipr = SNIPR_BIN;
const std::string kTooBig = "file would grow past 4294967295 bytes\n";


// One run on a target "t" holding `before`: the exact output, the exit status, the bytes after.
struct EditCase {
  std::string name;
  std::string before;
  std::vector<std::string> args;  // after the target's name
  std::string out;
  std::string after;
  int status = 0;
};

void check_edits(const std::vector<EditCase> &cases) {
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_file(d / "t", c.before);
    std::vector<std::string> args = {"t"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = snipr(d.path, args);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(same_bytes(read_file(d / "t"), c.after));
    // Nothing is left beside the target: no temporary file, no stray output.
    EXPECT_EQ(dir_entries(d.path), std::vector<std::string>{"t"});
  }
}

const std::vector<std::string> kUsage = {
    "SnipKit (by snipkit-dev@example.org)",
    "Usage:",
    " snipr [filename] grow [size] - adds trash to eof",
    " snipr [filename] ins [pos] [size] - adds trash to (pos)",
    " snipr [filename] rem [pos] [size] - removes data",
    " snipr [filename] get [pos] [size] [filename2] - gets data into file2",
    " snipr [filename] chc [ch(number)] - counts occurences of char in file",
    " snipr [filename] sef [pos] [filename2] - set data at pos from file",
};

// ---- Command line -------------------------------------------------------------------------------

TEST(SniprCli, RefusesIncompleteOrUnknownCommands) {
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Row> rows = {
      {"no argument", {}, lines(kUsage), 1},
      {"only the target", {"t"}, lines(kUsage), 1},
      {"missing target", {"nope", "grow", "1"}, lines({"File [nope] not found", "Error initing"}), 1},
      {"missing target, unknown word", {"nope", "xyz"},
       lines({"File [nope] not found", "Error initing"}), 1},
      {"upper case word", {"t", "GROW", "1"}, lines({"unknown command!"}), 1},
      {"shortened word", {"t", "gro", "1"}, lines({"unknown command!"}), 1},
      {"lengthened word", {"t", "grow2", "1"}, lines({"unknown command!"}), 1},
      {"grow without size", {"t", "grow"}, lines({"1 more params required"}), 1},
      {"get with two of three", {"t", "get", "1", "2"}, lines({"1 more params required"}), 1},
      {"get with none", {"t", "get"}, lines({"3 more params required"}), 1},
      {"sef with none", {"t", "sef"}, lines({"2 more params required"}), 1},
      {"extra arguments ignored", {"t", "grow", "2", "junk", "more"},
       lines({"Grow 2", "Ok"}), 0},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    TempDir d;
    write_file(d / "t", "ABCDEFGHIJ");
    RunResult r = snipr(d.path, row.args);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(read_file(d / "t"), row.status ? "ABCDEFGHIJ" : "ABCDEFGHIJ01");
    EXPECT_FALSE(file_exists(d / "nope"));
  }
}

// Parameters read like atoi, modulo 2^32, and a text without a number still runs as 0.
TEST(SniprCli, NumbersConvertModulo2To32) {
  struct Row {
    std::string text;
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"12", "12"},          {"abc", "0"},           {"12abc", "12"},
      {" \t\n+7", "7"},      {"0x10", "0"},          {"4294967296", "0"},
      {"4294967306", "10"},  {"-4294967295", "1"},   {"-1", "4294967295"},
      {"4294967295", "4294967295"}, {"--1", "0"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    TempDir d;
    write_file(d / "t", "AB");
    RunResult r = snipr(d.path, {"t", "grow", row.text});
    uint64_t n = std::stoull(row.shown);
    bool fits = n + 2 <= 4294967295u;
    EXPECT_EQ(r.out, "Grow " + row.shown + "\n" + (fits ? "" : kTooBig) + (fits ? "Ok\n" : "Error\n"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file(d / "t"), fits ? "AB" + filler(n) : "AB");
  }
  // chc takes the low 8 bits: all three select 'A'.
  for (const char *text : {"65", "321", "-191"}) {
    SCOPED_TRACE(text);
    TempDir d;
    write_file(d / "t", "AxAyA");
    EXPECT_EQ(snipr(d.path, {"t", "chc", text}).out,
              lines({"Found 3 occurences of char 0x41", "Ok"}));
  }
}

// ---- grow and ins -------------------------------------------------------------------------------

TEST(SniprGrow, AppendsFillerInChunks) {
  std::vector<EditCase> cases = {
      {"AB grown by 12", "AB", {"grow", "12"}, lines({"Grow 12", "Ok"}), "AB012345678901"},
      {"empty file", "", {"grow", "3"}, lines({"Grow 3", "Ok"}), "012"},
  };
  const std::string base = pattern_bytes(7);
  for (uint32_t n : {0u, 9999u, 10000u, 10001u, 25000u, 70000u})
    cases.push_back({"size " + num(n), base, {"grow", num(n)},
                     lines({"Grow " + num(n), "Ok"}), base + filler(n)});
  check_edits(cases);
}

TEST(SniprIns, OpensAGapOfFillerAtPos) {
  std::vector<EditCase> cases = {
      {"the worked example", "ABCDEFGHIJ", {"ins", "3", "5"},
       lines({"Insert nothing 3 5", "Ok"}), "ABC01234DEFGHIJ"},
      {"pos past the end", "ABCDEFGHIJ", {"ins", "11", "5"},
       lines({"Insert nothing 11 5", "pos 11 is past end of file (size 10)", "Error"}),
       "ABCDEFGHIJ"},
      {"pos far past the end", "ABCDEFGHIJ", {"ins", "-1", "1"},
       lines({"Insert nothing 4294967295 1", "pos 4294967295 is past end of file (size 10)",
              "Error"}),
       "ABCDEFGHIJ"},
      {"result past 32 bits", "ABCDEFGHIJ", {"ins", "3", "4294967290"},
       lines({"Insert nothing 3 4294967290"}) + kTooBig + "Error\n", "ABCDEFGHIJ"},
  };
  // Tails either side of the chunk size, at a position aligned to it and one that is not, with
  // gaps smaller than a chunk (moved chunks overlap their old place) and larger.
  struct Shape {
    uint32_t pos, rest, size;
  };
  const std::vector<Shape> shapes = {
      {0, 9999, 1},      {0, 10000, 3},     {0, 10001, 10000}, {0, 25000, 25000},
      {7777, 9999, 10001}, {7777, 20000, 5000}, {10000, 25000, 1}, {13, 10001, 9999},
      {50, 0, 12},       {0, 123, 0},       {0, 0, 7},
  };
  for (const auto &s : shapes) {
    std::string before = pattern_bytes(s.pos + s.rest, 3);
    cases.push_back({"pos " + num(s.pos) + " rest " + num(s.rest) + " size " + num(s.size),
                     before, {"ins", num(s.pos), num(s.size)},
                     lines({"Insert nothing " + num(s.pos) + " " + num(s.size), "Ok"}),
                     before.substr(0, s.pos) + filler(s.size) + before.substr(s.pos)});
  }
  check_edits(cases);
}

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

// ---- get ----------------------------------------------------------------------------------------

TEST(SniprGet, CopiesTheSelectionToANewFile) {
  const uint32_t fs = 30007;
  const std::string src = pattern_bytes(fs, 9);
  struct Row {
    uint32_t pos, size;
    bool inside;
  };
  const std::vector<Row> rows = {
      {0, 0, true},          {fs, 0, true},           {fs - 5, 5, true},   {1, 9999, true},
      {3, 10000, true},      {10000, 10001, true},    {0, 20000, true},    {7, 25000, true},
      {0, fs, true},         {fs - 5, 6, false},      {fs + 1, 0, false},  {4294967295u, 2, false},
      {2, 4294967295u, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pos " + num(row.pos) + " size " + num(row.size));
    TempDir d;
    write_file(d / "t", src);
    RunResult r = snipr(d.path, {"t", "get", num(row.pos), num(row.size), "part.bin"});
    std::string head = "Get part of file1 pos " + num(row.pos) + " size " + num(row.size) +
                       " to file [part.bin]";
    EXPECT_EQ(r.out, row.inside ? lines({head, "Ok"})
                                : lines({head, "selection is out of file", "Error"}));
    EXPECT_EQ(r.status, 0);
    if (row.inside)
      EXPECT_TRUE(same_bytes(read_file(d / "part.bin"), src.substr(row.pos, row.size)));
    else
      EXPECT_FALSE(file_exists(d / "part.bin"));
    EXPECT_TRUE(same_bytes(read_file(d / "t"), src));
  }
}

TEST(SniprGet, ReplacesAnExistingFileWhole) {
  TempDir d;
  write_file(d / "t", "ABCDEFGHIJ");
  write_file(d / "old", pattern_bytes(100000));
  EXPECT_EQ(snipr(d.path, {"t", "get", "2", "3", "old"}).out,
            lines({"Get part of file1 pos 2 size 3 to file [old]", "Ok"}));
  EXPECT_EQ(read_file(d / "old"), "CDE");
  write_file(d / "old2", "something");
  EXPECT_EQ(snipr(d.path, {"t", "get", "10", "0", "old2"}).out,
            lines({"Get part of file1 pos 10 size 0 to file [old2]", "Ok"}));
  EXPECT_EQ(file_size(d / "old2"), 0);
  EXPECT_EQ(snipr(d.path, {"t", "get", "0", "1", "no/such/dir/x"}).out,
            lines({"Get part of file1 pos 0 size 1 to file [no/such/dir/x]",
                   "Error creating new file", "Error"}));
}

// Emptying the second file would destroy the bytes being copied when it is the target itself,
// under whatever name.
TEST(SniprGet, RefusesTheTargetItselfAsSecondFile) {
  TempDir d;
  ASSERT_EQ(mkdir((d / "sub").c_str(), 0755), 0);
  write_file(d / "t", "ABCDEFGHIJ");
  ASSERT_EQ(link((d / "t").c_str(), (d / "hard").c_str()), 0);
  ASSERT_EQ(symlink("t", (d / "soft").c_str()), 0);
  for (const std::string &name : {std::string("t"), std::string("./t"), std::string("sub/../t"),
                                  d / "t", std::string("hard"), std::string("soft")}) {
    SCOPED_TRACE(name);
    RunResult r = snipr(d.path, {"t", "get", "0", "4", name});
    EXPECT_EQ(r.out, lines({"Get part of file1 pos 0 size 4 to file [" + name + "]",
                            "file2 [" + name + "] is the target file itself", "Error"}));
    EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  }
  // The same through a link as target and the real name as second file.
  EXPECT_EQ(snipr(d.path, {"soft", "get", "0", "4", "hard"}).out,
            lines({"Get part of file1 pos 0 size 4 to file [hard]",
                   "file2 [hard] is the target file itself", "Error"}));
  EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
}

// ---- sef ----------------------------------------------------------------------------------------

TEST(SniprSef, OverwritesFromPosWithTheSecondFile) {
  const uint32_t fs = 30000;
  const std::string target = pattern_bytes(fs, 1);
  struct Row {
    uint32_t pos, f2s;
    bool fits;
  };
  const std::vector<Row> rows = {
      {0, 0, true},          {fs, 0, true},         {fs + 1, 0, false},   {fs - 10, 10, true},
      {fs - 10, 11, false},  {4294967295u, 10, false}, {1, 10000, true},  {9999, 10001, true},
      {4999, 25000, true},   {0, fs, true},         {0, fs + 1, false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE("pos " + num(row.pos) + " f2s " + num(row.f2s));
    TempDir d;
    write_file(d / "t", target);
    const std::string data = pattern_bytes(row.f2s, 77);
    write_file(d / "in", data);
    RunResult r = snipr(d.path, {"t", "sef", num(row.pos), "in"});
    std::string head = "Set data at pos " + num(row.pos) + " from file[in]";
    EXPECT_EQ(r.out, row.fits ? lines({head, "Ok"})
                              : lines({head, "File would not fit. Grow it first", "Error"}));
    std::string want = target;
    if (row.fits) want.replace(row.pos, row.f2s, data);
    EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
    EXPECT_EQ(read_file(d / "in"), data);
  }
  TempDir d;
  write_file(d / "t", "ABC");
  EXPECT_EQ(snipr(d.path, {"t", "sef", "0", "missing"}).out,
            lines({"Set data at pos 0 from file[missing]", "Error opening file2", "Error"}));
  EXPECT_EQ(read_file(d / "t"), "ABC");
}

// ---- chc ----------------------------------------------------------------------------------------

TEST(SniprChc, CountsEveryByteOnce) {
  // Sizes either side of a chunk; counted against the file itself. The last chunk is short, so
  // whatever lies in the work buffer behind it must not be counted.
  for (size_t n : {size_t(0), size_t(1), size_t(9999), size_t(10000), size_t(10001),
                   size_t(25000), size_t(70003)}) {
    for (unsigned ch : {0u, 7u, 200u}) {
      SCOPED_TRACE("size " + num(n) + " ch " + num(ch));
      TempDir d;
      std::string bytes = pattern_bytes(n, 11);
      // Put the value at both ends and either side of each chunk edge.
      for (size_t at : {size_t(0), size_t(9999), size_t(10000), n - 1})
        if (at < n) bytes[at] = char(ch);
      write_file(d / "t", bytes);
      size_t want = size_t(std::count(bytes.begin(), bytes.end(), char(ch)));
      char hex[8];
      snprintf(hex, sizeof hex, "%X", ch);
      EXPECT_EQ(snipr(d.path, {"t", "chc", num(ch)}).out,
                lines({"Found " + num(want) + " occurences of char 0x" + hex, "Ok"}));
    }
  }
  TempDir d;
  write_file(d / "t", std::string(10001, '\n'));
  EXPECT_EQ(snipr(d.path, {"t", "chc", "10"}).out,
            lines({"Found 10001 occurences of char 0xA", "Ok"}));
  EXPECT_EQ(snipr(d.path, {"t", "chc", "255"}).out,
            lines({"Found 0 occurences of char 0xFF", "Ok"}));
}

// ---- Targets the tool refuses (sizes at the edge of 32 bits: snipr_faults_test) --------------

// Targets without a size to measure are refused at set-up, without waiting on them.
TEST(SniprTargets, RefusesWhatIsNotARegularFile) {
  TempDir d;
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
  write_file(d / "t", "ABCDEFGHIJ");
  struct Row {
    std::string target;
    std::string first;
  };
  const std::vector<Row> rows = {
      {"fifo", "File [fifo] is not a regular file"},
      {"/dev/null", "File [/dev/null] is not a regular file"},
      {"/dev/tty", "File [/dev/tty] is not a regular file"},
      {"dir", "File [dir] not found"},
  };
  std::string missing;  // devices a minimal container leaves out
  for (const auto &row : rows) {
    if (row.target[0] == '/' && !file_exists(row.target)) {
      missing += " " + row.target;
      continue;
    }
    for (const char *cmd : {"chc", "rem"}) {
      SCOPED_TRACE(row.target + " " + cmd);
      RunResult r = snipr(d.path, {row.target, cmd, "0", "1"});
      EXPECT_EQ(r.out, lines({row.first, "Error initing"}));
      EXPECT_EQ(r.status, 1);
    }
  }
  // A FIFO as second file: sef cannot measure it, get finds no reader; neither waits.
  EXPECT_EQ(snipr(d.path, {"t", "sef", "0", "fifo"}).out,
            lines({"Set data at pos 0 from file[fifo]", "File [fifo] is not a regular file",
                   "Error"}));
  EXPECT_EQ(snipr(d.path, {"t", "get", "0", "1", "fifo"}).out,
            lines({"Get part of file1 pos 0 size 1 to file [fifo]", "Error creating new file",
                   "Error"}));
  EXPECT_EQ(read_file(d / "t"), "ABCDEFGHIJ");
  if (!missing.empty()) GTEST_SKIP() << "not on this machine, so not tried:" << missing;
}

// A directory chain whose full path is longer than the system's own limit: every path is
// used whole, as target and as second file.
TEST(SniprTargets, TakesPathsOfAnyLength) {
  TempDir d;
  const std::string name(200, 'd');
  std::string rel;
  int dir = open(d.path.c_str(), O_PATH | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  while (rel.size() < 5000) {
    ASSERT_EQ(mkdirat(dir, name.c_str(), 0755), 0);
    int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(next, 0);
    close(dir);
    dir = next;
    rel += name + "/";
  }
  auto read_deep = [&](const char *file) {
    std::string bytes;
    int fd = openat(dir, file, O_RDONLY);
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, size_t(n));
    if (fd >= 0) close(fd);
    return bytes;
  };
  int fd = openat(dir, "t", O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "ABCDEFGHIJ", 10), 10);
  close(fd);
  const std::string t = rel + "t";
  EXPECT_EQ(snipr(d.path, {t, "ins", "1", "2"}).out, lines({"Insert nothing 1 2", "Ok"}));
  EXPECT_EQ(snipr(d.path, {t, "rem", "0", "1"}).out, lines({"Remove part pos 0 size 1", "Ok"}));
  EXPECT_EQ(read_deep("t"), "01BCDEFGHIJ");
  EXPECT_EQ(snipr(d.path, {t, "get", "2", "3", rel + "part"}).out,
            lines({"Get part of file1 pos 2 size 3 to file [" + rel + "part]", "Ok"}));
  EXPECT_EQ(read_deep("part"), "BCD");
  EXPECT_EQ(snipr(d.path, {t, "sef", "8", rel + "part"}).out,
            lines({"Set data at pos 8 from file[" + rel + "part]", "Ok"}));
  EXPECT_EQ(read_deep("t"), "01BCDEFGBCD");
  EXPECT_EQ(snipr(d.path, {rel + "none", "chc", "1"}).out,
            lines({"File [" + rel + "none] not found", "Error initing"}));
  close(dir);
}


// ---- Faults the file system would have to produce: an interposed C library --------------------

// A file system without fallocate (SHIM_NO_FALLOCATE), and a positioned write that comes up short
// with the retry failing with EIO (SHIM_PWRITE_FAILS_AT=n, counting calls from 1), so the fallback
// reservation and the putting back of a half-moved tail run for real.

class SniprShim : public ShimTest {
 protected:
  const char *shim_name() const override { return "no_fallocate_half_write"; }
  RunResult run(const std::string &dir, const std::vector<std::string> &args,
                std::vector<std::string> env, const std::vector<std::pair<int, rlim_t>> &limits = {}) {
    RunOptions opt;
    opt.cwd = dir;
    opt.limits = limits;
    opt.ignore_sigxfsz = true;
    opt.env = shim_env(shim_name(), env);
    RunResult r = run_program(kSnipr, args, opt);
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.err, "");
    return r;
  }
};

// Without fallocate the room is made by writing: the holes of a sparse file get zeros, the new
// end gets filler. The results are the same bytes as always.
TEST_F(SniprShim, ReservesByWritingWithoutFallocate) {
  TempDir d;
  // Data, a hole of 40000 bytes, data: the moved range crosses the hole.
  const std::string head = pattern_bytes(12345, 2), tail = pattern_bytes(5000, 4);
  std::string before = head + std::string(40000, '\0') + tail;
  ASSERT_TRUE(write_sparse(d / "t", off_t(before.size()), head, tail));
  RunResult r = run(d.path, {"t", "ins", "100", "25001"}, {"SHIM_NO_FALLOCATE=1"});
  EXPECT_EQ(r.out, lines({"Insert nothing 100 25001", "Ok"}));
  std::string want = before.substr(0, 100) + filler(25001) + before.substr(100);
  EXPECT_TRUE(same_bytes(read_file(d / "t"), want));
  r = run(d.path, {"t", "grow", "10001"}, {"SHIM_NO_FALLOCATE=1"});
  EXPECT_EQ(r.out, lines({"Grow 10001", "Ok"}));
  EXPECT_TRUE(same_bytes(read_file(d / "t"), want + filler(10001)));

  // With no room for the new length, nothing moves and the length stays.
  write_file(d / "u", pattern_bytes(30000));
  r = run(d.path, {"u", "ins", "10", "20000"}, {"SHIM_NO_FALLOCATE=1"}, {{RLIMIT_FSIZE, 40000}});
  EXPECT_EQ(r.out,
            lines({"Insert nothing 10 20000", "cannot reserve space in u: File too large", "Error"}));
  EXPECT_TRUE(same_bytes(read_file(d / "u"), pattern_bytes(30000)));
}

// A write that fails part way through ins, at every point of the reservation, the move and the
// filler: the chunks already moved go back, and the file keeps its old bytes and length. The
// failing write's index climbs until the run gets through, so the points are all met however
// many writes the file system needs (without fallocate the reservation writes too).
TEST_F(SniprShim, FailedInsPutsTheTailBack) {
  // The part past the old end filled first, then rest 821425 (three whole pieces of 256 KiB and
  // a part) moved by less than a piece, then 3000 filler bytes: six positioned writes where
  // fallocate reserves.
  const std::string before = pattern_bytes(3 * 262144 + 35000, 6);
  const std::string after = before.substr(0, 7) + filler(3000) + before.substr(7);
  for (bool fallocate_works : {true, false}) {
    SCOPED_TRACE(fallocate_works ? "with fallocate" : "without fallocate");
    std::vector<std::string> env;
    if (!fallocate_works) env.push_back("SHIM_NO_FALLOCATE=1");
    int at = 1;
    for (;; at++) {
      SCOPED_TRACE("write " + num(at) + " fails");
      ASSERT_LT(at, 100) << "the run never got through";
      TempDir d;
      write_file(d / "t", before);
      std::vector<std::string> e = env;
      e.push_back("SHIM_PWRITE_FAILS_AT=" + num(at));
      RunResult r = run(d.path, {"t", "ins", "7", "3000"}, e);
      if (r.out == lines({"Insert nothing 7 3000", "Ok"})) {
        EXPECT_TRUE(same_bytes(read_file(d / "t"), after));
        break;
      }
      EXPECT_EQ(r.out, lines({"Insert nothing 7 3000", "cannot write t: Input/output error", "Error"}));
      EXPECT_TRUE(same_bytes(read_file(d / "t"), before));
    }
    // The fill, the move and the filler take six writes at the least.
    EXPECT_GE(at, 7);
  }
}

// A failed ins on a sparse file gives back the blocks it reserved for the holes and past the
// end: the disk is not left fuller than before.
TEST_F(SniprShim, FailedInsOnASparseFileGivesItsBlocksBack) {
  TempDir d;
  const std::string head = pattern_bytes(8192, 1), tail = pattern_bytes(8192, 2);
  const std::string before = head + std::string(4u << 20, '\0') + tail;
  int fd = open((d / "t").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(pwrite(fd, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), off_t(before.size() - tail.size())),
            ssize_t(tail.size()));
  fsync(fd);
  struct stat was;
  ASSERT_EQ(fstat(fd, &was), 0);
  close(fd);
  RunResult r = run(d.path, {"t", "ins", "100", "300000"}, {"SHIM_PWRITE_FAILS_AT=3"});
  EXPECT_EQ(r.out, lines({"Insert nothing 100 300000", "cannot write t: Input/output error", "Error"}));
  EXPECT_TRUE(same_bytes(read_file(d / "t"), before));
  struct stat now;
  ASSERT_EQ(stat((d / "t").c_str(), &now), 0);
  EXPECT_EQ(now.st_blocks, was.st_blocks);
}

}  // namespace
