// SPDX-License-Identifier: MIT
// The rules every program shares, in process: a name shown on a terminal,
// the signals whose default ends a process, writing a buffer whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include "common/streams.h"
#include "common/ending.h"

namespace {

// The name as shown, fed in pieces that end at each of the cut positions.
std::string shown(const std::string &name, const std::set<size_t> &cuts = {}) {
  KitNameState st = {false};
  std::string out;
  char buf[KIT_NAME_OUT_MAX];
  size_t from = 0;
  for (size_t at = 0; at <= name.size(); at++) {
    if (at < name.size() && !cuts.count(at)) continue;
    // A piece ends here: the state alone carries what it left open.
    for (size_t i = from; i < at; i++)
      out.append(buf, kit_name_feed(&st, static_cast<unsigned char>(name[i]), buf));
    from = at;
  }
  out.append(buf, kit_name_end(&st, buf));
  return out;
}

}  // namespace

TEST(KitNames, ControlBytesShowAsTextAndTheRestAsItIs) {
  struct Row {
    const char *name;
    std::string in, want;
  };
  const Row rows[] = {
      {"C names", "\a\b\t\v\f\r", "\\a\\b\\t\\v\\f\\r"},
      {"ESC and the other low bytes in octal", std::string("\x1b[2J\x01\x1f", 6) + std::string(1, '\0'),
       "\\033[2J\\001\\037\\000"},
      {"DEL", "a\x7f", "a\\177"},
      {"a line end stays one, a backslash stays itself", "a\nb\\c", "a\nb\\c"},
      {"C1 controls in UTF-8", "\xc2\x80\xc2\x9b\xc2\x9f", "\\302\\200\\302\\233\\302\\237"},
      {"C2 before a printable UTF-8 byte is a character", "\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},
      {"C2 before an ASCII byte or another C2", "\xc2x\xc2\xc2\x9b", "\xc2x\xc2\\302\\233"},
      {"C2 at the very end", "ab\xc2", "ab\xc2"},
      {"printable UTF-8 and 8-bit bytes", "caf\xc3\xa9 \xe2\x82\xac \xff\x80", "caf\xc3\xa9 \xe2\x82\xac \xff\x80"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(shown(row.in), row.want);
  }
}

// However the bytes are cut into pieces, the shown text is the same as for
// the whole name: a C2 that ends a piece waits for the byte after it.
TEST(KitNames, PiecesSplitAnywhereShowAsTheWhole) {
  const std::string name = "a\xc2\x9b" "1m\xc2\xa0\x1b\xc2" "x\t\xc2";
  const std::string whole = shown(name);
  EXPECT_EQ(whole, "a\\302\\2331m\xc2\xa0\\033\xc2x\\t\xc2");
  for (size_t i = 0; i <= name.size(); i++) {
    for (size_t j = i; j <= name.size(); j++) {
      SCOPED_TRACE("cut at " + std::to_string(i) + " and " + std::to_string(j));
      EXPECT_EQ(shown(name, {i, j}), whole);
    }
  }
}

// The table holds exactly the signals whose default action ends a process,
// as a child shows by dying of each: not SIGKILL (nothing can catch it), nor
// a signal whose default stops, continues or is ignored.
TEST(KitSignals, TableHoldsEverySignalWhoseDefaultEndsAProcess) {
  int listed[KIT_ENDING_MAX];
  int n = kit_ending_signals(listed, KIT_ENDING_MAX);
  std::set<int> table(listed, listed + n);
  EXPECT_EQ(table.size(), size_t(n)) << "a signal listed twice";
  EXPECT_TRUE(table.count(SIGRTMIN) && table.count(SIGRTMAX));
  std::set<int> ending;
  for (int sig = 1; sig <= SIGRTMAX; sig++) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      struct rlimit no_core = {0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(sig, SIG_DFL);
      sigset_t all;
      sigemptyset(&all);
      sigprocmask(SIG_SETMASK, &all, nullptr);
      raise(sig);
      _exit(0);  // the signal stopped, ignored or continued it
    }
    int st = 0;
    // A stopped child is continued, so that it can go on to its exit.
    while (waitpid(pid, &st, WUNTRACED) == pid && WIFSTOPPED(st)) kill(pid, SIGCONT);
    if (WIFSIGNALED(st)) ending.insert(sig);
  }
  EXPECT_EQ(table, ending);
  // Too little room is never overrun.
  int few[3];
  EXPECT_EQ(kit_ending_signals(few, 3), 3);
}
