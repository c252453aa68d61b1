// Requests that find no idle slave wait as one pending job each, and start when a slave
// arrives: the lowest waiting job first, the next one on the next slave.
#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

class EndToEndPendingTest : public CoordinatorTest {};

// With no slave the request is accepted and listed PENDING with one job over the whole picture
// and no runner; the first slave to arrive renders all of it.
TEST_F(EndToEndPendingTest, ARequestWithoutSlavesWaitsThenTheArrivingSlaveRendersIt) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kPendingOne);
  const uint32_t id = Submit(SpheresScene(), 160, 120);
  // The lines follow the hand-over's answer.
  ASSERT_TRUE(WaitListed(ListId::kJobs, "Job 1 (0,0)->(159,119) of Request 1 [PENDING]"));
  EXPECT_TRUE(console_.HasLine("New Request 1 (160x120) is pending [NO FREE SLAVES]..."));
  EXPECT_EQ(Lines(ListId::kRequests), std::vector<std::string>{"Request 1 (160x120) [PENDING]"});
  EXPECT_EQ(Lines(ListId::kJobs),
            std::vector<std::string>{"Job 1 (0,0)->(159,119) of Request 1 [PENDING]"});
  EXPECT_EQ(store().runners.size(), 0u);

  StartSlave(0, 100);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, SpheresScene(), 160, 120);
  EXPECT_TRUE(observer_.EverAdded(ListId::kRequests, "Request 1 (160x120) [WORKING]"));
  EXPECT_TRUE(observer_.EverAdded(ListId::kJobs, "Job 1 (0,0)->(159,119) of Request 1 [WORKING]"));
  EXPECT_TRUE(observer_.EverAdded(
      ListId::kSlaves,
      DottedAddress(SlaveAddress(Site::kPendingOne, 0)) + " power = 100 [WORKING]"));
  ExpectQuiet({{SlaveAddress(Site::kPendingOne, 0), 100}});
}

// Two pending requests and one slave: only the job in the lower slot starts, the other request
// stays pending; the second slave takes it. Both pictures are exact.
TEST_F(EndToEndPendingTest, TwoPendingRequestsAreServedSlaveBySlave) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kPendingTwo);
  const uint32_t first = Submit(SpheresScene(), 160, 120);
  const uint32_t second = Submit(TowersScene(), 160, 120);
  ASSERT_TRUE(WaitListed(ListId::kJobs, "Job 2 (0,0)->(159,119) of Request 2 [PENDING]"));
  EXPECT_EQ(Lines(ListId::kJobs),
            (std::vector<std::string>{"Job 1 (0,0)->(159,119) of Request 1 [PENDING]",
                                      "Job 2 (0,0)->(159,119) of Request 2 [PENDING]"}));

  // The first slave is slow (60 ms a row, 7 s in all, far more than a slave takes to start even
  // on a loaded machine), so that it is still busy with the first request when the second
  // slave arrives; its estimate stays below 20 s, so nothing is rebalanced.
  SlaveProcess* a = StartSlave(0, 100, {"--row-delay-ms", "60"});
  ASSERT_NE(a, nullptr);
  const std::string job1 = "Job 1 (0,0)->(159,119) of Request 1 [WORKING]";
  ASSERT_TRUE(WaitAdded(ListId::kJobs, job1));
  EXPECT_EQ(
      observer_.ListWhen(ListId::kRequests, ListId::kJobs, job1),
      (std::vector<std::string>{"Request 1 (160x120) [WORKING]", "Request 2 (160x120) [PENDING]"}));
  EXPECT_EQ(observer_.ListWhen(ListId::kJobs, ListId::kJobs, job1),
            (std::vector<std::string>{job1, "Job 2 (0,0)->(159,119) of Request 2 [PENDING]"}));

  SlaveProcess* b = StartSlave(1, 100);
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(WaitFinished(second));
  ASSERT_TRUE(WaitFinished(first));
  ExpectPictureExact(first, SpheresScene(), 160, 120);
  ExpectPictureExact(second, TowersScene(), 160, 120);
  EXPECT_TRUE(observer_.EverAdded(ListId::kSlaves, a->address() + " power = 100 [WORKING]"));
  EXPECT_TRUE(observer_.EverAdded(ListId::kJobs, "Job 2 (0,0)->(159,119) of Request 2 [WORKING]"));
  EXPECT_TRUE(observer_.EverAdded(ListId::kSlaves, b->address() + " power = 100 [WORKING]"));
  ExpectQuiet({{SlaveAddress(site_, 0), 100}, {SlaveAddress(site_, 1), 100}});
}

}  // namespace
}  // namespace dryx::e2e
