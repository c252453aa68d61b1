// The operator's figures: rows counted once however strips restart, the ETA from measured row
// rates, and the outcome lines with the reasons and the rows still missing.
#include "core/progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

namespace dryx {
namespace {

using ::testing::HasSubstr;

constexpr int64_t kSecond = 1'000'000'000;

class ProgressBoardTest : public ::testing::Test {
 protected:
  // Rows [from, to) of job `job`'s strip, one every `gap` nanoseconds from `t`; returns the time
  // of the last.
  int64_t Rows(uint32_t job, int from, int to, int64_t t, int64_t gap) {
    for (int y = from; y < to; ++y, t += gap) board_.RowIn(job, y, t);
    return t - gap;
  }
  [[nodiscard]] RequestProgress Request(int64_t now) {
    const FarmProgress farm = board_.Snapshot(now);
    EXPECT_EQ(farm.requests.size(), 1u);
    return farm.requests.empty() ? RequestProgress{} : farm.requests.front();
  }

  ProgressBoard board_;
};

TEST_F(ProgressBoardTest, RowsOfARestartedStripAreCountedOnce) {
  board_.AddRequest(1, 10, 8, 0);
  board_.StartStrip(1, 1, 0, 4, 0, "127.0.0.11", 0);  // left half
  board_.StartStrip(2, 1, 5, 9, 0, "127.0.0.12", 0);  // right half
  Rows(1, 0, 4, kSecond, kSecond);
  Rows(2, 0, 8, kSecond, kSecond);
  board_.EndStrip(2);  // done
  // The left strip's slave is lost: the strip starts again from its first row elsewhere.
  board_.EndStrip(1);
  board_.StartStrip(3, 1, 0, 4, 0, "127.0.0.13", 0);
  Rows(3, 0, 6, 10 * kSecond, kSecond);
  const RequestProgress p = Request(20 * kSecond);
  // 5 columns x 6 rows + 5 columns x 8 rows = 70 of 80 pixels: 7 whole-picture rows.
  EXPECT_EQ(p.rows_received, 7);
  EXPECT_EQ(p.rows_total, 8);
  EXPECT_DOUBLE_EQ(p.percent, 87.5);
  EXPECT_DOUBLE_EQ(p.elapsed_s, 20.0);
  ASSERT_EQ(p.strips.size(), 1u);  // the right one has ended with its rows
  EXPECT_EQ(p.strips[0].x_begin, 0);
  EXPECT_EQ(p.strips[0].x_end, 5);
  EXPECT_EQ(p.strips[0].rows_received, 6);
  EXPECT_EQ(p.strips[0].slave, "127.0.0.13");
}

TEST_F(ProgressBoardTest, EtaFollowsTheSlowestMeasuredStrip) {
  board_.SlaveIn("127.0.0.11");
  board_.SlaveIn("127.0.0.12");
  board_.AddRequest(1, 4, 100, 0);
  board_.StartStrip(1, 1, 0, 1, 0, "127.0.0.11", 0);
  board_.StartStrip(2, 1, 2, 3, 0, "127.0.0.12", 0);
  EXPECT_LT(Request(0).eta_s, 0) << "no row yet: not known";
  Rows(1, 0, 1, kSecond, kSecond);
  EXPECT_LT(Request(kSecond).eta_s, 0) << "one row gives no rate";
  // Slave 11: 10 rows a second, 50 rows in; slave 12: 5 rows a second, 25 rows in.
  const int64_t t1 = Rows(1, 1, 50, kSecond + kSecond / 10, kSecond / 10);
  const int64_t t2 = Rows(2, 0, 25, kSecond, kSecond / 5);
  const int64_t now = std::max(t1, t2);
  const RequestProgress p = Request(now);
  // Strip 2 needs 75 more rows at 5 a second, from its last row on.
  EXPECT_NEAR(p.eta_s, 75 / 5.0 - static_cast<double>(now - t2) / kSecond, 1e-6);
  const FarmProgress farm = board_.Snapshot(now);
  ASSERT_EQ(farm.slaves.size(), 2u);
  EXPECT_NEAR(farm.slaves[0].rows_per_s, 10.0, 1e-6);
  EXPECT_NEAR(farm.slaves[1].rows_per_s, 5.0, 1e-6);
  EXPECT_EQ(farm.slaves[1].request_id, 1u);
  EXPECT_EQ(farm.slaves[1].x_begin, 2);
  EXPECT_EQ(farm.slaves[1].x_end, 4);
}

TEST_F(ProgressBoardTest, RowsNoStripCoversLeaveTheEtaUnknown) {
  board_.AddRequest(1, 4, 10, 0);
  board_.StartStrip(1, 1, 0, 1, 0, "127.0.0.11", 0);  // columns 2-3 wait for a slave
  Rows(1, 0, 5, kSecond, kSecond);
  EXPECT_LT(Request(6 * kSecond).eta_s, 0);
}

TEST_F(ProgressBoardTest, OutcomesTellHowEachRequestEnded) {
  board_.AddRequest(1, 4, 2, 0);
  board_.AddRequest(2, 4, 2, 0);
  board_.AddRequest(3, 6, 4, 0);
  EXPECT_EQ(board_.Outcome(1).outcome, RequestOutcome::kWorking);
  EXPECT_EQ(board_.Outcome(9).outcome, RequestOutcome::kUnknown);
  board_.MarkCancelled(2);
  board_.StartStrip(1, 3, 0, 2, 0, "127.0.0.11", 0);
  Rows(1, 0, 4, 0, 1);
  board_.MarkFailed(3, "slave 127.0.0.12 answered REQUESTFAILED");
  board_.MarkFailed(3, "slave 127.0.0.12 answered REQUESTFAILED");  // a second strip, same slave
  board_.MarkFailed(3, "scene file /s/a.ryx: no such file.");
  std::vector<std::string> states;
  std::vector<std::string> failures;
  for (const RequestProgress& r : board_.Snapshot(0).requests) {
    states.push_back(r.state);
    failures.push_back(r.failure);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"PENDING", "CANCELLING", "FAILED"}));
  // A live failed request's figures say why, as its outcome will.
  EXPECT_EQ(failures, (std::vector<std::string>{"", "",
                                                "slave 127.0.0.12 answered REQUESTFAILED; "
                                                "scene file /s/a.ryx: no such file"}));
  for (uint32_t id : {1u, 2u, 3u}) board_.EndRequest(id, kSecond);

