// The split search without visiting the candidates.
//
// Cost test. A division costs at most c exactly when every slave's work, float(quotient), is at
// most c. float() of a 64-bit integer is monotone, so that is quotient <= Q(c), Q(c) the largest
// integer whose float is at most c; and the quotient (share x H) / power is monotone in the share,
// so each slave may take exactly the shares of one integer range (ShareRange). Whether the slaves
// can cover the pieces within their ranges is then a question about sums of multiples of 20:
//   - slave k >= 1 takes of piece r either a multiple 20i with i in [a, b] (multiples below the
//     width only) or the whole width T[r], which leaves 0 to everyone else on that piece;
//   - slave 0 takes any remainder within its range, of at most one piece.
// So a group of slaves covers W columns of a piece when the multiples they can take reach a sum
// 20x with W - 20x a remainder slave 0 accepts (or exactly W without slave 0), or when one of
// them may take the untouched piece whole. The lowest cost is found by bisection over quotient
// values; the first candidate of that cost is then built slave by slave in visit order.
#include "sched/split_search.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <limits>

namespace dryx {
namespace {

using i64 = int64_t;
using i128 = __int128;

constexpr i64 kNone = std::numeric_limits<i64>::max();

i64 FloorDiv(i64 a, i64 b) { return a / b - (a % b != 0 && a < 0 ? 1 : 0); }  // b > 0
i64 CeilDiv(i64 a, i64 b) { return a / b + (a % b != 0 && a > 0 ? 1 : 0); }   // b > 0
i64 Height(const SplitRect& rect) { return i64{rect.y1} - rect.y0 + 1; }
bool UsablePower(uint32_t power) { return power != 0 && power <= INT32_MAX; }
// |share| <= 2^31 and |H| <= 2^32, so the product fits in 64 bits.
i64 Quotient(i64 share, i64 h, i64 power) { return share * h / power; }

// The integer shares a slave may take at a given cost: [lo, hi], empty when lo > hi.
struct ShareRange {
  i64 lo = 0;
  i64 hi = -1;
  [[nodiscard]] bool Has(i64 s) const { return lo <= s && s <= hi; }
};

// The largest quotient q with float(q) <= c; false when there is none.
bool LargestQuotientAtMost(float c, i64* q) {
  constexpr float kExact = 16777216.0f;  // 2^24: every integer up to it is a float
  if (c >= -kExact && c < kExact) {
    *q = static_cast<i64>(std::floor(c));  // q and q + 1 are exact floats
    return true;
  }
  i64 lo = std::numeric_limits<i64>::min();
  if (!(static_cast<float>(lo) <= c)) return false;
  i64 hi = std::numeric_limits<i64>::max();
  while (lo < hi) {  // float(lo) <= c throughout
    const i64 mid = static_cast<i64>((i128{lo} + hi + 1) >> 1);
    if (static_cast<float>(mid) <= c) {
      lo = mid;
    } else {
      hi = mid - 1;
    }
  }
  *q = lo;
  return true;
}

// Shares s in [0, limit] with Quotient(s, h, power) <= q_max.
ShareRange AllowedShares(i64 power, i64 h, i64 q_max, i64 limit) {
  if (h == 0) return q_max >= 0 ? ShareRange{0, limit} : ShareRange{};
  if (h > 0) {  // floor(s h / p) <= q  <=>  s h <= (q + 1) p - 1
    if (q_max < 0) return {};
    if (q_max < INT32_MAX) {  // (q + 1) p < 2^62: 64 bits suffice
      const i64 hi = ((q_max + 1) * power - 1) / h;
      return {0, std::min(hi, limit)};
    }
    const i128 hi = ((i128{q_max} + 1) * power - 1) / h;
    return {0, hi > limit ? limit : static_cast<i64>(hi)};
  }
  if (q_max >= 0) return {0, limit};  // every work is <= 0
  // -floor(s |h| / p) <= q  <=>  s |h| >= -q p
  const i128 need = -i128{q_max} * power;
  const i128 lo = (need - h - 1) / -i128{h};
  if (lo > limit) return {};
  return {static_cast<i64>(lo), limit};
}

// What one slave k >= 1 may take of one piece within its ShareRange.
struct Offer {
  i64 a = 0;  // multiples 20a .. 20b below the width
  i64 b = -1;
  bool mult = false;   // a <= b
  bool whole = false;  // the whole width
  bool zero = false;   // share 0
};

Offer OfferFor(const ShareRange& s, i64 width, i64 step) {
  Offer o;
  o.a = CeilDiv(s.lo, step);
  o.b = std::min(FloorDiv(s.hi, step), CeilDiv(width, step) - 1);
  o.mult = o.a <= o.b;
  o.whole = s.Has(width);
  o.zero = s.Has(0);
  return o;
}

// Range of x such that the others' multiples summing to x steps leave slave 0 a remainder of W
// it accepts (with_slave0), or cover W exactly (without slave 0).
struct Window {
  i64 lo;
  i64 hi;
};
Window RemainderWindow(i64 w, const ShareRange& s0, bool with_slave0, i64 step) {
  if (with_slave0) return {CeilDiv(w - s0.hi, step), FloorDiv(w - s0.lo, step)};
  if (w % step != 0) return {1, 0};
  return {w / step, w / step};
}

// The smallest i >= max(a, 1) in [a, b] with i + y inside `win` for some y in [ya, yb]; kNone
// when there is none.
i64 FirstMultiple(i64 a, i64 b, i64 ya, i64 yb, Window win) {
  if (win.lo > win.hi || ya > yb) return kNone;
  const i64 lo = std::max({a, i64{1}, win.lo - yb});
  const i64 hi = std::min(b, win.hi - ya);
  return lo <= hi ? lo : kNone;
}

// Every slave's ShareRange at one cost, for slaves 0 .. last.
class CostBound {
 public:
  CostBound(std::span<const SlaveRecord> slaves, int last, i64 h, i64 limit, i64 step)
      : slaves_(slaves), last_(last), h_(h), limit_(limit), step_(step) {}

