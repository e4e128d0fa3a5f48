// SPDX-License-Identifier: MIT
// snipr's standard output when the system reports a failed write without a reason.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "run_program.h"

namespace {

// A write to standard output that fails with errno left at 0, as a broken
// driver or file system may report it.
const char *const kShimSource = R"(
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <sys/types.h>
ssize_t write(int fd, const void *b, size_t n) {
  ssize_t (*real)(int, const void *, size_t) =
      (ssize_t (*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  if (fd == 1) { errno = 0; return -1; }
  return real(fd, b, n);
}
)";

}  // namespace

// A lost line is a failure even when the system gives no reason for it: the
// reason said is then an I/O error, and the run fails.
TEST(SniprOutput, FailedWriteWithoutAReasonIsStillAFailure) {
  TempDir shim;
  if (!build_shim(shim.path, kShimSource)) GTEST_SKIP() << "no C compiler to build the interposer";
  TempDir dir;
  write_file(dir / "t", "0000");
  RunOptions opt;
  opt.cwd = dir.path;
  opt.env = shim_env(shim.path, {});
  RunResult r = run_program(SNIPR_BIN, {"t", "chc", "48"}, opt);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "snipr: cannot write to standard output: Input/output error\n");
  EXPECT_EQ(read_file(dir / "t"), "0000");
}
