// What a resumed request still has to render: the rectangles MissingRows makes of the pieces
// that were on disk.
#include "coordinator/resume.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dryx {
namespace {

std::string Show(const std::vector<Picture::Published>& rects) {
  std::string s;
  for (const Picture::Published& r : rects) {
    s += "[" + std::to_string(r.x0) + "+" + std::to_string(r.columns) + " from " +
         std::to_string(r.y0) + " x" + std::to_string(r.rows) + "]";
  }
  return s;
}

TEST(MissingRows, StartEachColumnAtItsFirstRowNotOnDisk) {
  struct Case {
    const char* name;
    std::vector<Picture::Published> on_disk;
    size_t max_jobs;
    const char* missing;
  };
  const Case cases[] = {
      {"nothing on disk", {}, 16, "[0+40 from 0 x30]"},
      {"everything on disk", {{0, 40, 0, 30}}, 16, ""},
      {"two strips at different rows",
       {{0, 10, 0, 5}, {10, 30, 0, 12}},
       16,
       "[0+10 from 5 x25][10+30 from 12 x18]"},
      // A stopped job resumed lower down in its own columns: its pieces follow on.
      {"a strip continued", {{0, 40, 0, 8}, {0, 40, 8, 4}}, 16, "[0+40 from 12 x18]"},
      // Rows below a gap are not trusted as a column's top: rendered again.
      {"a piece below a gap", {{0, 40, 0, 3}, {0, 40, 10, 5}}, 16, "[0+40 from 3 x27]"},
      {"neighbours with the same first row join",
       {{0, 20, 0, 6}, {20, 20, 0, 6}},
       16,
       "[0+40 from 6 x24]"},
      {"a finished strip between two",
       {{0, 10, 0, 2}, {10, 10, 0, 30}, {20, 20, 0, 4}},
       16,
       "[0+10 from 2 x28][20+20 from 4 x26]"},
      // Too many: the narrowest joins its right neighbour, from the lower first row.
      {"capped",
       {{0, 10, 0, 2}, {10, 5, 0, 9}, {15, 25, 0, 4}},
       2,
       "[0+10 from 2 x28][10+30 from 4 x26]"},
      {"pieces beyond the picture are cut", {{30, 20, 0, 50}}, 16, "[0+30 from 0 x30]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Show(MissingRows(40, 30, c.on_disk, c.max_jobs)), c.missing);
  }
}

}  // namespace
}  // namespace dryx