  void Set(float c) {
    i64 q = 0;
    const bool any = LargestQuotientAtMost(c, &q);
    for (int k = 0; k <= last_; ++k) {
      ranges_[k] = any ? AllowedShares(slaves_[k].power, h_, q, limit_) : ShareRange{};
    }
  }
  [[nodiscard]] const ShareRange& range(int k) const { return ranges_[k]; }
  [[nodiscard]] int last() const { return last_; }
  [[nodiscard]] i64 step() const { return step_; }
  // Slave k's offer for a piece of `width`, and slave 0's remainder window, at this step.
  [[nodiscard]] Offer OfferOf(int k, i64 width) const { return OfferFor(ranges_[k], width, step_); }
  [[nodiscard]] Window Remainder(i64 w, bool with_slave0) const {
    return RemainderWindow(w, ranges_[0], with_slave0, step_);
  }

  // The range of quotients any candidate's cost lies in: each work lies between a slave's work
  // for share 0 (that is 0) and for the largest share.
  void QuotientSpan(i64* lo, i64* hi) const {
    *lo = 0;
    *hi = 0;
    for (int k = 0; k <= last_; ++k) {
      const i64 q = Quotient(limit_, h_, slaves_[k].power);
      *lo = std::min(*lo, q);
      *hi = std::max(*hi, q);
    }
  }

 private:
  std::span<const SlaveRecord> slaves_;
  int last_;
  i64 h_;
  i64 limit_;
  i64 step_;
  std::array<ShareRange, kSplitMaxSlavesOne> ranges_{};
};

// One piece of width T among slaves 0 .. last. Prefix tables over slaves 1 .. k answer in O(1)
// whether they and slave 0 can cover a width.
class OnePiece {
 public:
  OnePiece(i64 width, const CostBound& bound) : width_(width), bound_(bound) {}

  void Prepare() {
    const int last = bound_.last();
    for (int k = 1; k <= last; ++k) {
      const Offer o = bound_.OfferOf(k, width_);
      offer_[k] = o;
      sum_a_[k] = sum_a_[k - 1] + o.a;
      sum_b_[k] = sum_b_[k - 1] + o.b;
      all_mult_[k] = all_mult_[k - 1] && o.mult;
      nonzero_[k] = nonzero_[k - 1] + (o.zero ? 0 : 1);
      wholes_[k] = wholes_[k - 1] + (o.whole ? 1 : 0);
      last_nonzero_[k] = o.zero ? last_nonzero_[k - 1] : k;
    }
  }

