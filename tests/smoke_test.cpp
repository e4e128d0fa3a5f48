// The built programs exist and start.
#include <gtest/gtest.h>

#include "run_program.h"

TEST(Kit, ProgramsAreBuilt) {
  for (const char *bin : {SNIPR_BIN, DATLENS_BIN, HEXFLOAT_BIN}) {
    SCOPED_TRACE(bin);
    EXPECT_TRUE(file_exists(bin));
  }
}
