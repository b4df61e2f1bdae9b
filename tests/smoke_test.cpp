// The quickest proof that the pieces fit: a sample system converts.
#include "tests/support/testutil.h"

class Smoke : public TempDirTest {};

TEST_F(Smoke, SampleSystemConverts) {
  EXPECT_EQ(run("mksample", {"old", "-n", "50"}).status, 0);
  RunResult r = run("dbmove", {"old", "new"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "dbmove: fs created new\ndbmove: 50 records moved from old to new\n");
  EXPECT_EQ(readFile("new.hdr").size(), 330u);
  EXPECT_EQ(readFile("new.dt").size(), 157u + 51u * 1388u);
}