  const struct {
    uint32_t id;
    RequestOutcome outcome;
    std::string text;
  } cases[] = {
      {1, RequestOutcome::kFinished, "Request 1 finished."},
      {2, RequestOutcome::kCancelled, "Request 2 cancelled."},
      {3, RequestOutcome::kFailed,
       "Request 3 failed: slave 127.0.0.12 answered REQUESTFAILED; scene file /s/a.ryx: no such "
       "file; missing rows 0-3 of columns 3-5; check the scene on a slave with only the "
       "request's files in an empty directory: dryx-slave --render-to OUT.png SCENE."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const OutcomeReport r = board_.Outcome(c.id);
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.text, c.text);
  }
  EXPECT_TRUE(board_.Snapshot(kSecond).requests.empty()) << "ended requests are not shown";
}

// However many requests end after it, a request's outcome stays known for the whole run: `wait`
// and the exit status read it (the figures of the oldest are let go, the outcome line is not).
TEST_F(ProgressBoardTest, OutcomesOutliveTheFiguresOfOldRequests) {
  const uint32_t last = static_cast<uint32_t>(ProgressBoard::kEndedKept) * 2;
  for (uint32_t id = 1; id <= last; ++id) {
    board_.AddRequest(id, 4, 2, 0);
    if (id == 1) board_.MarkFailed(1, "slave 127.0.0.12 answered REQUESTFAILED");
    if (id == 2) board_.MarkCancelled(2);
    board_.EndRequest(id, kSecond);
  }
  board_.AddRequest(last + 1, 4, 2, 0);  // the intake is where old figures are let go
  const OutcomeReport failed = board_.Outcome(1);
  EXPECT_EQ(failed.outcome, RequestOutcome::kFailed);
  EXPECT_THAT(failed.text, HasSubstr("Request 1 failed: slave 127.0.0.12 answered REQUESTFAILED;"));
  EXPECT_EQ(board_.Outcome(2).outcome, RequestOutcome::kCancelled);
  EXPECT_EQ(board_.Outcome(3).text, "Request 3 finished.");
  EXPECT_EQ(board_.Outcome(last + 1).outcome, RequestOutcome::kWorking);
  EXPECT_EQ(board_.Outcome(last + 2).outcome, RequestOutcome::kUnknown);
  board_.Clear();
  EXPECT_EQ(board_.Outcome(1).outcome, RequestOutcome::kUnknown) << "a new run starts empty";
}

TEST_F(ProgressBoardTest, MissingRowsNameEachRunOfColumns) {
  board_.AddRequest(1, 6, 4, 0);
  board_.StartStrip(1, 1, 0, 1, 0, "a", 0);
  board_.StartStrip(2, 1, 2, 2, 0, "b", 0);
  Rows(1, 0, 4, 0, 1);  // columns 0-1 complete
  Rows(2, 0, 2, 0, 1);  // column 2 up to row 1
  board_.MarkFailed(1, "x");
  board_.EndRequest(1, 1);
  EXPECT_THAT(board_.Outcome(1).text,
              HasSubstr("missing rows 2-3 of column 2, rows 0-3 of columns 3-5;"));
}

