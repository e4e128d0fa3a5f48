// SPDX-License-Identifier: MIT
// snipr's standard output when the system reports a failed write without a reason.
#include <gtest/gtest.h>

#include <string>

#include "helpers.h"
#include "run_program.h"

namespace {

// A write to standard output that fails with errno left at 0, as a broken
// driver or file system may report it.

}  // namespace

// A lost line is a failure even when the system gives no reason for it: the
// reason said is then an I/O error, and the run fails.
TEST(SniprOutput, FailedWriteWithoutAReasonIsStillAFailure) {
  TempDir dir;
  write_file(dir / "t", "0000");
  RunOptions opt;
  opt.cwd = dir.path;
  opt.env = shim_env("stdout_fails_without_reason", {});
  RunResult r = run_program(SNIPR_BIN, {"t", "chc", "48"}, opt);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "snipr: cannot write to standard output: Input/output error\n");
  EXPECT_EQ(read_file(dir / "t"), "0000");
}
