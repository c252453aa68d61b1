/*
 * Turns the rows that jobs deliver into progress figures, time estimates and outcome texts. A
 * job's strip holds a shared row counter; folding brings that counter into its request's
 * per-column next row and pixel total, and the readers fold before they report. When a strip ends
 * or its job starts again, its delivered rectangle becomes a part of the request. Ended requests
 * leave the snapshots but still answer Outcome, later with their text alone. The maps are used
 * under mu_, while a counter can be advanced after that lock is released.
 */
#include "core/progress.h"

#include <algorithm>

namespace dryx {

namespace {

constexpr double kNanosPerSecond = 1e9;

std::string ColumnRange(int first, int last) {
  return first == last ? "column " + std::to_string(first)
                       : "columns " + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

// A counter that a caller still holds lives on through its shared_ptr, but the board no longer
// reads it.
void ProgressBoard::Clear() {
  MutexLock lock(mu_);
  requests_.clear();
  strips_.clear();
  slaves_.clear();
  outcomes_.clear();
}

void ProgressBoard::AddRequest(uint32_t request_id, int width, int height, int64_t now_ns) {
  MutexLock lock(mu_);
  Request& r = requests_[request_id];
  // Adding an id again starts it afresh: its reasons, parts and pixels go. Negative sizes become
  // 0, which keeps the next_row allocation valid.
  r = Request{};
  r.width = std::max(width, 0);
  r.height = std::max(height, 0);
  r.start_ns = now_ns;
  r.next_row.assign(static_cast<size_t>(r.width), 0);
  ForgetOldest();
}

void ProgressBoard::SetRequestState(uint32_t request_id, std::string_view state) {
  MutexLock lock(mu_);
  const auto it = requests_.find(request_id);
  // A failed or cancelled request keeps the state it was given then, whatever its jobs report
  // afterwards.
  if (it == requests_.end() || it->second.failed || it->second.cancelled) return;
  it->second.state = state;
}

void ProgressBoard::MarkFailed(uint32_t request_id, std::string_view reason) {
  MutexLock lock(mu_);
  const auto it = requests_.find(request_id);
  // Once ended, a request takes no more reasons, so its outcome text stays as it was.
  if (it == requests_.end() || it->second.end_ns >= 0) return;
  Request& r = it->second;
  r.failed = true;
  // A cancelled request goes on showing "CANCELLING", though the failure and its reason are
  // recorded.
  if (!r.cancelled) r.state = "FAILED";
  if (reason.ends_with('.')) reason.remove_suffix(1);  // the reasons are joined into one line
  // Compared after the full stop is cut, so the same reason with and without one is listed once.
  if (std::find(r.reasons.begin(), r.reasons.end(), reason) == r.reasons.end()) {
    r.reasons.emplace_back(reason);
  }
}

void ProgressBoard::MarkCancelled(uint32_t request_id) {
  MutexLock lock(mu_);
  const auto it = requests_.find(request_id);
  if (it == requests_.end() || it->second.end_ns >= 0) return;
  it->second.cancelled = true;
  it->second.state = "CANCELLING";
}

// Strips still open are turned into parts first, so that the outcome includes what they delivered.
// A later EndStrip for one of these jobs finds nothing and returns.
void ProgressBoard::EndRequest(uint32_t request_id, int64_t now_ns) {
  MutexLock lock(mu_);
  for (auto it = strips_.begin(); it != strips_.end();) {
    if (it->second.request_id != request_id) {
      ++it;
      continue;
    }
    EndPart(it->first, it->second);
    it = strips_.erase(it);
  }
  if (auto it = requests_.find(request_id); it != requests_.end()) it->second.end_ns = now_ns;
}

bool ProgressBoard::Live(uint32_t request_id) const {
  MutexLock lock(mu_);
  const auto it = requests_.find(request_id);
  return it != requests_.end() && it->second.end_ns < 0;
}

void ProgressBoard::StartStrip(uint32_t job_id, uint32_t request_id, int x0, int x1, int y0,
                               const std::string& slave, int64_t now_ns) {
  (void)now_ns;
  MutexLock lock(mu_);
  // A job that starts again has its old strip closed before the cut below; the other way round,
  // the old strip's rows from y0 down would be listed as a part alongside the new strip.
  if (const auto old = strips_.find(job_id); old != strips_.end()) EndPart(job_id, old->second);
  // The strip renders its columns from y0 down: whoever delivered those rows before, they are
  // this strip's from now on.
  if (const auto req = requests_.find(request_id); req != requests_.end()) {
    CutParts(req->second, x0, x1, y0, req->second.height);
  }
  Strip& s = strips_[job_id];
  s = Strip{};
  s.request_id = request_id;
  s.x0 = x0;
  s.x1 = x1;
  s.y0 = y0;
  s.slave = slave;
  // A fresh counter, so rows reported through one handed out for an earlier strip of this job do
  // not count here.
  s.rows = std::make_shared<RowCounter>(y0);
}

// Hands out shared ownership, so the caller can count rows without the board's lock and the
// counter outlives the strip if need be. Null when the job has no strip.
std::shared_ptr<RowCounter> ProgressBoard::Counter(uint32_t job_id) {
  MutexLock lock(mu_);
  const auto it = strips_.find(job_id);
  return it == strips_.end() ? nullptr : it->second.rows;
}

void ProgressBoard::RowIn(uint32_t job_id, int y, int64_t now_ns) {
  if (const std::shared_ptr<RowCounter> rows = Counter(job_id)) rows->RowIn(y, now_ns);
}

void ProgressBoard::Fold(const Strip& s) const {
  const int rows = s.rows->next_row();
  if (auto slave = slaves_.find(s.slave); slave != slaves_.end()) {
    const double rate = RowsPerSecond(s);
    // Only a measured rate replaces the old one, so a slave keeps its last speed while its next
    // strip has no timing yet.
    if (rate > 0) slave->second.rows_per_s = rate;
  }
  const auto req = requests_.find(s.request_id);
  if (req == requests_.end()) return;
  Request& r = req->second;
  const int upto = std::min(rows, r.height);
  const int first = std::max(s.x0, 0);
  const int last = std::min(s.x1, r.width - 1);
  // Each column's next row only rises, and pixels grows by the difference. A column at 100 with
  // the strip at 150 adds 50; folding again adds 0, so repeated folds and rows rendered a second
  // time are not counted twice.
  for (int x = first; x <= last; ++x) {
    int& next = r.next_row[static_cast<size_t>(x)];
    if (upto <= next) continue;
    r.pixels += upto - next;
    next = upto;
  }
}

void ProgressBoard::FoldAll() const {
  for (const auto& [job_id, s] : strips_) Fold(s);
}

// Records what a strip delivered, clipped to the picture. The caller still has to erase or
// overwrite the strip.
void ProgressBoard::EndPart(uint32_t job_id, const Strip& s) {
  Fold(s);
  const auto req = requests_.find(s.request_id);
  if (req == requests_.end()) return;
  Request& r = req->second;
  const int x0 = std::max(s.x0, 0);
  const int x1 = std::min(s.x1, r.width - 1);
  const int y_end = std::min(s.rows->next_row(), r.height);
  if (x1 < x0 || y_end <= s.y0) return;  // nothing delivered
  // Any earlier claim to this rectangle is cut out first, so that no row of a column belongs to
  // two parts.
  CutParts(r, x0, x1, s.y0, y_end);
  // Strips store their last column, parts the one after it: columns 0 to 99 become 0 and 100. The
  // fourth value is the row after the last one delivered, not a count, so rows 200 to 299 give 300
  // with y0 200.
  r.parts.push_back({job_id, x0, x1 + 1, y_end, r.height, s.slave, s.y0});
  std::sort(r.parts.begin(), r.parts.end(), [](const StripProgress& a, const StripProgress& b) {
    return a.x_begin != b.x_begin ? a.x_begin < b.x_begin : a.y_begin < b.y_begin;
  });
}

// Removes columns x0 to x1 (x1 included) and rows y0 to y1 (y1 excluded) from the request's parts.
// Parts the cut does not touch are kept unchanged.
void ProgressBoard::CutParts(Request& r, int x0, int x1, int y0, int y1) {
  std::vector<StripProgress> kept;
  for (const StripProgress& p : r.parts) {
    const int top = std::max(p.y_begin, y0);
    const int bottom = std::min(p.rows_received, y1);
    if (p.x_end <= x0 || x1 < p.x_begin || bottom <= top) {
      kept.push_back(p);
      continue;
    }
    // What is left of it: the rows above and below the cut, and beside it the columns left and
    // right of the cut.
    auto keep = [&](int xb, int xe, int yb, int ye) {
      if (xb >= xe || yb >= ye) return;
      StripProgress piece = p;
      piece.x_begin = xb;
      piece.x_end = xe;
      piece.y_begin = yb;
      piece.rows_received = ye;
      kept.push_back(piece);
    };
    // Up to four pieces that do not overlap, empty ones dropped. Cutting columns 40 to 59, rows
    // 200 to 299, from a part of columns 0 to 99 and rows 0 to 299 leaves rows 0 to 199 in full
    // width, then columns 0 to 39 and 60 to 99 of the lower rows.
    keep(p.x_begin, p.x_end, p.y_begin, top);
    keep(p.x_begin, x0, top, bottom);
    keep(x1 + 1, p.x_end, top, bottom);
    keep(p.x_begin, p.x_end, bottom, p.rows_received);
  }
  r.parts.swap(kept);
}

void ProgressBoard::EndStrip(uint32_t job_id) {
  MutexLock lock(mu_);
  const auto it = strips_.find(job_id);
  if (it == strips_.end()) return;
  EndPart(job_id, it->second);
  strips_.erase(it);
}

void ProgressBoard::SlaveIn(const std::string& slave) {
  MutexLock lock(mu_);
  // try_emplace leaves a slave that is already listed alone, so its measured rate survives.
  slaves_.try_emplace(slave);
}

void ProgressBoard::SlaveOut(const std::string& slave) {
  MutexLock lock(mu_);
  slaves_.erase(slave);
}

double ProgressBoard::RowsPerSecond(const Strip& s) {
  const int timed = s.rows->rows_timed();
  const int64_t first = s.rows->first_row_ns();
  const int64_t last = s.rows->last_row_ns();
  // Zero stands for "not measured"; the callers test for it before they divide by the rate or
  // store it. Ten timed rows over two seconds give 5.
  if (timed <= 0 || last <= first) return 0;
  return timed * kNanosPerSecond / static_cast<double>(last - first);
}

RequestProgress ProgressBoard::Figures(uint32_t id, const Request& r, int64_t now_ns) const {
  RequestProgress p;
  p.request_id = id;
  p.width = r.width;
  p.height = r.height;
  p.rows_total = r.height;
  // The pixel total expressed as full rows: in a 100 x 100 picture with half its columns complete,
  // 5000 pixels count as 50 rows.
  p.rows_received = r.width > 0 ? static_cast<int>(r.pixels / r.width) : 0;
  const int64_t total = static_cast<int64_t>(r.width) * r.height;
  p.percent = total > 0 ? 100.0 * static_cast<double>(r.pixels) / static_cast<double>(total) : 0;
  p.elapsed_s = static_cast<double>(now_ns - r.start_ns) / kNanosPerSecond;
  p.state = r.state;
  if (r.failed) p.failure = JoinedReasons(r);
  p.parts = r.parts;
  // The strips run side by side: the request needs as long as its slowest strip. Rows that no
  // measured strip covers (waiting jobs, strips before their second row) leave it unknown.
  int64_t covered = 0;
  bool measured = true;
  double eta = 0;
  for (const auto& [job_id, s] : strips_) {
    if (s.request_id != id) continue;
    const int columns = s.x1 - s.x0 + 1;
    const int next_row = s.rows->next_row();
    p.strips.push_back({job_id, s.x0, s.x1 + 1, next_row, r.height, s.slave, s.y0});
    const int rows_left = std::max(r.height - next_row, 0);
    // Pixels that the running strips still have to deliver. With 4000 of 10,000 done and two
    // strips of 50 columns each at row 40, this reaches 6000, so everything left is covered and
    // the estimate holds.
    covered += static_cast<int64_t>(rows_left) * std::max(columns, 0);
    const double rate = RowsPerSecond(s);
    if (rate > 0) {
      // The row in progress has been under way since the last one came.
      const double since = static_cast<double>(now_ns - s.rows->last_row_ns()) / kNanosPerSecond;
      // The slowest strip decides: 60 rows left at 10 and at 5 rows a second give 12 seconds, less
      // the time since the last row. The inner limit keeps an overdue strip from going below 0.
      eta = std::max(eta, std::max(rows_left / rate - since, 0.0));
    } else if (rows_left > 0) {
      measured = false;
    }
  }
  if (total == 0 || r.pixels >= total) {
    p.eta_s = 0;
  } else if (measured && r.pixels + covered >= total && !p.strips.empty()) {
    p.eta_s = eta;
  }
  return p;
}

FarmProgress ProgressBoard::Snapshot(int64_t now_ns) const {
  MutexLock lock(mu_);
  // Needed before Figures and the slave loop, which read the pixel totals and rates that folding
  // updates.
  FoldAll();
  FarmProgress farm;
  for (const auto& [id, r] : requests_) {
    if (r.end_ns < 0) farm.requests.push_back(Figures(id, r, now_ns));
  }
  for (const auto& [name, slave] : slaves_) {
    SlaveProgress p;
    p.slave = name;
    p.rows_per_s = slave.rows_per_s;
    // With several strips on one slave, the last one visited is shown; a slave with none keeps the
    // initial values.
    for (const auto& [job_id, s] : strips_) {
      if (s.slave != name) continue;
      p.request_id = s.request_id;
      p.x_begin = s.x0;
      p.x_end = s.x1 + 1;
    }
    farm.slaves.push_back(p);
  }
  return farm;
}

// Joins neighbouring columns that stopped at the same row. At width 100 and height 80, with
// columns 0-49 complete and 50-99 at row 60, the text is "missing rows 60-79 of columns 50-99".
std::string ProgressBoard::MissingRows(const Request& r) {
  std::string out;
  for (int x = 0; x < r.width;) {
    const int from = r.next_row[static_cast<size_t>(x)];
    int end = x + 1;
    while (end < r.width && r.next_row[static_cast<size_t>(end)] == from) ++end;
    if (from < r.height) {
      if (!out.empty()) out += ", ";
      out += "rows " + std::to_string(from) + "-" + std::to_string(r.height - 1) + " of " +
             ColumnRange(x, end - 1);
    }
    x = end;
  }
  return out.empty() ? "no rows missing" : "missing " + out;
}

OutcomeReport ProgressBoard::Outcome(uint32_t request_id) const {
  MutexLock lock(mu_);
  FoldAll();
  const auto it = requests_.find(request_id);
  // The full record goes first, so a request added again under an old id hides the text kept for
  // the earlier one. An unknown id gets a default report.
  if (it != requests_.end()) return OutcomeOf(request_id, it->second);
  const auto kept = outcomes_.find(request_id);
  if (kept != outcomes_.end()) return kept->second;
  return {};
}

std::string ProgressBoard::JoinedReasons(const Request& r) {
  std::string text;
  for (size_t i = 0; i < r.reasons.size(); ++i) text += (i > 0 ? "; " : "") + r.reasons[i];
  return text;
}

OutcomeReport ProgressBoard::OutcomeOf(uint32_t request_id, const Request& r) {
  const std::string name = "Request " + std::to_string(request_id);
  if (r.end_ns < 0) return {RequestOutcome::kWorking, "", {}};
  // Tested before `failed`, because a cancelled request may have collected failures too and is
  // still reported as cancelled.
  if (r.cancelled) return {RequestOutcome::kCancelled, name + " cancelled.", r.parts};
  if (!r.failed) return {RequestOutcome::kFinished, name + " finished.", r.parts};
  std::string text = name + " failed: " + JoinedReasons(r);
  text += "; " + MissingRows(r) + "; " + std::string(kRenderAloneHint) + ".";
  return {RequestOutcome::kFailed, text, r.parts};
}

// Reduces the ended requests to kEndedKept, taking them in the map's order and passing over those
// still running. It runs only when a request is added, so more may pile up in between.
void ProgressBoard::ForgetOldest() {
  size_t ended = 0;
  for (const auto& [id, r] : requests_) ended += r.end_ns >= 0 ? 1 : 0;
  for (auto it = requests_.begin(); ended > kEndedKept && it != requests_.end();) {
    if (it->second.end_ns >= 0) {
      // The text is built from the request's reasons and rows, so it has to be made before the
      // erase.
      OutcomeReport& kept = outcomes_[it->first] = OutcomeOf(it->first, it->second);
      kept.parts = {};  // the line alone
      it = requests_.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

}  // namespace dryx