// A part of the picture as the outlines show it: columns, rows and the slave that delivered it.
using Part = std::tuple<int, int, int, int, std::string>;
std::vector<Part> Parts(const std::vector<StripProgress>& strips, bool live) {
  std::vector<Part> parts;
  for (const StripProgress& s : strips) {
    parts.emplace_back(s.x_begin, s.x_end, s.y_begin, live ? s.rows_total : s.rows_received,
                       s.slave);
  }
  return parts;
}

// Every re-split is followed, however seldom the figures are read: a stopped strip keeps the
// rows it delivered under its slave's name, the strips that resume it start at its first
// missing row, and a strip that starts again from the top takes its columns over whole.
TEST_F(ProgressBoardTest, PartsFollowEveryResplitWithTheSlaveThatDeliveredThem) {
  board_.AddRequest(1, 30, 10, 0);
  board_.StartStrip(1, 1, 0, 9, 0, "a", 0);
  board_.StartStrip(2, 1, 10, 29, 0, "b", 0);
  Rows(1, 0, 10, 0, 1);
  board_.EndStrip(1);  // done
  Rows(2, 0, 4, 0, 1);
  // Job 2 is stopped at row 4; its rows 4 down are split between c (keeping the id) and b.
  board_.EndStrip(2);
  board_.StartStrip(2, 1, 10, 19, 4, "c", 0);
  board_.StartStrip(3, 1, 20, 29, 4, "b", 0);
  RequestProgress p = Request(1);
  EXPECT_EQ(Parts(p.parts, false), (std::vector<Part>{{0, 10, 0, 10, "a"}, {10, 30, 0, 4, "b"}}));
  EXPECT_EQ(Parts(p.strips, true), (std::vector<Part>{{10, 20, 4, 10, "c"}, {20, 30, 4, 10, "b"}}));

  // c fails after rows 4-6 and a resumes at row 7 (the adaptive mode); b fails after rows 4-5
  // and d renders its strip again from the top (the plain mode).
  Rows(2, 4, 7, 0, 1);
  board_.EndStrip(2);
  board_.StartStrip(4, 1, 10, 19, 7, "a", 0);
  Rows(3, 4, 6, 0, 1);
  board_.EndStrip(3);
  board_.StartStrip(5, 1, 20, 29, 0, "d", 0);
  p = Request(2);
  EXPECT_EQ(Parts(p.parts, false),
            (std::vector<Part>{{0, 10, 0, 10, "a"}, {10, 20, 0, 4, "b"}, {10, 20, 4, 7, "c"}}));
  EXPECT_EQ(Parts(p.strips, true), (std::vector<Part>{{10, 20, 7, 10, "a"}, {20, 30, 0, 10, "d"}}));

  Rows(4, 7, 10, 0, 1);
  Rows(5, 0, 10, 0, 1);
  board_.EndRequest(1, 3);  // the last strips end with it
  const OutcomeReport outcome = board_.Outcome(1);
  EXPECT_EQ(outcome.outcome, RequestOutcome::kFinished);
  EXPECT_EQ(Parts(outcome.parts, false), (std::vector<Part>{{0, 10, 0, 10, "a"},
                                                            {10, 20, 0, 4, "b"},
                                                            {10, 20, 4, 7, "c"},
                                                            {10, 20, 7, 10, "a"},
                                                            {20, 30, 0, 10, "d"}}));
}

// A strip that ends before its first row leaves nothing, and cuts nothing of what it did not
// deliver above its first row.
TEST_F(ProgressBoardTest, AStripWithoutRowsLeavesNoPart) {
  board_.AddRequest(1, 4, 6, 0);
  board_.StartStrip(1, 1, 0, 3, 0, "a", 0);
  Rows(1, 0, 2, 0, 1);
  board_.EndStrip(1);
  board_.StartStrip(2, 1, 0, 3, 2, "b", 0);
  board_.EndStrip(2);  // failed at once
  const RequestProgress p = Request(1);
  EXPECT_TRUE(p.strips.empty());
  EXPECT_EQ(Parts(p.parts, false), (std::vector<Part>{{0, 4, 0, 2, "a"}}));
}

TEST_F(ProgressBoardTest, AnEmptyPictureIsCompleteAtOnce) {
  board_.AddRequest(1, 0, 0, 0);
  const RequestProgress p = Request(kSecond);
  EXPECT_EQ(p.rows_total, 0);
  EXPECT_DOUBLE_EQ(p.eta_s, 0);
  EXPECT_DOUBLE_EQ(p.percent, 0);
}

}  // namespace
}  // namespace dryx
