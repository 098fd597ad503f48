/*
 * Checks two pure helpers of UpdateServerRequest with case tables: SplitTessalineVersion, which
 * cuts a version at its dots into exactly three text pieces, and SortBuildsByVersion, which turns
 * a map from build number to version into pairs ordered newest version first. Each row is one
 * input with its exact expected output, so a change in parsing rules shows as a failing row named
 * by its input or title.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "updater/server/UpdateServerRequest.h"

namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Any count of pieces other than three gives an empty vector; empty pieces are kept, so ".." gives
// three empty strings.
TEST(SplitTessalineVersion, GivesExactlyThreePiecesOrNone) {
  struct Case {
    const char* version;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"1.2.3", {"1", "2", "3"}},
      {"1..3", {"1", "", "3"}},
      {"..", {"", "", ""}},
      {"10.200.3000", {"10", "200", "3000"}},
      {"1.2", {}},
      {"1.2.3.4", {}},
      {"", {}},
      {"123", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateServerRequest::SplitTessalineVersion(c.version), c.pieces) << c.version;
  }
}

TEST(SortBuildsByVersion, OrdersNewestVersionFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> builds;
    Pairs sorted;
  };
  // Worked example: in 1.256.0 only the low 8 bits of 256 remain, 0, so it sorts as 1.0.0, below
  // 1.1.0. Ties follow the map's text order of build numbers, "100" before "200", and
  // 9999999999.0.0 counts as not three numbers.
  const Case cases[] = {
      {"numeric, not text, order",
       {{"100", "1.9.0"}, {"101", "1.10.0"}, {"102", "2.0.0"}},
       {{"102", "2.0.0"}, {"101", "1.10.0"}, {"100", "1.9.0"}}},
      {"patch decides last",
       {{"1", "2.10.3"}, {"2", "2.10.4"}, {"3", "2.9.99"}},
       {{"2", "2.10.4"}, {"1", "2.10.3"}, {"3", "2.9.99"}}},
      {"only the low 8 bits count: 1.256.0 is 1.0.0",
       {{"1", "1.256.0"}, {"2", "1.1.0"}},
       {{"2", "1.1.0"}, {"1", "1.256.0"}}},
      {"blanks and signs are read as numbers",
       {{"1", " 3.0.0"}, {"2", "+4.0.0"}},
       {{"2", "+4.0.0"}, {"1", " 3.0.0"}}},
      {"equal versions keep build order",
       {{"200", "1.0.0"}, {"100", "1.0.0"}},
       {{"100", "1.0.0"}, {"200", "1.0.0"}}},
      {"versions that are not three numbers go last, in build order",
       {{"1", "beta"}, {"2", "1.0.0"}, {"3", "1.2"}, {"4", "3.0.0"}, {"5", "1..3"}, {"6", "9999999999.0.0"}},
       {{"4", "3.0.0"}, {"2", "1.0.0"}, {"1", "beta"}, {"3", "1.2"}, {"5", "1..3"}, {"6", "9999999999.0.0"}}},
      {"empty", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UpdateServerRequest::SortBuildsByVersion(c.builds), c.sorted) << c.name;
  }
}

}  // namespace
