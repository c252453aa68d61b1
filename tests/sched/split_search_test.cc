// SplitSearch against the literal visit of every candidate (split_reference.h): the worked
// examples and edge cases, the scheduler's calls, caller's errors, and a seeded property test.
#include "sched/split_search.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "testing/split_reference.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define DRYX_SPLIT_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define DRYX_SPLIT_SANITIZED 1
#endif
#endif

namespace dryx {
namespace {

// One search: pieces, slaves and the rectangle's rows.
struct SplitCase {
  std::vector<int32_t> widths;
  std::vector<uint32_t> powers;
  int32_t y0 = 0;
  int32_t y1 = 0;
  int a = -1;  // -1: S - 1
  int32_t step = kSplitStep;

  int R() const { return static_cast<int>(widths.size()); }
  int S() const { return static_cast<int>(powers.size()); }
  int column() const { return a < 0 ? S() - 1 : a; }
  SplitRect rect() const { return {0, y0, 0, y1}; }
  std::vector<SlaveRecord> slaves() const {
    std::vector<SlaveRecord> out;
    for (size_t k = 0; k < powers.size(); ++k)
      out.push_back({uint32_t(k + 1), powers[k], SlaveState::kIdle, 0});
    return out;
  }
  // The case in dryx-splitcalc's input format, with the rows and column when unusual.
  std::string Describe() const {
    std::ostringstream out;
    out << int64_t{y1} - y0 + 1;
    for (uint32_t p : powers) out << ' ' << p;
    out << " /";
    for (int32_t w : widths) out << ' ' << w;
    out << "   (y0 " << y0 << ", y1 " << y1 << ", a " << column() << ", step " << step << ")";
    return out.str();
  }
};

SplitCase Rows(std::vector<uint32_t> powers, std::vector<int32_t> widths, int32_t height) {
  return {std::move(widths), std::move(powers), 0, height - 1};
}

// The outcome of one search by either method.
struct Outcome {
  bool accepted = false;
  SplitMatrix best;
  float cost = kSplitStartCost;
  bool matrix_clean = false;
};

Outcome RunFast(const SplitCase& c, float start = kSplitStartCost, SplitMatrix best = {}) {
  const std::vector<SlaveRecord> slaves = c.slaves();
  Outcome o{false, best, start, false};
  SplitMatrix work;
  o.accepted = SplitSearch(work, c.column(), c.R(), c.S(), c.widths, o.best, slaves, c.rect(),
                           o.cost, c.step);
  o.matrix_clean = work.AllZero();
  return o;
}

Outcome RunReference(const SplitCase& c, float start = kSplitStartCost, SplitMatrix best = {}) {
  const std::vector<SlaveRecord> slaves = c.slaves();
  Outcome o{false, best, start, false};
  SplitMatrix work;
  reference::SplitSearch(work, c.column(), c.R(), c.S(), c.widths, o.best, slaves, c.rect(), o.cost,
                         c.step);
  o.accepted = o.cost != start;
  o.matrix_clean = work.AllZero();
  return o;
}

// Fast equals reference: acceptance, every cell, the cost bit for bit. Returns false (after
// reporting) on the first difference, so a property run stops at one clear failure.
bool SameOutcome(const SplitCase& c, float start = kSplitStartCost, SplitMatrix seed = {}) {
  const Outcome fast = RunFast(c, start, seed);
  const Outcome ref = RunReference(c, start, seed);
  const bool same = fast.accepted == ref.accepted && fast.best == ref.best &&
                    std::memcmp(&fast.cost, &ref.cost, sizeof(float)) == 0 && fast.matrix_clean;
  EXPECT_TRUE(same) << c.Describe() << "\n  fast: accepted " << fast.accepted << " cost "
                    << fast.cost << " clean " << fast.matrix_clean << "\n  reference: accepted "
                    << ref.accepted << " cost " << ref.cost;
  for (int r = 0; !same && r < c.R(); ++r) {
    for (int k = 0; k < c.S(); ++k) {
      EXPECT_EQ(fast.best.at(r, k), ref.best.at(r, k)) << "piece " << r << " slave " << k;
    }
  }
  EXPECT_TRUE(ref.matrix_clean);
  return same;
}

// ---- Worked examples, edge cases and the scheduler's calls --------------------------------

struct Example {
  const char* name;
  SplitCase c;
  std::vector<std::vector<int32_t>> shares;  // per piece, slaves 0 .. S - 1; empty: none
  float cost;
};

std::vector<Example> Examples() {
  return {
      {"one piece, powers 100 100 200", Rows({100, 100, 200}, {50}, 20), {{10, 20, 20}}, 4},
      {"two pieces 30 and 50", Rows({100, 100, 200}, {30, 50}, 20), {{10, 20, 0}, {0, 0, 50}}, 5},
      {"one slave takes the whole piece", Rows({100}, {640}, 480), {{640}}, 3072},
      {"width 45 offers 45", Rows({1, 1000}, {45}, 20), {{0, 45}}, 0},
      {"width 45 offers 40", Rows({1, 8}, {45}, 1), {{5, 40}}, 5},
      {"width 0", Rows({100, 100, 200}, {0}, 20), {{0, 0, 0}}, 0},
      {"height 0: the first candidate", Rows({100, 100, 200}, {50}, 0), {{50, 0, 0}}, 0},
      {"a slow slave keeps share 0", Rows({90, 60, 30}, {50}, 30), {{30, 20, 0}}, 10},
      {"two remainders for slave 0 never taken",
       Rows({10000, 100, 100}, {30, 50}, 20),
       {{0, 30, 0}, {50, 0, 0}},
       6},
      {"two pieces, one slave: no candidate", Rows({100}, {10, 10}, 20), {}, kSplitStartCost},
      {"two pieces, two slaves", Rows({100, 100}, {10, 10}, 20), {{10, 0}, {0, 10}}, 2},
      {"failed job 100-199: 60 then 40", Rows({100, 100}, {100}, 480), {{60, 40}}, 288},
      {"pending 640 and 320: one each",
       Rows({100, 100}, {640, 320}, 480),
       {{640, 0}, {0, 320}},
       3072},
      {"three failed jobs, one slave", Rows({100}, {640}, 480), {{640}}, 3072},
      {"stopped job 320-639 at row 200", {{320}, {100, 100}, 200, 479}, {{160, 160}}, 448},
      {"new slave 200 and own slave 100", {{320}, {200, 100}, 100, 479}, {{220, 100}}, 418},
      {"idle 200, 100 and own 100", {{320}, {200, 100, 100}, 100, 479}, {{160, 80, 80}}, 304},
      {"stopped after its last row", {{320}, {100, 100}, 480, 479}, {{320, 0}}, 0},
  };
}

TEST(SplitSearchTest, ExamplesGiveTheirDivision) {
  for (const Example& e : Examples()) {
    SCOPED_TRACE(e.name);
    SplitWorkspace ws;
    ws.best_split.at(0, 0) = 77;  // left alone when nothing is accepted
    const std::vector<SlaveRecord> slaves = e.c.slaves();
    const bool accepted = RunSplitSearch(ws, e.c.widths, slaves, e.c.rect());
    EXPECT_TRUE(ws.split_matrix.AllZero());
    EXPECT_EQ(ws.best_cost, e.cost);
    ASSERT_EQ(accepted, !e.shares.empty());
    if (!accepted) {
      EXPECT_EQ(ws.best_split.at(0, 0), 77);
    }
    for (size_t r = 0; r < e.shares.size(); ++r) {
      for (size_t k = 0; k < e.shares[r].size(); ++k) {
        EXPECT_EQ(ws.share(int(r), int(k)), e.shares[r][k]) << "piece " << r << " slave " << k;
      }
    }
    SameOutcome(e.c);
  }
}

TEST(SplitSearchTest, BestIsLeftAloneWhenNothingBeatsIt) {
  const SplitCase c = Rows({100, 100, 200}, {50}, 20);
  SplitMatrix seed;
  seed.cells.fill(-3);
  for (float start : {4.0f, 3.0f, 0.0f, -1.0f, std::nanf("")}) {
    SCOPED_TRACE(start);
    const Outcome o = RunFast(c, start, seed);
    EXPECT_FALSE(o.accepted);
    EXPECT_EQ(o.best, seed);
    EXPECT_TRUE(o.matrix_clean);
    EXPECT_TRUE(std::memcmp(&o.cost, &start, sizeof(float)) == 0);
  }
  const Outcome o = RunFast(c, 4.5f, seed);  // 4 beats 4.5: every cell overwritten
  EXPECT_TRUE(o.accepted);
  EXPECT_EQ(o.cost, 4.0f);
  SplitMatrix expected;
  expected.at(0, 0) = 10;
  expected.at(0, 1) = 20;
  expected.at(0, 2) = 20;
  EXPECT_EQ(o.best, expected);
}

TEST(SplitSearchTest, ColumnBelowLastKeepsUpperSlavesIdle) {
  // a = 1 with three slaves: slave 2 keeps share 0, its work 0 counts in the cost.
  SplitCase c = Rows({100, 100, 200}, {50}, 20);
  c.a = 1;
  const Outcome o = RunFast(c);
  ASSERT_TRUE(o.accepted);
  EXPECT_EQ(o.best.at(0, 2), 0);
  EXPECT_EQ(o.best.at(0, 0) + o.best.at(0, 1), 50);
  SameOutcome(c);
  c.y1 = -7;  // negative height: works are <= 0, the idle slave's 0 is the cost
  SameOutcome(c);
}

// ---- SplitCost and SplitFeasible -------------------------------------------------------------

TEST(SplitCostTest, QuotientsSummedInFloatLargestWins) {
  struct Row {
    const char* name;
    std::vector<std::vector<int32_t>> cells;  // per piece
    std::vector<uint32_t> powers;
    int32_t y0, y1;
    float cost;
  };
  const std::vector<Row> rows = {
      {"integer quotients", {{10, 20, 20}}, {100, 100, 200}, 0, 19, 4},
      {"truncated quotient", {{7}}, {3}, 0, 0, 2},
      {"product beyond 32 bits", {{2000000000}}, {1000}, 0, 999, 2e9f},
      {"rows beyond 32 bits", {{1}}, {1}, -2147483647 - 1, 2147483647, 4294967296.0f},
      // 2^24 + 1 + 1 in float, in piece order: (2^24 + 1) rounds to 2^24, then + 1 again.
      {"float sum in piece order", {{16777216}, {1}, {1}}, {1}, 0, 0, 16777216.0f},
      {"the same sum, big last", {{1}, {1}, {16777216}}, {1}, 0, 0, 16777218.0f},
      {"negative height: largest of negatives", {{10, 30}}, {1, 1}, 0, -3, -20},
      {"negative quotient truncates to 0", {{1}}, {3}, 0, -2, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SplitMatrix m;
    for (size_t r = 0; r < row.cells.size(); ++r) {
      for (size_t k = 0; k < row.cells[r].size(); ++k) m.at(int(r), int(k)) = row.cells[r][k];
    }
    std::vector<SlaveRecord> slaves;
    for (uint32_t p : row.powers) slaves.push_back({1, p, SlaveState::kIdle, 0});
    const int R = int(row.cells.size()), S = int(row.powers.size());
    const SplitRect rect{0, row.y0, 0, row.y1};
    EXPECT_EQ(SplitCost(m, R, S, slaves, rect), row.cost);
    EXPECT_EQ(reference::SplitCost(m, R, S, slaves, rect), row.cost);
  }
}

TEST(SplitFeasibleTest, AtMostOnePiecePerSlave) {
  SplitMatrix m;
  m.at(0, 0) = 5;
  m.at(1, 1) = 5;
  EXPECT_TRUE(SplitFeasible(m, 2, 2));
  m.at(1, 0) = 5;  // slave 0 with two remainders
  EXPECT_FALSE(SplitFeasible(m, 2, 2));
  EXPECT_TRUE(SplitFeasible(m, 1, 2));  // piece 1 outside R
  SplitMatrix one;
  for (int k = 0; k < 64; ++k) one.at(0, k) = k;  // one piece: cell k of the block
  EXPECT_TRUE(SplitFeasible(one, 1, 64));
  m.at(1, 0) = 0;
  m.at(7, 7) = 1;
  m.at(3, 7) = -1;
  EXPECT_FALSE(SplitFeasible(m, 8, 8));
}

// ---- Caller's errors ------------------------------------------------------------------------

TEST(SplitSearchTest, CallerErrorsAcceptNothing) {
  struct Bad {
    const char* name;
    int a, R, S;
    size_t widths, slaves;
    uint32_t power;
    bool dirty_matrix;
    int32_t step = kSplitStep;
  };
  const std::vector<Bad> bad = {
      {"no piece", 0, 0, 1, 1, 1, 100, false},
      {"nine pieces", 1, 9, 2, 9, 2, 100, false},
      {"no slave", 0, 1, 0, 1, 0, 100, false},
      {"65 slaves, one piece", 64, 1, 65, 1, 65, 100, false},
      {"9 slaves, two pieces", 8, 2, 9, 2, 9, 100, false},
      {"a below 0", -1, 1, 2, 1, 2, 100, false},
      {"a at S", 2, 1, 2, 1, 2, 100, false},
      {"fewer widths than R", 1, 2, 2, 1, 2, 100, false},
      {"fewer slaves than S", 2, 1, 3, 1, 2, 100, false},
      {"power 0", 1, 1, 2, 1, 2, 0, false},
      {"power above INT32_MAX", 1, 1, 2, 1, 2, 0x80000000u, false},
      {"working matrix not all 0", 1, 1, 2, 1, 2, 100, true},
      {"step 0", 1, 1, 2, 1, 2, 100, false, 0},
      {"negative step", 1, 1, 2, 1, 2, 100, false, -20},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    std::vector<int32_t> widths(b.widths, 40);
    std::vector<SlaveRecord> slaves(b.slaves, SlaveRecord{1, 100, SlaveState::kIdle, 0});
    if (!slaves.empty()) slaves.back().power = b.power;
    SplitMatrix work, best;
    work.at(0, 0) = b.dirty_matrix ? 1 : 0;
    best.at(0, 0) = 9;
    [[maybe_unused]] const SplitMatrix work_before = work;
    float cost = kSplitStartCost;
#ifdef NDEBUG
    EXPECT_FALSE(SplitSearch(work, b.a, b.R, b.S, widths, best, slaves, SplitRect{0, 0, 0, 9}, cost,
                             b.step));
    EXPECT_EQ(work, work_before);
    EXPECT_EQ(best.at(0, 0), 9);
    EXPECT_EQ(cost, kSplitStartCost);
#else
    EXPECT_DEATH((void)SplitSearch(work, b.a, b.R, b.S, widths, best, slaves, SplitRect{0, 0, 0, 9},
                                   cost, b.step),
                 "caller");
#endif
  }
#ifdef NDEBUG
  const std::vector<SlaveRecord> zero{{1, 0, SlaveState::kIdle, 0}};
  EXPECT_TRUE(std::isinf(SplitCost(SplitMatrix{}, 1, 1, zero, SplitRect{})));
  EXPECT_FALSE(SplitFeasible(SplitMatrix{}, 2, 9));
#endif
}

TEST(SplitSearchTest, NegativeWidthHasNoCandidate) {
  for (const SplitCase& c :
       {Rows({100, 200}, {-5}, 10), Rows({100, 200, 300}, {40, -1}, 10), Rows({100}, {-20}, 10)}) {
    SCOPED_TRACE(c.Describe());
    EXPECT_FALSE(RunFast(c).accepted);
    SameOutcome(c);
  }
}

// ---- Seeded property test ------------------------------------------------------------------

// Random searches small enough for the reference: widths shrink as slaves are added so that the
// visit stays within `budget` candidates.
class CaseGenerator {
 public:
  explicit CaseGenerator(uint64_t seed, double budget = 4000) : rng_(seed), budget_(budget) {}

  SplitCase OnePiece() {
    static constexpr int kCap[] = {700, 700, 700, 300, 160, 100};
    SplitCase c;
    const int S = Uniform(1, 6);
    c.widths = {Width(kCap[S - 1])};
    Finish(c, S);
    return c;
  }

  // R pieces and S slaves, S from R (or 1 with `fewer`) to max_s, but no more than the visit of
  // R zero widths allows: each slave is offered share 0 once per piece.
  SplitCase Pieces(int min_r, int max_r, int max_s, double budget, bool fewer = false) {
    SplitCase c;
    const int R = Uniform(min_r, max_r);
    while (max_s > 1 && std::pow(R, max_s - 1) > budget / 2) --max_s;
    const int S = Uniform(fewer || R > max_s ? 1 : R, max_s);
    const double per_slave = S > 1 ? std::pow(budget, 1.0 / (S - 1)) : 1e9;
    int cap = int(std::min(700.0, std::max(0.0, (per_slave / R - 1) * 30)));
    for (;; cap /= 2) {  // all widths 0 fit the budget, so this ends
      c.widths.clear();
      for (int r = 0; r < R; ++r) c.widths.push_back(Chance(0.1) ? 0 : Width(cap));
      if (reference::SplitVisits(R, S, c.widths) <= budget) break;
    }
    Finish(c, S);
    return c;
  }

  SplitCase Next() {
    if (Chance(0.5)) return OnePiece();
    return Pieces(2, 4, 5, budget_, Chance(0.05));
  }

  // A wide farm: many slaves, widths of a few steps.
  SplitCase Wide(int min_s, int max_s, double budget) {
    SplitCase c;
    const int S = Uniform(min_s, max_s);
    do {
      c.widths = {Uniform(0, 60)};
    } while (reference::SplitVisits(1, S, c.widths) > budget);
    Finish(c, S);
    return c;
  }

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

 private:
  int32_t Width(int cap) {
    if (Chance(0.3)) return 20 * Uniform(0, cap / 20);
    return Uniform(0, cap);
  }

  void Finish(SplitCase& c, int S) {
    c.powers = Powers(S);
    SetRows(c);
    if (Chance(0.05)) c.a = Uniform(0, S - 1);
    if (Chance(0.01)) c.widths[Uniform(0, c.R() - 1)] = -Uniform(1, 50);
  }

  std::vector<uint32_t> Powers(int S) {
    static constexpr uint32_t kCommon[] = {50, 100, 100, 200, 300};
    std::vector<uint32_t> p(S);
    const int mode = Uniform(0, 3);
    const uint32_t same = Uniform(1, 1000);
    for (uint32_t& x : p) {  // all equal, common values, any, or half of them 100
      const uint32_t any = Uniform(1, 1000);
      const uint32_t by_mode[] = {same, kCommon[Uniform(0, 4)], any, Chance(0.5) ? 100u : any};
      x = by_mode[mode];
    }
    return p;
  }

  void SetRows(SplitCase& c) {
    const double pick = std::uniform_real_distribution<double>(0, 1)(rng_);
    c.y0 = Uniform(0, 100);
    if (pick < 0.90) {
      c.y1 = c.y0 + Uniform(0, 1200) - 1;
    } else if (pick < 0.97) {  // quotients above 2^24: float rounding decides ties
      for (uint32_t& x : c.powers) x = Uniform(1, 7);
      c.y0 = -Uniform(0, 1 << 30);
      c.y1 = Uniform(1 << 24, std::numeric_limits<int32_t>::max());
    } else {  // negative height
      c.y1 = c.y0 - Uniform(2, 1000);
    }
  }

  std::mt19937_64 rng_;
  double budget_;
};

#ifdef DRYX_SPLIT_SANITIZED
constexpr int kPropertyCases = 20000;
#else
constexpr int kPropertyCases = 100000;
#endif

TEST(SplitSearchPropertyTest, FastEqualsReference) {
  CaseGenerator gen(0x5eed5011ull);
  int accepted = 0;
  for (int i = 0; i < kPropertyCases; ++i) {
    const SplitCase c = gen.Next();
    if (!SameOutcome(c)) return;
    const Outcome ref = RunReference(c);
    accepted += ref.accepted ? 1 : 0;
    if (ref.accepted && gen.Chance(0.03)) {
      SplitMatrix seed;
      seed.cells.fill(5);
      // Equal to the lowest cost: nothing replaces it. Just above it: the same winner.
      if (!SameOutcome(c, ref.cost, seed)) return;
      if (!SameOutcome(c, std::nextafter(ref.cost, kSplitStartCost), seed)) return;
    }
  }
  EXPECT_GT(accepted, kPropertyCases / 2);
}

// A finer step is the same definition with 20 replaced: the cases above, their widths scaled
// down to the step so the visit stays as small, against the reference at that step.
TEST(SplitSearchPropertyTest, FinerStepsEqualReference) {
  CaseGenerator gen(0xf1e57e95ull);
  constexpr int32_t kSteps[] = {1, 2, 3, 7, 10};
  for (int i = 0; i < kPropertyCases / 20; ++i) {
    SplitCase c = gen.Next();
    c.step = kSteps[gen.Uniform(0, 4)];
    for (int32_t& w : c.widths) {
      if (w > 0) w = w * c.step / kSplitStep + gen.Uniform(0, c.step - 1);
    }
    if (reference::SplitVisits(c.R(), c.S(), c.widths, c.step) > 20000) continue;
    if (!SameOutcome(c)) return;
  }
}

// With step 1 equal slaves share 1920 columns evenly (30 each over 64 slaves), where step 20
// leaves 16 of them without columns.
TEST(SplitSearchTest, StepOneSharesEvenlyAcrossSixtyFourSlaves) {
  SplitCase c;
  c.widths = {1920};
  c.powers.assign(64, 100);
  c.y1 = 1079;
  c.step = 1;
  const Outcome fine = RunFast(c);
  ASSERT_TRUE(fine.accepted);
  for (int k = 0; k < 64; ++k) EXPECT_EQ(fine.best.at(0, k), 30) << "slave " << k;
  c.step = kSplitStep;
  const Outcome coarse = RunFast(c);
  ASSERT_TRUE(coarse.accepted);
  EXPECT_LT(fine.cost, coarse.cost);
}

TEST(SplitSearchPropertyTest, WideFarmsAndManyPiecesEqualReference) {
  CaseGenerator gen(20240611);
  for (int i = 0; i < 40; ++i) {
    if (!SameOutcome(gen.Wide(7, 12, 200000))) return;
  }
  for (int i = 0; i < 40; ++i) {  // up to 18 slaves a width of 20 still fits the visit
    if (!SameOutcome(gen.Wide(13, 18, 150000))) return;
  }
  for (int i = 0; i < 300; ++i) {
    if (!SameOutcome(gen.Pieces(5, 8, 8, 100000, gen.Chance(0.3)))) return;
  }
}

TEST(SplitSearchPropertyTest, EightPiecesEightSlavesEqualReference) {
  // The largest matrix: every cell of the 8 x 8 block in use. Widths of zero keep the visit
  // to a few million candidates.
  const std::vector<SplitCase> cases = {
      {{0, 0, 0, 0, 0, 0, 0, 20}, {90, 60, 30, 100, 100, 7, 500, 2}, 0, 99},
      {{0, 20, 0, 0, 0, 0, 0, 5}, {100, 100, 100, 100, 100, 100, 100}, 0, 479},
      {{45, 0, 0, 0, 0, 0, 0, 7}, {1, 1, 2, 3, 5, 8, 13}, -5, 2000000000},
  };
  for (const SplitCase& c : cases) SameOutcome(c);
}

// ---- Large farms: beyond the reference's reach ------------------------------------------------

// Checks a winner that the reference cannot confirm: a valid division of cost SplitCost, and no
// candidate next to it (one slave's choice changed, slave 0 absorbing the difference, or 20
// columns moved between two slaves) costs less or costs the same and comes earlier.
class NeighbourCheck {
 public:
  NeighbourCheck(const SplitCase& c, const SplitMatrix& best, float cost)
      : c_(c), slaves_(c.slaves()), best_(best), cost_(cost) {}

  void Run() {
    ASSERT_EQ(SplitCost(best_, c_.R(), c_.S(), slaves_, c_.rect()), cost_);
    ASSERT_TRUE(SplitFeasible(best_, c_.R(), c_.S()));
    for (int r = 0; r < c_.R(); ++r) {
      int64_t sum = 0;
      for (int k = 0; k < c_.S(); ++k) {
        sum += best_.at(r, k);
        if (k > 0 && best_.at(r, k) != 0) {
          ASSERT_TRUE(Offered(r, best_.at(r, k))) << k;
        }
      }
      ASSERT_EQ(sum, c_.widths[r]);
    }
    for (int k = 1; k < c_.S(); ++k) {
      for (int r = 0; r < c_.R(); ++r) {
        for (int32_t s : Offers(r, best_.at(r, k))) TryMove(k, r, s);
      }
    }
    if (c_.R() == 1) TryPairs();
  }

 private:
  bool Offered(int r, int32_t s) const {
    return s == c_.widths[r] || (s >= 0 && s < c_.widths[r] && s % kSplitStep == 0);
  }
  // Every share of piece r for several pieces; with one piece (up to 64 slaves, 8192 columns)
  // the shares next to `around`, the first and the last two.
  std::vector<int32_t> Offers(int r, int32_t around) const {
    const int32_t w = c_.widths[r];
    std::vector<int32_t> out;
    if (c_.R() > 1) {
      for (int32_t s = 0; s < w; s += kSplitStep) out.push_back(s);
    } else {
      const int32_t below = (around + kSplitStep - 1) / kSplitStep * kSplitStep - kSplitStep;
      for (int32_t s : {0, below, around + kSplitStep, (w - 1) / kSplitStep * kSplitStep}) {
        if (Offered(r, s)) out.push_back(s);
      }
    }
    out.push_back(w);
    return out;
  }
  // Slave k takes share s of piece r instead of its own choice; slave 0 takes what is left.
  void TryMove(int k, int r, int32_t s) {
    SplitMatrix m = best_;
    for (int q = 0; q < c_.R(); ++q) {
      m.at(q, 0) += m.at(q, k);
      m.at(q, k) = 0;
    }
    m.at(r, k) = s;
    m.at(r, 0) -= s;
    Compare(m);
  }
  void TryPairs() {
    for (int i = 1; i < c_.S(); ++i) {
      for (int j = 1; j < c_.S(); ++j) {
        SplitMatrix m = best_;
        m.at(0, i) += kSplitStep;
        m.at(0, j) -= kSplitStep;
        if (i != j && Offered(0, m.at(0, i)) && Offered(0, m.at(0, j))) Compare(m);
      }
    }
  }
  void Compare(const SplitMatrix& m) {
    for (int r = 0; r < c_.R(); ++r) {
      if (m.at(r, 0) < 0) return;
    }
    if (m == best_ || !SplitFeasible(m, c_.R(), c_.S())) return;
    const float cost = SplitCost(m, c_.R(), c_.S(), slaves_, c_.rect());
    ASSERT_GE(cost, cost_) << c_.Describe();
    if (cost == cost_) {
      ASSERT_TRUE(VisitedLater(m)) << "an equal candidate comes first: " << c_.Describe();
    }
  }
  // Position of slave k's choice among the offers: nothing first, then the last piece's shares.
  int64_t Position(const SplitMatrix& m, int k) const {
    int64_t base = 0;
    for (int r = c_.R() - 1; r >= 0; --r) {
      const int32_t w = c_.widths[r];
      const int64_t offers = (w + kSplitStep - 1) / kSplitStep;  // multiples below w
      if (m.at(r, k) != 0) return base + (m.at(r, k) == w ? offers : m.at(r, k) / kSplitStep) + 1;
      base += offers + 1;
    }
    return 0;
  }
  bool VisitedLater(const SplitMatrix& m) const {
    for (int k = c_.S() - 1; k >= 1; --k) {
      if (Position(m, k) != Position(best_, k)) return Position(m, k) > Position(best_, k);
    }
    return false;
  }

  const SplitCase& c_;
  std::vector<SlaveRecord> slaves_;
  SplitMatrix best_;
  float cost_;
};

TEST(SplitSearchTest, LargeFarmsGiveALocallyFirstBest) {
  CaseGenerator gen(77);
  for (int i = 0; i < 120; ++i) {
    SplitCase c;
    const bool one = i % 2 == 0;
    const int S = one ? gen.Uniform(7, 64) : gen.Uniform(2, 8);
    const int R = one ? 1 : gen.Uniform(2, 8);
    for (int r = 0; r < R; ++r) c.widths.push_back(gen.Uniform(0, one ? 8192 : 2000));
    for (int k = 0; k < S; ++k) c.powers.push_back(gen.Chance(0.3) ? 100 : gen.Uniform(1, 1000));
    c.y1 = gen.Uniform(0, 2000);
    SCOPED_TRACE(c.Describe());
    const Outcome o = RunFast(c);
    EXPECT_TRUE(o.matrix_clean);
    if (o.accepted) NeighbourCheck(c, o.best, o.cost).Run();
  }
}

}  // namespace
}  // namespace dryx