  // Slaves 1 .. k and slave 0 can take exactly w columns.
  [[nodiscard]] bool Completes(i64 w, int k) const {
    const ShareRange& s0 = bound_.range(0);
    if (w == width_ && k >= 1 && s0.Has(0) && OneTakesWhole(k)) return true;
    if (!all_mult_[k]) return false;
    const Window win = bound_.Remainder(w, true);
    return std::max(win.lo, sum_a_[k]) <= std::min(win.hi, sum_b_[k]);
  }

  // All slaves can take the whole width.
  [[nodiscard]] bool Feasible() const { return Completes(width_, bound_.last()); }

  // The first candidate in visit order within the ranges, into `m`; false when there is none.
  [[nodiscard]] bool Build(SplitMatrix& m) const {
    i64 w = width_;
    for (int k = bound_.last(); k >= 1; --k) {
      const i64 s = FirstShare(w, k);
      if (s == kNone) return false;
      m.at(0, k) = static_cast<int32_t>(s);
      w -= s;
    }
    m.at(0, 0) = static_cast<int32_t>(w);
    return bound_.range(0).Has(w);
  }

 private:
  // One of slaves 1 .. k may take the whole width while all the others take 0.
  [[nodiscard]] bool OneTakesWhole(int k) const {
    if (nonzero_[k] == 0) return wholes_[k] > 0;
    return nonzero_[k] == 1 && offer_[last_nonzero_[k]].whole;
  }

  // Slave k's first share, in the order 0, 20, 40, ..., T, with which slaves k - 1 .. 0 can
  // still take the rest w - share.
  [[nodiscard]] i64 FirstShare(i64 w, int k) const {
    const Offer& o = offer_[k];
    if (o.zero && Completes(w, k - 1)) return 0;
    if (o.mult && all_mult_[k - 1]) {
      const Window win = bound_.Remainder(w, true);
      const i64 i = FirstMultiple(o.a, o.b, sum_a_[k - 1], sum_b_[k - 1], win);
      if (i != kNone) return i * bound_.step();
    }
    if (o.whole && w == width_ && nonzero_[k - 1] == 0 && bound_.range(0).Has(0)) return width_;
    return kNone;
  }

  i64 width_;
  const CostBound& bound_;
  std::array<Offer, kSplitMaxSlavesOne> offer_{};
  std::array<i64, kSplitMaxSlavesOne> sum_a_{};
  std::array<i64, kSplitMaxSlavesOne> sum_b_{};
  std::array<bool, kSplitMaxSlavesOne> all_mult_{true};
  std::array<int, kSplitMaxSlavesOne> nonzero_{};
  std::array<int, kSplitMaxSlavesOne> wholes_{};
  std::array<int, kSplitMaxSlavesOne> last_nonzero_{};
};

// Several pieces among at most 8 slaves. Slaves are bits of a mask, slave 0 included as bit 0;
// a division is a partition of the slaves into one group per piece. Subset tables tell which
// groups cover which pieces; the slaves still to choose are always bits 0 .. k - 1.
class Pieces {
 public:
  static constexpr int kMasks = 1 << kSplitMaxSlavesMulti;
  using MaskSet = std::array<uint8_t, kMasks>;

  Pieces(std::span<const int32_t> widths, const CostBound& bound)
      : count_(static_cast<int>(widths.size())), bound_(bound) {
    for (int r = 0; r < count_; ++r) width_[r] = widths[r];
  }

  void Prepare() {
    const int last = bound_.last();
    for (int r = 0; r < count_; ++r) {
      PieceOffers& p = pieces_[r];
      p.mult = p.whole = p.zero = 0;
      for (int k = 1; k <= last; ++k) {
        const Offer o = bound_.OfferOf(k, width_[r]);
        p.offer[k] = o;
        p.mult |= (o.mult ? 1u : 0u) << k;
        p.whole |= (o.whole ? 1u : 0u) << k;
        p.zero |= (o.zero ? 1u : 0u) << k;
      }
      for (unsigned g = 2; g < (2u << last); g += 2) {  // bit 0 (slave 0) adds nothing
        const int k = __builtin_ctz(g);
        p.sum_a[g] = p.sum_a[g & (g - 1)] + p.offer[k].a;
        p.sum_b[g] = p.sum_b[g & (g - 1)] + p.offer[k].b;
        p.sum_a[g + 1] = p.sum_a[g];
        p.sum_b[g + 1] = p.sum_b[g];
      }
    }
  }

