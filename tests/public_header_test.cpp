// The public header as C11 and C++17 programs see it: the same struct
// layout as the engine's own C++20, and the interface callable from both
// (C linkage). The C side walks a database with the documented idiom.
#include <algorithm>
#include <vector>

#include "tests/support/db_util.h"
#include "tests/support/header_langs.h"

namespace {

class PublicHeader : public DbTest {};

TEST_F(PublicHeader, StructLayoutIsTheSameInC11Cxx17AndTheEngine) {
  const size_t engine[LAYOUT_FIELDS] = {sizeof(KeyDef), sizeof(KeyDir), sizeof(BtFreeChain),
                                        offsetof(BtFreeChain, why), offsetof(BtRefusal, fileWhy),
                                        offsetof(BtRefusal, err), sizeof(BtRefusal),
                                        offsetof(BtRefusal, file)};
  size_t c[LAYOUT_FIELDS], cxx17[LAYOUT_FIELDS];
  cLayout(c);
  cxx17Layout(cxx17);
  for (int i = 0; i < LAYOUT_FIELDS; i++) {
    EXPECT_EQ(c[i], engine[i]) << "field " << i << " in C";
    EXPECT_EQ(cxx17[i], engine[i]) << "field " << i << " in C++17";
  }
}

TEST_F(PublicHeader, CWalksEveryRecordOnceInBothDirections) {
  // Sizes around the end cases of the idiom: none, one, a repeated key.
  struct Case {
    std::vector<const char*> names;
  };
  const Case cases[] = {{{}}, {{"solo"}}, {{"pike", "ash", "Pike", "elm", "ash"}}};
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.names.size());
    std::string name = "towns" + std::to_string(run++);
    std::vector<const char*> cities(c.names.size(), "York");
    int h = cMakeTowns(name.c_str(), c.names.data(), cities.data(), static_cast<int>(c.names.size()));
    ASSERT_GT(h, 0);

    std::vector<int32_t> expected = recsOf(h, 0);
    ASSERT_EQ(expected.size(), c.names.size());
    std::vector<int32_t> seen(10);
    int n = cWalk(h, 0, seen.data(), 10);
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::vector<int32_t>(seen.begin(), seen.begin() + n), expected);
    n = cWalk(h, 1, seen.data(), 10);
    ASSERT_GE(n, 0);
    std::reverse(expected.begin(), expected.end());
    EXPECT_EQ(std::vector<int32_t>(seen.begin(), seen.begin() + n), expected);
    EXPECT_EQ(crossCheck(h), "");
    EXPECT_EQ(btClose(h), 1);
  }
}

TEST_F(PublicHeader, Cxx17FindsByEitherIndexWithoutRegardToCase) {
  const char* names[] = {"pike", "ash", "elm"};
  const char* cities[] = {"York", "Leeds", "Hull"};
  int h = cMakeTowns("towns", names, cities, 3);
  ASSERT_GT(h, 0);
  EXPECT_EQ(cxx17FindInx(h, 0, "ASH"), 3);
  EXPECT_EQ(cxx17FindInx(h, 1, "hull"), 4);
  EXPECT_EQ(cxx17FindInx(h, 1, "Ely"), 0);
  EXPECT_EQ(crossCheck(h), "");
}

}  // namespace
