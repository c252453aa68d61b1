// How far the farm has come, for the operator: per request the rows received, the time it has
// taken and the time it still needs, per slave its measured row rate and its current strip, and
// how each request ended (finished, failed, cancelled) with the reasons a failure is known by.
//
// ProgressBoard keeps these figures beside the tables. The state and request changes update it
// under the Global lock, the runners count their rows on it without; its own lock is an inner
// one, held for a few instructions, so a front end reads a snapshot without ever waiting for the
// Global lock. It only reports: nothing on it decides what the coordinator does (a request's
// state is its RequestRecord's, core/request_changes.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

// One job's strip as it renders: columns [x_begin, x_end), rows from y_begin down to the
// request's last. As a part of the picture (RequestProgress::parts), what an ended strip
// delivered: rows [y_begin, rows_received) of its columns.
struct StripProgress {
  uint32_t job_id = 0;
  int x_begin = 0;
  int x_end = 0;
  int rows_received = 0;  // the strip's first row not yet in the picture
  int rows_total = 0;     // the request's height
  std::string slave;      // the slave's address, as in the Slaves list
  int y_begin = 0;        // its first row: a resumed or re-split strip starts below the top
};

struct RequestProgress {
  uint32_t request_id = 0;
  int width = 0;
  int height = 0;
  // Whole-picture rows: the pixels received divided by the width, so strips of any width count
  // by their share of the picture.
  int rows_received = 0;
  int rows_total = 0;
  double percent = 0;                 // 0 to 100
  double elapsed_s = 0;               // since the request was accepted
  double eta_s = -1;                  // the time still needed; < 0 while not known yet
  std::string state;                  // "PENDING", "WORKING", "FAILED" or "CANCELLING"
  std::vector<StripProgress> strips;  // the strips rendering now
  // The rows that ended strips delivered, each part with its slave, by column then row. A strip
  // that starts takes its columns over from its first row down: the parts there are cut away,
  // so the parts and the live strips never overlap, and each row is its last slave's.
  std::vector<StripProgress> parts{};
  // Why it failed, its reasons joined by "; " (a slave's own reason included); "" unless it
  // failed. A failed request stays live until its other jobs end.
  std::string failure{};
};

struct SlaveProgress {
  std::string slave;        // its address, as in the Slaves list
  double rows_per_s = 0;    // measured on its last strip; 0 before two rows came
  uint32_t request_id = 0;  // the request of its current strip; 0: none
  int x_begin = 0;          // its current strip's columns [x_begin, x_end)
  int x_end = 0;
};

struct FarmProgress {
  std::vector<RequestProgress> requests;  // live requests, by id
  std::vector<SlaveProgress> slaves;      // known slaves, by address
};

enum class RequestOutcome { kUnknown, kWorking, kFinished, kFailed, kCancelled };

struct OutcomeReport {
  RequestOutcome outcome = RequestOutcome::kUnknown;
  // One line for the operator: "Request 3 finished.", "Request 3 cancelled.", "Request 3 failed:
  // ..." with who said so, which rows are missing and where to look; "" while unknown or working.
  std::string text;
  // Once it has ended, the picture's parts and their slaves as RequestProgress::parts has them
  // (empty while working, and for a request of which only the line is kept).
  std::vector<StripProgress> parts{};
};

// A pending scene file as the operator picked it; `main_scene` marks the one that the next
// request renders (the last picked .ryx file).
struct PendingFile {
  std::string path;
  bool main_scene = false;
};

// The shell command that renders a scene alone on a slave's host, for failure hints. A slave
// sees only the request's files, side by side in one directory, so the check is run where only
// they are: beside the operator's other files a forgotten include would be found and the check
// would pass where the slave failed.
inline constexpr std::string_view kRenderAloneHint =
    "check the scene on a slave with only the request's files in an empty directory: dryx-slave "
    "--render-to OUT.png SCENE";

struct Store;

