// The split search exactly as it is defined: every candidate visited in order, each one checked
// and costed. Kept here, not in the product, as the oracle the fast SplitSearch must equal; it
// takes (ceil(T / 20) + 1) ^ (S - 1) steps for one piece, so only small cases are run through it.
// Header-only so that the benchmark can include it too.
//
// It is written from the definition on purpose: its own feasibility test and cost, the visit by
// recursion over the slave column a, shares of one piece stepped by 20 (or a finer step) and capped
// at the width. Sums of shares are taken in 64 bits so that no width can overflow them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

#include "core/slave_record.h"
#include "sched/split_search.h"

namespace dryx::reference {

inline bool SplitFeasible(const SplitMatrix& m, int R, int S) {
  for (int k = 0; k < S; ++k) {
    int nonzero = 0;
    for (int r = 0; r < R; ++r) {
      if (m.at(r, k) != 0) ++nonzero;
    }
    if (nonzero > 1) return false;
  }
  return true;
}

inline float SplitCost(const SplitMatrix& m, int R, int S, std::span<const SlaveRecord> slaves,
                       SplitRect rect) {
  const int64_t h = int64_t{rect.y1} - int64_t{rect.y0} + 1;
  float largest = 0.0f;
  for (int k = 0; k < S; ++k) {
    const int64_t power = slaves[k].power;
    float work = 0.0f;
    for (int r = 0; r < R; ++r) {
      const int64_t quotient = (int64_t{m.at(r, k)} * h) / power;
      work += static_cast<float>(quotient);
    }
    if (k == 0 || work > largest) largest = work;
  }
  return largest;
}

// A complete candidate: slave 0 takes what is left of each piece.
inline void EvaluateCandidate(SplitMatrix& m, int R, int S, std::span<const int32_t> T,
                              SplitMatrix& best, std::span<const SlaveRecord> slaves,
                              SplitRect rect, float& best_cost) {
  int64_t rest[kSplitMaxPieces] = {};
  for (int r = 0; r < R; ++r) {
    rest[r] = T[r];
    for (int k = 1; k < S; ++k) rest[r] -= m.at(r, k);
    if (rest[r] < 0) return;
  }
  for (int r = 0; r < R; ++r) m.at(r, 0) = static_cast<int32_t>(rest[r]);
  if (reference::SplitFeasible(m, R, S)) {
    const float cost = reference::SplitCost(m, R, S, slaves, rect);
    if (cost < best_cost) {
      best_cost = cost;
      best = m;
    }
  }
  for (int r = 0; r < R; ++r) m.at(r, 0) = 0;
}

// `step` is the share step (20 unless a finer search is being checked).
inline void SplitSearch(SplitMatrix& m, int a, int R, int S, std::span<const int32_t> T,
                        SplitMatrix& best, std::span<const SlaveRecord> slaves, SplitRect rect,
                        float& best_cost, int32_t step = kSplitStep) {
  if (a == 0) {
    EvaluateCandidate(m, R, S, T, best, slaves, rect, best_cost);
    return;
  }
  for (int r = R - 1; r >= 0; --r) {
    int32_t& cell = m.at(r, a);
    if (cell <= T[r]) {
      for (;;) {
        reference::SplitSearch(m, a - 1, R, S, T, best, slaves, rect, best_cost, step);
        if (cell == T[r]) break;
        cell = static_cast<int32_t>(std::min<int64_t>(int64_t{cell} + step, T[r]));
      }
    }
    cell = 0;
  }
}

// The number of candidates the visit reaches with a = S - 1 (complete or not), to keep the
// cases given to the reference small.
inline double SplitVisits(int R, int S, std::span<const int32_t> T, int32_t step = kSplitStep) {
  double per_slave = 0;
  for (int r = 0; r < R; ++r) {
    if (T[r] >= 0) per_slave += (T[r] + step - 1) / step + 1;
  }
  double visits = 1;
  for (int k = 1; k < S; ++k) visits *= per_slave;
  return visits;
}

}  // namespace dryx::reference
