// dbtool beside a program that has the database open: the readers still
// read and say that what they show may be changing, check and audit prove
// nothing then, recover refuses to copy a database that is being written,
// and `run` names the other program. Readers beside readers say nothing.
#include <string>
#include <vector>

#include "tests/support/db_util.h"
#include "tests/support/holder.h"

namespace {

class DbtoolLocks : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ASSERT_EQ(run("mksample", {"old", "-n", "60", "--delete", "3"}).status, 0);
    ASSERT_EQ(run("dbmove", {"old", "new"}).status, 0);
  }
};

const char HELD[] = "dbtool: old is open in another program, which may be writing it: what is read may be changing\n";

TEST_F(DbtoolLocks, ReadersBesideAWriterSayWhatTheySee) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errEnd;  // the last line of standard error
  };
  const std::string unproven = "not proven, since a program had the database open: run it again once that "
                               "program has closed it\n";
  const Case cases[] = {
      {{"info", "old"}, 0, HELD},
      {{"dump", "old"}, 0, HELD},
      {{"keys", "old"}, 0, HELD},
      {{"check", "old"}, 1, "dbtool: check: " + unproven},
      {{"audit", "old", "new"}, 1, "dbtool: audit: " + unproven},
      {{"recover", "old", "fixed"}, 2,
       "dbtool: old: stop the program that has it open (or let it close the database), then recover it\n"},
  };
  Holder writer("old", true);
  ASSERT_TRUE(writer.opened());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = run("dbtool", c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(HELD), std::string::npos) << r.err;
    ASSERT_GE(r.err.size(), c.errEnd.size());
    EXPECT_EQ(r.err.substr(r.err.size() - c.errEnd.size()), c.errEnd);
  }
  EXPECT_FALSE(exists("fixed.dt"));
  EXPECT_EQ(writer.release(), 0);
}

TEST_F(DbtoolLocks, ReadersBesideAReaderSayNothing) {
  Holder reader("old", false);
  ASSERT_TRUE(reader.opened());
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"check", "old", "--quiet"}, {"audit", "old", "new"}, {"recover", "old", "fixed"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = run("dbtool", args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("another program"), std::string::npos) << r.err;
  }
  EXPECT_EQ(reader.release(), 0);
}

TEST_F(DbtoolLocks, RunNamesTheOtherProgram) {
  Holder writer("new", true);
  ASSERT_TRUE(writer.opened());
  const std::string script = "open new\nopen old\n";
  RunResult r = run("dbtool", {"run"}, false, &script);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "open 0\nopen 1\n");
  EXPECT_EQ(r.err, "dbtool: line 1: new.dt is open in another program: stop it or wait for it to close the database\n");
  EXPECT_EQ(writer.release(), 0);
}

}  // namespace
