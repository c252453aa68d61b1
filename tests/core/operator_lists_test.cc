// The operator lists: sorted ignoring case, the index an add returns, delete by index, the
// whole-key find, the line update and the line formats.
#include "core/operator_lists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wire/protocol.h"

namespace dryx {
namespace {

using ::testing::ElementsAre;

uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  EXPECT_TRUE(ParseDottedAddress(dotted, a));
  return a;
}

// Records every change the lists report.
class RecordingObserver final : public ListObserver {
 public:
  void OnListChange(const ListChange& change) override { changes.push_back(change); }
  std::vector<ListChange> changes;
};

class OperatorListsTest : public ::testing::Test {
 protected:
  int AddJob(uint32_t id, const char* state = "WORKING") {
    return lists_.Add(ListId::kJobs, JobLine(id, 0, 0, 9, 9, 1, state));
  }
  std::vector<std::string> Jobs() const { return lists_.Lines(ListId::kJobs); }
  int FindJob(uint32_t id) const { return FindListLine(lists_, ListId::kJobs, id); }

  OperatorLists lists_;
};

TEST_F(OperatorListsTest, JobLinesSortAsText) {
  EXPECT_EQ(AddJob(1), 0);
  EXPECT_EQ(AddJob(2), 1);
  EXPECT_EQ(AddJob(10), 1);  // "Job 10" sorts between "Job 1" and "Job 2"
  EXPECT_THAT(Jobs(), ElementsAre(JobLine(1, 0, 0, 9, 9, 1, "WORKING"),
                                  JobLine(10, 0, 0, 9, 9, 1, "WORKING"),
                                  JobLine(2, 0, 0, 9, 9, 1, "WORKING")));
}

TEST(OperatorListsOrderTest, AddReturnsTheSortedIndexInAnyOrderOfArrival) {
  struct Case {
    std::vector<uint32_t> ids;
    std::vector<int> indices;  // what each add returns
  };
  const Case cases[] = {{{1, 2, 10}, {0, 1, 1}}, {{10, 2, 1}, {0, 1, 0}}, {{2, 1, 10}, {0, 0, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.ids));
    OperatorLists lists;
    std::vector<int> got;
    for (uint32_t id : c.ids) got.push_back(lists.Add(ListId::kJobs, JobKey(id)));
    EXPECT_EQ(got, c.indices);
    EXPECT_THAT(lists.Lines(ListId::kJobs), ElementsAre("Job 1", "Job 10", "Job 2"));
  }
}

TEST_F(OperatorListsTest, SortIgnoresCase) {
  EXPECT_EQ(lists_.Add(ListId::kSlaves, "B"), 0);
  EXPECT_EQ(lists_.Add(ListId::kSlaves, "a"), 0);  // 'a' > 'B' in bytes, but not ignoring case
  EXPECT_EQ(lists_.Add(ListId::kSlaves, "C"), 2);
  EXPECT_THAT(lists_.Lines(ListId::kSlaves), ElementsAre("a", "B", "C"));
}

TEST_F(OperatorListsTest, EqualTextGoesAfterTheLinesEqualToIt) {
  EXPECT_EQ(lists_.Add(ListId::kRequests, "same"), 0);
  EXPECT_EQ(lists_.Add(ListId::kRequests, "SAME"), 1);
  EXPECT_THAT(lists_.Lines(ListId::kRequests), ElementsAre("same", "SAME"));
}

TEST_F(OperatorListsTest, ListsAreSeparate) {
  lists_.Add(ListId::kJobs, "Job 1");
  lists_.Add(ListId::kRequests, "Request 1");
  EXPECT_THAT(lists_.Lines(ListId::kJobs), ElementsAre("Job 1"));
  EXPECT_THAT(lists_.Lines(ListId::kRequests), ElementsAre("Request 1"));
  EXPECT_TRUE(lists_.Lines(ListId::kSlaves).empty());
}

TEST_F(OperatorListsTest, LinesAreCutTo63Characters) {
  const std::string long_line(80, 'x');
  lists_.Add(ListId::kJobs, long_line);
  EXPECT_THAT(Jobs(), ElementsAre(std::string(63, 'x')));
}

TEST_F(OperatorListsTest, DeleteByIndexMovesLaterLines) {
  AddJob(1);
  AddJob(10);
  AddJob(2);
  lists_.Delete(ListId::kJobs, 0);
  EXPECT_EQ(FindJob(10), 0);
  EXPECT_EQ(FindJob(2), 1);
}

TEST_F(OperatorListsTest, DeleteOutsideTheListDeletesNothing) {
  AddJob(1);
  lists_.Delete(ListId::kJobs, -1);
  lists_.Delete(ListId::kJobs, 1);
  EXPECT_EQ(Jobs().size(), 1u);
}

TEST_F(OperatorListsTest, FindInEmptyListAndTheDeleteAfterIt) {
  EXPECT_EQ(FindJob(1), -1);
  EXPECT_EQ(RemoveListLine(lists_, ListId::kJobs, 1), -1);
  EXPECT_TRUE(Jobs().empty());
}

TEST_F(OperatorListsTest, FindMatchesWholeKeysOnly) {
  AddJob(12);
  EXPECT_EQ(FindJob(1), -1);  // "Job 1" is not the key of "Job 12 ..."
  AddJob(10);
  AddJob(1);
  EXPECT_EQ(FindJob(1), 0);
  EXPECT_EQ(FindJob(10), 1);
  EXPECT_EQ(FindJob(12), 2);
  EXPECT_EQ(FindJob(2), -1);
}

TEST_F(OperatorListsTest, FindIgnoresCase) {
  lists_.Add(ListId::kJobs, "JOB 7 (0,0)->(1,1) of Request 1 [DONE]");
  EXPECT_EQ(FindJob(7), 0);
}

TEST_F(OperatorListsTest, FindAcceptsKeyAtEndOfLine) {
  lists_.Add(ListId::kRequests, "Request 3");
  EXPECT_EQ(FindListLine(lists_, ListId::kRequests, 3), 0);
}

TEST_F(OperatorListsTest, FindsSlaveLinesWithAndWithoutComma) {
  const uint32_t s1 = Address("10.0.0.1");
  const uint32_t s12 = Address("10.0.0.12");
  lists_.Add(ListId::kSlaves, SlaveLine(s12, 5, "WORKING"));
  EXPECT_EQ(FindListLine(lists_, ListId::kSlaves, s1), -1);
  lists_.Add(ListId::kSlaves, NewSlaveLine(s1, 3));
  EXPECT_THAT(lists_.Lines(ListId::kSlaves),
              ElementsAre("10.0.0.1, power = 3 [IDLE]", "10.0.0.12 power = 5 [WORKING]"));
  EXPECT_EQ(FindListLine(lists_, ListId::kSlaves, s1), 0);
  EXPECT_EQ(FindListLine(lists_, ListId::kSlaves, s12), 1);
  ReplaceListLine(lists_, ListId::kSlaves, s1, SlaveLine(s1, 3, "WORKING"));
  EXPECT_EQ(FindListLine(lists_, ListId::kSlaves, s1), 0);
  EXPECT_THAT(lists_.Lines(ListId::kSlaves),
              ElementsAre("10.0.0.1 power = 3 [WORKING]", "10.0.0.12 power = 5 [WORKING]"));
}

TEST_F(OperatorListsTest, FindsRequestLinesByKey) {
  lists_.Add(ListId::kRequests, RequestLine(11, 640, 480, "WORKING"));
  lists_.Add(ListId::kRequests, RequestLine(1, 320, 200, "PENDING"));
  EXPECT_EQ(FindListLine(lists_, ListId::kRequests, 1), 0);
  EXPECT_EQ(FindListLine(lists_, ListId::kRequests, 11), 1);
  EXPECT_EQ(FindListLine(lists_, ListId::kRequests, 2), -1);
}

TEST_F(OperatorListsTest, ReplaceListLineReplacesAndReturnsTheNewIndex) {
  AddJob(2, "PENDING");
  AddJob(3, "WORKING");
  const int index = ReplaceListLine(lists_, ListId::kJobs, 2, JobLine(2, 0, 0, 9, 9, 1, "DONE"));
  EXPECT_EQ(index, 0);
  EXPECT_THAT(Jobs(),
              ElementsAre(JobLine(2, 0, 0, 9, 9, 1, "DONE"), JobLine(3, 0, 0, 9, 9, 1, "WORKING")));
}

TEST_F(OperatorListsTest, ReplaceOfAnUnlistedKeyOnlyAdds) {
  AddJob(12);
  const int index = ReplaceListLine(lists_, ListId::kJobs, 1, JobLine(1, 0, 0, 9, 9, 1, "WORKING"));
  EXPECT_EQ(index, 0);
  EXPECT_EQ(Jobs().size(), 2u);  // job 12's line is still there
  EXPECT_EQ(FindJob(12), 1);
}

TEST_F(OperatorListsTest, RemoveListLineReturnsTheIndexItDeleted) {
  AddJob(1);
  AddJob(2);
  EXPECT_EQ(RemoveListLine(lists_, ListId::kJobs, 2), 1);
  EXPECT_THAT(Jobs(), ElementsAre(JobLine(1, 0, 0, 9, 9, 1, "WORKING")));
}

TEST_F(OperatorListsTest, ObserverSeesEveryChangeInOrder) {
  RecordingObserver observer;
  lists_.SetObserver(&observer);
  lists_.Add(ListId::kJobs, "Job 2");
  lists_.Add(ListId::kJobs, "Job 1");
  lists_.Delete(ListId::kJobs, 1);
  lists_.Delete(ListId::kJobs, 5);  // nothing deleted, nothing reported
  lists_.SetObserver(nullptr);
  lists_.Add(ListId::kJobs, "Job 3");
  ASSERT_EQ(observer.changes.size(), 3u);
  const auto& c = observer.changes;
  EXPECT_EQ(c[0].kind, ListChange::Kind::kAdded);
  EXPECT_EQ(c[0].index, 0);
  EXPECT_EQ(c[0].text, "Job 2");
  EXPECT_EQ(c[1].kind, ListChange::Kind::kAdded);
  EXPECT_EQ(c[1].index, 0);
  EXPECT_EQ(c[1].text, "Job 1");
  EXPECT_EQ(c[2].kind, ListChange::Kind::kDeleted);
  EXPECT_EQ(c[2].index, 1);
  EXPECT_EQ(c[2].text, "Job 2");
  EXPECT_EQ(c[2].list, ListId::kJobs);
}

TEST_F(OperatorListsTest, ClearEmptiesAllThree) {
  lists_.Add(ListId::kJobs, "a");
  lists_.Add(ListId::kSlaves, "b");
  lists_.Add(ListId::kRequests, "c");
  lists_.Clear();
  EXPECT_TRUE(lists_.Lines(ListId::kJobs).empty());
  EXPECT_TRUE(lists_.Lines(ListId::kSlaves).empty());
  EXPECT_TRUE(lists_.Lines(ListId::kRequests).empty());
}

TEST(ListLineTest, Formats) {
  EXPECT_EQ(RequestLine(3, 640, 480, "PENDING"), "Request 3 (640x480) [PENDING]");
  EXPECT_EQ(JobLine(7, 0, 0, 319, 479, 3, "WORKING"),
            "Job 7 (0,0)->(319,479) of Request 3 [WORKING]");
  EXPECT_EQ(NewSlaveLine(Address("192.168.1.20"), 250), "192.168.1.20, power = 250 [IDLE]");
  EXPECT_EQ(SlaveLine(Address("192.168.1.20"), 250, "IDLE"), "192.168.1.20 power = 250 [IDLE]");
  EXPECT_EQ(JobKey(12), "Job 12");
  EXPECT_EQ(RequestKey(4294967295u), "Request 4294967295");
  EXPECT_EQ(SlaveKey(Address("10.0.0.1")), "10.0.0.1");
}

}  // namespace
}  // namespace dryx