  // All pieces at full width can be covered by all slaves.
  [[nodiscard]] bool Feasible() {
    for (int r = 0; r < count_; ++r) left_[r] = width_[r];
    const int n = bound_.last() + 1;
    FillCover(n);
    MaskSet pre{};
    pre[0] = 1;
    for (int r = 0; r < count_; ++r) pre = Extend(pre, r, n);
    return pre[(1u << n) - 1] != 0;
  }

  // The first candidate in visit order within the ranges, into `m`; false when there is none.
  [[nodiscard]] bool Build(SplitMatrix& m) {
    for (int r = 0; r < count_; ++r) left_[r] = width_[r];
    for (int k = bound_.last(); k >= 1; --k) {
      int piece = -1;
      i64 share = 0;
      if (!FirstChoice(k, &piece, &share)) return false;
      if (piece >= 0) {
        m.at(piece, k) = static_cast<int32_t>(share);
        left_[piece] -= share;
      }
    }
    int remainders = 0;
    for (int r = 0; r < count_; ++r) {
      m.at(r, 0) = static_cast<int32_t>(left_[r]);
      remainders += left_[r] != 0 ? 1 : 0;
    }
    return remainders <= 1;
  }

 private:
  struct PieceOffers {
    std::array<Offer, kSplitMaxSlavesMulti> offer{};
    unsigned mult = 0, whole = 0, zero = 0;  // slaves 1 .. last, by bit
    std::array<i64, kMasks> sum_a{};         // sums of a, b over the bits 1 .. of a mask
    std::array<i64, kMasks> sum_b{};
  };

  // Group g (slave 0 when bit 0 is set) can take exactly the columns left of piece r.
  [[nodiscard]] bool Covers(int r, unsigned g) const {
    const PieceOffers& p = pieces_[r];
    const unsigned others = g & ~1u;
    const bool with0 = (g & 1u) != 0;
    const i64 w = left_[r];
    if ((others & ~p.mult) == 0) {
      const Window win = bound_.Remainder(w, with0);
      if (std::max(win.lo, p.sum_a[g]) <= std::min(win.hi, p.sum_b[g])) return true;
    }
    if (others == 0 || w != width_[r] || (with0 && !bound_.range(0).Has(0))) return false;
    const unsigned nonzero = others & ~p.zero;  // all but one taker of the whole must take 0
    if (nonzero == 0) return (others & p.whole) != 0;
    return (nonzero & (nonzero - 1)) == 0 && (nonzero & p.whole) != 0;
  }

  void FillCover(int n) {
    for (int r = 0; r < count_; ++r) {
      for (unsigned g = 0; g < (1u << n); ++g) cover_[r][g] = Covers(r, g) ? 1 : 0;
    }
  }

  // From the groups `before` that cover some pieces, the groups that also cover piece r.
  [[nodiscard]] MaskSet Extend(const MaskSet& before, int r, int n) const {
    MaskSet after{};
    for (unsigned m = 0; m < (1u << n); ++m) {
      for (unsigned g = m;; g = (g - 1) & m) {
        if (cover_[r][g] && before[m ^ g]) {
          after[m] = 1;
          break;
        }
        if (g == 0) break;
      }
    }
    return after;
  }

  // Joins covers of two disjoint sets of pieces.
  [[nodiscard]] static MaskSet Join(const MaskSet& x, const MaskSet& y, int n) {
    MaskSet out{};
    for (unsigned m = 0; m < (1u << n); ++m) {
      for (unsigned g = m;; g = (g - 1) & m) {
        if (x[g] && y[m ^ g]) {
          out[m] = 1;
          break;
        }
        if (g == 0) break;
      }
    }
    return out;
  }