// One strip's rows as its runner takes them. The runner, its only writer, counts each row here
// without a lock (rows come at network speed, from many runners at once); the board reads the
// fields when a front end asks and folds them into its figures then.
class RowCounter {
 public:
  explicit RowCounter(int y0) : next_row_(y0) {}
  // Row `y` is in the picture (rows come in order).
  void RowIn(int y, int64_t now_ns) {
    next_row_.store(y + 1, std::memory_order_relaxed);
    if (first_row_ns_.load(std::memory_order_relaxed) < 0) {
      first_row_ns_.store(now_ns, std::memory_order_relaxed);
    } else {
      rows_timed_.store(rows_timed_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    last_row_ns_.store(now_ns, std::memory_order_relaxed);
  }
  [[nodiscard]] int next_row() const { return next_row_.load(std::memory_order_relaxed); }
  // When the first row came; -1: none yet.
  [[nodiscard]] int64_t first_row_ns() const {
    return first_row_ns_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] int64_t last_row_ns() const { return last_row_ns_.load(std::memory_order_relaxed); }
  // Rows after the first one.
  [[nodiscard]] int rows_timed() const { return rows_timed_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> next_row_;
  std::atomic<int64_t> first_row_ns_{-1};
  std::atomic<int64_t> last_row_ns_{-1};
  std::atomic<int> rows_timed_{0};
};

class ProgressBoard {
 public:
  ProgressBoard() = default;
  ProgressBoard(const ProgressBoard&) = delete;
  ProgressBoard& operator=(const ProgressBoard&) = delete;

  // Start-up: everything forgotten.
  void Clear() EXCLUDES(mu_);

  // ---- Requests (the request changes, core/request_changes.h).
  void AddRequest(uint32_t request_id, int width, int height, int64_t now_ns) EXCLUDES(mu_);
  void SetRequestState(uint32_t request_id, std::string_view state) EXCLUDES(mu_);
  // Why the request cannot be rendered, in a few words ("slave 127.0.0.11 answered
  // REQUESTFAILED"); each distinct reason is kept once. The request counts as failed from now on.
  void MarkFailed(uint32_t request_id, std::string_view reason) EXCLUDES(mu_);
  // The operator cancelled it (before its jobs are stopped).
  void MarkCancelled(uint32_t request_id) EXCLUDES(mu_);
  // The request has left the tables: its outcome is fixed (failed, cancelled, else finished).
  void EndRequest(uint32_t request_id, int64_t now_ns) EXCLUDES(mu_);
  // Known and not yet ended.
  [[nodiscard]] bool Live(uint32_t request_id) const EXCLUDES(mu_);

  // ---- Strips (the job state changes) and rows (the runners, without the Global lock).
  // A job started rendering columns [x0, x1] from row y0 on `slave`.
  void StartStrip(uint32_t job_id, uint32_t request_id, int x0, int x1, int y0,
                  const std::string& slave, int64_t now_ns) EXCLUDES(mu_);
  // The counter of the job's strip, which its runner takes once and counts its rows on without
  // the board's lock; null when the job has no strip.
  [[nodiscard]] std::shared_ptr<RowCounter> Counter(uint32_t job_id) EXCLUDES(mu_);
  // Row `y` of the job's strip is in the picture (Counter(job_id)->RowIn, for callers that have
  // no counter at hand).
  void RowIn(uint32_t job_id, int y, int64_t now_ns) EXCLUDES(mu_);
  // The job stopped rendering (done, stopped, failed).
  void EndStrip(uint32_t job_id) EXCLUDES(mu_);

  // ---- Slaves (admitted and removed).
  void SlaveIn(const std::string& slave) EXCLUDES(mu_);
  void SlaveOut(const std::string& slave) EXCLUDES(mu_);

  // ---- For front ends.
  [[nodiscard]] FarmProgress Snapshot(int64_t now_ns) const EXCLUDES(mu_);
  [[nodiscard]] OutcomeReport Outcome(uint32_t request_id) const EXCLUDES(mu_);

  // Ended requests whose figures are kept; beyond this many the oldest keep only their outcome
  // (a line each), so that Outcome knows every request of the run.
  static constexpr size_t kEndedKept = 256;

 private:
  struct Strip {
    uint32_t request_id = 0;
    int x0 = 0;
    int x1 = 0;  // inclusive
    int y0 = 0;
    std::string slave;
    std::shared_ptr<RowCounter> rows;  // never null
  };
  struct Request {
    int width = 0;
    int height = 0;
    int64_t start_ns = 0;
    int64_t end_ns = -1;  // -1 while live
    std::string state = "PENDING";
    bool failed = false;
    bool cancelled = false;
    std::vector<std::string> reasons;
    // Per column, the first row not yet in the picture: a strip's rows come top to bottom and a
    // restarted strip resumes at or above it, so a row is new only when it is this one or below.
    // The strips' counters are folded in when the figures are read and when a strip ends.
    std::vector<int> next_row;
    int64_t pixels = 0;
    std::vector<StripProgress> parts;  // RequestProgress::parts, disjoint
  };
  struct Slave {
    double rows_per_s = 0;
  };

  [[nodiscard]] static double RowsPerSecond(const Strip& s);
  // Folds a strip's counted rows into its request's columns and its slave's rate (a maximum, so
  // folding again changes nothing).
  void Fold(const Strip& s) const REQUIRES(mu_);
  void FoldAll() const REQUIRES(mu_);
  // The strip has stopped: folds its rows in and keeps what it delivered as a part.
  void EndPart(uint32_t job_id, const Strip& s) REQUIRES(mu_);
  // Cuts rows [y0, y1) of columns [x0, x1] out of the request's parts.
  static void CutParts(Request& r, int x0, int x1, int y0, int y1);
  [[nodiscard]] RequestProgress Figures(uint32_t id, const Request& r, int64_t now_ns) const
      REQUIRES(mu_);
  [[nodiscard]] static std::string MissingRows(const Request& r);
  [[nodiscard]] static std::string JoinedReasons(const Request& r);
  [[nodiscard]] static OutcomeReport OutcomeOf(uint32_t request_id, const Request& r);
  void ForgetOldest() REQUIRES(mu_);

  friend struct Store;  // declares the lock order over this lock
  mutable Mutex mu_;
  // Mutable: a front end's read folds the strips' counters in (Fold).
  mutable std::map<uint32_t, Request> requests_ GUARDED_BY(mu_);
  std::map<uint32_t, Strip> strips_ GUARDED_BY(mu_);  // by job id
  mutable std::map<std::string, Slave> slaves_ GUARDED_BY(mu_);
  // The outcomes of ended requests whose figures were forgotten (ForgetOldest).
  std::map<uint32_t, OutcomeReport> outcomes_ GUARDED_BY(mu_);
};

}  // namespace dryx
