#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

class RenderTest : public CoordinatorTest {};

TEST_F(RenderTest, ThreeSlavesSplitTheColumnsAndThePictureIsExact) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(1);
  StartSlave(0, 100);
  StartSlave(1, 100);
  StartSlave(2, 200);
  const uint32_t id = Submit(RoomScene(), 640, 480);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, RoomScene(), 640, 480);
}

}  // namespace
}  // namespace dryx::e2e