  // Slave k's first choice in visit order with which slaves k - 1 .. 0 complete the division:
  // nothing (piece -1), else the first piece from the last with a share that works, and its
  // smallest such share.
  [[nodiscard]] bool FirstChoice(int k, int* piece, i64* share) {
    const int n = k;  // bits 0 .. k - 1 still choose
    const unsigned all = (1u << n) - 1;
    FillCover(n);
    std::array<MaskSet, kSplitMaxPieces + 1> pre{}, suf{};
    pre[0][0] = 1;
    suf[count_][0] = 1;
    for (int r = 0; r < count_; ++r) pre[r + 1] = Extend(pre[r], r, n);
    for (int r = count_ - 1; r >= 0; --r) suf[r] = Extend(suf[r + 1], r, n);
    if (bound_.range(k).Has(0) && pre[count_][all]) {
      *piece = -1;
      return true;
    }
    for (int r = count_ - 1; r >= 0; --r) {
      if (width_[r] == 0) continue;  // only share 0: the same as nothing
      const i64 s = FirstShareOfPiece(k, r, Join(pre[r], suf[r + 1], n), all);
      if (s != kNone) {
        *piece = r;
        *share = s;
        return true;
      }
    }
    return false;
  }

  // Slave k's smallest share of piece r such that some group g of the slaves below it covers
  // the rest of the piece and the others (`rest`) cover the other pieces.
  [[nodiscard]] i64 FirstShareOfPiece(int k, int r, const MaskSet& rest, unsigned all) const {
    const PieceOffers& p = pieces_[r];
    const Offer& o = p.offer[k];
    const i64 w = left_[r];
    i64 first = kNone;
    bool whole = false;
    for (unsigned g = 0; g <= all; ++g) {
      if (!rest[all ^ g]) continue;
      const unsigned others = g & ~1u;
      const bool with0 = (g & 1u) != 0;
      if (o.mult && (others & ~p.mult) == 0) {
        const Window win = bound_.Remainder(w, with0);
        first = std::min(first, FirstMultiple(o.a, o.b, p.sum_a[g], p.sum_b[g], win));
      }
      whole = whole || (o.whole && w == width_[r] && (others & ~p.zero) == 0 &&
                        (!with0 || bound_.range(0).Has(0)));
    }
    if (first != kNone) return first * bound_.step();
    return whole ? width_[r] : kNone;
  }

