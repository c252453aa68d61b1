// The column split search: how the columns of one or more pieces (column ranges of a picture,
// all over the same rows) are divided among a set of slaves so that the largest amount of work
// given to one slave is as small as possible.
//
// What the search answers is fixed by its exhaustive definition:
//   - Each slave k >= 1 is offered, for each piece r, the shares 0, 20, 40, ... (every multiple
//     of 20 below the piece's width T[r]) and then T[r] itself; slave 0 takes what is left of
//     every piece. A slave takes columns of at most one piece, so a division in which slave 0 is
//     left with the remainders of two pieces is never taken.
//   - Candidates are visited with slave S - 1 as the outermost choice and slave 1 the innermost;
//     each slave is offered the shares of the last piece first and those of piece 0 last, with
//     the shares of one piece in increasing order.
//   - The cost of a division is the largest work of a slave (SplitCost). The first candidate in
//     visit order with the lowest cost wins: a later candidate of equal cost never replaces it,
//     and nothing replaces a BestCost the caller set that no candidate beats.
// Visiting every candidate takes (ceil(T / 20) + 1) ^ (S - 1) steps for one piece, far too many
// for a farm of more than a handful of slaves, so SplitSearch finds the same answer directly:
// it finds the lowest cost by bisection over cost values, testing whether the slaves can cover
// the pieces at a given cost, and then fixes the shares slave by slave in visit order, taking
// at each slave the first choice that still lets the others complete at that cost. The test is
// exact integer arithmetic on the same quotients SplitCost rounds, so the cost is bit for bit
// the one the exhaustive visit would keep.
//
// Threading: the search only computes. It reads no table; the matrices and the cost belong to
// their caller (the scheduler thread keeps one SplitWorkspace, used under its Global lock).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/slave_record.h"

namespace dryx {

// The step in which shares are offered: 20 columns, as the division above is defined. The
// adaptive scheduler may search with a finer step (any step >= 1 gives the same definition with
// 20 replaced by it).
inline constexpr int32_t kSplitStep = 20;
// Size limits: one piece serves up to 64 slaves (the Slave Table's capacity); two or more pieces
// fit in 8 x 8 cells, so at most 8 pieces and 8 slaves.
inline constexpr int kSplitMaxPieces = 8;
inline constexpr int kSplitMaxSlavesMulti = 8;
inline constexpr int kSplitMaxSlavesOne = 64;
// The value BestCost is given before each search: the largest finite float.
inline constexpr float kSplitStartCost = 3.4028235e38f;

// 64 signed 32-bit shares in one block. Cell (r, k) is how many columns of piece r slave k
// takes, at index r * 8 + k. With one piece, slave k simply uses cell k of the block (row 0
// spans all 64 cells), which is the same formula with r = 0, so at(0, k) serves up to 64 slaves.
struct SplitMatrix {
  static constexpr int kStride = 8;
  std::array<int32_t, 64> cells{};

  // REQUIRES: (r == 0 && 0 <= k < 64) || (0 <= r < 8 && 0 <= k < 8).
  [[nodiscard]] int32_t& at(int r, int k) { return cells[r * kStride + k]; }
  [[nodiscard]] int32_t at(int r, int k) const { return cells[r * kStride + k]; }
  // The share of piece r given to slave k: the same cell as at(r, k).
  [[nodiscard]] int32_t share(int r, int k) const { return at(r, k); }
  [[nodiscard]] bool AllZero() const;
  friend bool operator==(const SplitMatrix&, const SplitMatrix&) = default;
};

// The rectangle of the pieces; only its rows count: H = y1 - y0 + 1 (computed in 64 bits).
struct SplitRect {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t x1 = 0;
  int32_t y1 = 0;
};

// True when R and S are within the limits above (R >= 1, S >= 1).
[[nodiscard]] bool SplitWithinLimits(int R, int S);

// True when, for every slave k from 0 to S - 1, at most one of the R pieces has a non-zero cell.
// Outside the limits: a caller's error, false (asserted in debug builds).
[[nodiscard]] bool SplitFeasible(const SplitMatrix& m, int R, int S);

// The cost of a division: for each slave k its work is the single-precision sum, over pieces
// r = 0 .. R - 1 in that order, of the integer quotient (cell (r, k) x H) / power of k, the
// product in 64 bits and the quotient truncated toward zero; the cost is the largest of the S
// works. Only `power` of each slave is read. A caller's error (limits, fewer slaves than S, a
// power of 0 or above INT32_MAX) gives +infinity, which beats no cost (asserted in debug builds).
[[nodiscard]] float SplitCost(const SplitMatrix& m, int R, int S,
                              std::span<const SlaveRecord> slaves, SplitRect rect);

// One search: the slaves 0 .. a choose their shares of the R pieces of widths T[0 .. R - 1]
// (slaves above a keep share 0; callers pass a = S - 1). When the first lowest-cost candidate
// costs strictly less than `best_cost`, `best_split` becomes that candidate (all 64 cells, 0
// outside the R x S shares) and `best_cost` its cost, and the result is true. Otherwise both are
// left as they are and the result is false: no candidate accepted (none beats `best_cost`, or
// none exists: a negative width, or several pieces with too few slaves to leave slave 0 at most
// one remainder). `split_matrix` is the working matrix: it must be all 0, and is all 0 after.
// A caller's error also returns false with nothing changed (asserted in debug builds): R or S
// outside the limits, a outside 0 .. S - 1, fewer than R widths or S slaves, a slave of power 0
// or above INT32_MAX, a step below 1, or a working matrix that is not all 0.
[[nodiscard]] bool SplitSearch(SplitMatrix& split_matrix, int a, int R, int S,
                               std::span<const int32_t> T, SplitMatrix& best_split,
                               std::span<const SlaveRecord> slaves, SplitRect rect,
                               float& best_cost, int32_t step = kSplitStep);

// The scheduler's private search state: the working matrix, the best division and its cost.
// Nothing clears best_split between searches; best_cost is set by RunSplitSearch.
struct SplitWorkspace {
  SplitMatrix split_matrix;
  SplitMatrix best_split;
  float best_cost = kSplitStartCost;

  // Share of piece r for slave k in the best division (see SplitMatrix for the layout).
  [[nodiscard]] int32_t share(int r, int k) const { return best_split.share(r, k); }
};

// The search as the scheduler runs it: sets best_cost to kSplitStartCost, then searches with
// R = widths.size(), S = slaves.size() and a = S - 1. Returns whether a candidate was accepted;
// when false, best_cost is still kSplitStartCost and best_split is what it was.
[[nodiscard]] bool RunSplitSearch(SplitWorkspace& ws, std::span<const int32_t> widths,
                                  std::span<const SlaveRecord> slaves, SplitRect rect,
                                  int32_t step = kSplitStep);

}  // namespace dryx
