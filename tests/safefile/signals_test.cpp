// SPDX-License-Identifier: MIT
// Held signals and the one handler for the signals that end a process, in a child process
// each, since both change the process's signal state.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/ending.h"
#include "sf_internal.h"

namespace {

// Runs body in a child and returns its wait status.
template <typename F>
int in_child(F body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return st;
}

bool blocked(int sig) {
  sigset_t now;
  sigprocmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

// An inner hold (as making the temporary file takes) never ends the hold around it, and the
// last release gives back exactly the mask the first hold found: a signal the parent had
// blocked stays blocked, also at the very end of the run.
TEST(SafefileSignals, HoldsNestAndGiveBackTheCallersMask) {
  int st = in_child([] {
    sigset_t parent;
    sigemptyset(&parent);
    sigaddset(&parent, SIGUSR1);
    sigprocmask(SIG_SETMASK, &parent, nullptr);
    sf_signals_begin();
    sf_hold_signals();
    sf_hold_signals();
    sf_release_signals();
    if (!blocked(SIGINT) || !blocked(SIGTERM)) _exit(1);  // the outer hold ended early
    sf_release_signals();
    if (blocked(SIGINT) || !blocked(SIGUSR1)) _exit(2);  // not the mask found
    sf_release_signals();                                // one too many does nothing
    if (!blocked(SIGUSR1)) _exit(3);
    sf_hold_signals();
    sf_end_by_held_signal();
    if (blocked(SIGINT) || !blocked(SIGUSR1)) _exit(4);
  });
  ASSERT_TRUE(WIFEXITED(st)) << "status " << st;
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

int pipe_fd = -1;
void say_a() { (void)!write(pipe_fd, "a", 1); }
void say_b() { (void)!write(pipe_fd, "b", 1); }

// Every action added runs, the last added first and each once however often it was added,
// before the signal ends the process by its own default action; one held meanwhile acts at
// the release. A signal ignored at start stays ignored.
TEST(SafefileSignals, OneHandlerRunsEveryActionThenTheSignalActs) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int st = in_child([&] {
    close(fds[0]);
    pipe_fd = fds[1];
    signal(SIGHUP, SIG_IGN);
    sf_signals_begin();
    kit_on_end(say_a);
    kit_on_end(say_b);
    kit_on_end(say_a);
    raise(SIGHUP);  // ignored: nothing runs
    sf_hold_signals();
    raise(SIGTERM);
    (void)!write(pipe_fd, "-", 1);  // still here while held
    sf_release_signals();
    _exit(0);
  });
  close(fds[1]);
  char got[8] = {};
  ssize_t n = read(fds[0], got, sizeof got);
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(st)) << "status " << st;
  EXPECT_EQ(WTERMSIG(st), SIGTERM);
  EXPECT_EQ(std::string(got, n > 0 ? static_cast<size_t>(n) : 0), "-ba");
}

}  // namespace