  int count_;
  const CostBound& bound_;
  std::array<i64, kSplitMaxPieces> width_{};
  std::array<i64, kSplitMaxPieces> left_{};
  std::array<PieceOffers, kSplitMaxPieces> pieces_{};
  std::array<MaskSet, kSplitMaxPieces> cover_{};
};

// The lowest cost of any candidate within [q_lo, q_hi] as quotient values, by bisection;
// false when no candidate exists.
template <typename Solver>
bool LowestCost(CostBound& bound, Solver& solver, i64 q_lo, i64 q_hi, float* cost) {
  auto feasible = [&](i64 q) {
    bound.Set(static_cast<float>(q));
    solver.Prepare();
    return solver.Feasible();
  };
  if (!feasible(q_hi)) return false;
  while (q_lo < q_hi) {
    const i64 mid = static_cast<i64>((i128{q_lo} + q_hi) >> 1);
    if (feasible(mid)) {
      q_hi = mid;
    } else {
      q_lo = mid + 1;
    }
  }
  *cost = static_cast<float>(q_lo);
  return true;
}

// The lowest cost and, when it beats `beat`, the first candidate of that cost into `m`.
template <typename Solver>
bool Solve(CostBound& bound, Solver& solver, i64 q_lo, i64 q_hi, float beat, SplitMatrix& m,
           float* cost) {
  if (!LowestCost(bound, solver, q_lo, q_hi, cost) || !(*cost < beat)) return false;
  bound.Set(*cost);
  solver.Prepare();
  const bool built = solver.Build(m);
  assert(built && "a feasible cost has a candidate");
  return built;
}

// The first lowest-cost candidate into `m` and its cost; false when there is no candidate or
// it does not beat `beat`.
bool FindBest(int a, int S, std::span<const int32_t> widths, std::span<const SlaveRecord> slaves,
              i64 h, i64 step, float beat, SplitMatrix& m, float* cost) {
  const i64 limit = *std::max_element(widths.begin(), widths.end());
  CostBound bound(slaves, a, h, limit, step);
  i64 q_lo = 0;
  i64 q_hi = 0;
  bound.QuotientSpan(&q_lo, &q_hi);
  if (a < S - 1) q_lo = std::max<i64>(q_lo, 0);  // slaves above a work 0
  if (widths.size() == 1) {
    OnePiece solver(limit, bound);
    return Solve(bound, solver, q_lo, q_hi, beat, m, cost);
  }
  Pieces solver(widths, bound);
  return Solve(bound, solver, q_lo, q_hi, beat, m, cost);
}

bool ValidSearch(const SplitMatrix& split_matrix, int a, int R, int S, std::span<const int32_t> T,
                 std::span<const SlaveRecord> slaves) {
  if (!SplitWithinLimits(R, S) || a < 0 || a >= S) return false;
  if (T.size() < static_cast<size_t>(R) || slaves.size() < static_cast<size_t>(S)) return false;
  for (int k = 0; k < S; ++k) {
    if (!UsablePower(slaves[k].power)) return false;
  }
  return split_matrix.AllZero();
}

}  // namespace

bool SplitMatrix::AllZero() const {
  return std::all_of(cells.begin(), cells.end(), [](int32_t c) { return c == 0; });
}

bool SplitWithinLimits(int R, int S) {
  if (R < 1 || S < 1 || R > kSplitMaxPieces) return false;
  return S <= (R == 1 ? kSplitMaxSlavesOne : kSplitMaxSlavesMulti);
}

bool SplitFeasible(const SplitMatrix& m, int R, int S) {
  if (!SplitWithinLimits(R, S)) {
    assert(false && "SplitFeasible outside the limits");
    return false;
  }
  for (int k = 0; k < S; ++k) {
    int nonzero = 0;
    for (int r = 0; r < R; ++r) nonzero += m.at(r, k) != 0 ? 1 : 0;
    if (nonzero > 1) return false;
  }
  return true;
}

float SplitCost(const SplitMatrix& m, int R, int S, std::span<const SlaveRecord> slaves,
                SplitRect rect) {
  bool valid = SplitWithinLimits(R, S) && slaves.size() >= static_cast<size_t>(S);
  for (int k = 0; valid && k < S; ++k) valid = UsablePower(slaves[k].power);
  if (!valid) {
    assert(false && "SplitCost outside the limits or with an unusable power");
    return std::numeric_limits<float>::infinity();
  }
  const i64 h = Height(rect);
  float cost = 0.0f;
  for (int k = 0; k < S; ++k) {
    float work = 0.0f;
    for (int r = 0; r < R; ++r) {
      work += static_cast<float>(Quotient(m.at(r, k), h, slaves[k].power));
    }
    if (k == 0 || work > cost) cost = work;
  }
  return cost;
}

bool SplitSearch(SplitMatrix& split_matrix, int a, int R, int S, std::span<const int32_t> T,
                 SplitMatrix& best_split, std::span<const SlaveRecord> slaves, SplitRect rect,
                 float& best_cost, int32_t step) {
  if (step < 1 || !ValidSearch(split_matrix, a, R, S, T, slaves)) {
    assert(false && "SplitSearch outside its limits (a caller's error)");
    return false;
  }
  const std::span<const int32_t> widths = T.first(R);
  // A negative width leaves a negative remainder in every candidate.
  if (std::any_of(widths.begin(), widths.end(), [](int32_t w) { return w < 0; })) return false;
  SplitMatrix candidate;
  float cost = 0.0f;
  if (!FindBest(a, S, widths, slaves, Height(rect), step, best_cost, candidate, &cost)) {
    return false;
  }
  assert(SplitCost(candidate, R, S, slaves, rect) == cost);
  best_split = candidate;
  best_cost = cost;
  return true;
}

bool RunSplitSearch(SplitWorkspace& ws, std::span<const int32_t> widths,
                    std::span<const SlaveRecord> slaves, SplitRect rect, int32_t step) {
  ws.best_cost = kSplitStartCost;
  const int R = static_cast<int>(widths.size());
  const int S = static_cast<int>(slaves.size());
  return SplitSearch(ws.split_matrix, S - 1, R, S, widths, ws.best_split, slaves, rect,
                     ws.best_cost, step);
}

}  // namespace dryx
