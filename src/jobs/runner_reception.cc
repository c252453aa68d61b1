// The job runner after RENDER: the rows, the stop, the completion reply and the job's end.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <vector>

#include "core/request_changes.h"
#include "core/scene_files.h"
#include "core/state_changes.h"
#include "jobs/runner_context.h"
#include "wire/failure_reason.h"
#include "wire/operator_texts.h"

namespace dryx::runner {

namespace {

// kStalled: no byte for too long after the rows began; kHung: the slave's PINGs stopped;
// kWaitedOut (inside the receive only): a wait for bytes ran out, the stop flag looked at.
enum class RowsEnd { kAllRows, kStopped, kClosed, kError, kCancelled, kStalled, kHung, kWaitedOut };

struct Rows {
  RowsEnd end = RowsEnd::kAllRows;
  int32_t y = 0;  // the first row not received
  int error = 0;  // the receive's error, for kError
};

// Where the strip's rows land as they come: straight in the picture, through the job's own
// strip of it, or, for a job without a picture, in one scratch row that every row overwrites.
class RowSink {
 public:
  RowSink(const JobRecord& rec, size_t row_bytes) {
    const int64_t rows = static_cast<int64_t>(rec.y1) - rec.y0 + 1;
    if (rec.picture && row_bytes > 0 && rows > 0) {
      strip_ = rec.picture->OpenStrip(rec.x0, static_cast<uint32_t>(row_bytes / 3),
                                      static_cast<uint32_t>(rec.y0), static_cast<uint32_t>(rows));
    }
    if (strip_ == nullptr) scratch_.resize(row_bytes);
  }
  [[nodiscard]] std::span<uint8_t> Row(int32_t y) {
    return strip_ != nullptr ? strip_->Row(static_cast<uint32_t>(y)) : std::span<uint8_t>(scratch_);
  }
  // Rows up to y are about to be received.
  void Prepare(int32_t y) {
    if (strip_ != nullptr) strip_->Prepare(static_cast<uint32_t>(y));
  }
  // Row y is complete: readers of the picture may show it.
  void Publish(int32_t y) {
    if (strip_ != nullptr) strip_->Publish(static_cast<uint32_t>(y) - strip_->y0() + 1);
  }

 private:
  Picture::Strip* strip_ = nullptr;
  std::vector<uint8_t> scratch_;
};

// The part of the stream that has come and is not yet taken: `have` bytes from the start of row
// `y`, the strip's first row not yet taken, which the receives have put where the rows belong.
struct Incoming {
  Incoming(RowSink& s, size_t bytes, int32_t first, int32_t last)
      : sink(s), row_bytes(bytes), y(first), y1(last) {}
  RowSink& sink;
  const size_t row_bytes;
  int32_t y;
  const int32_t y1;
  size_t have = 0;
  std::vector<std::span<uint8_t>> buffers;  // the next receive's, kept to save allocations

  // Rows complete and waiting to be taken.
  [[nodiscard]] size_t complete() const { return have / row_bytes; }
  // Row y is taken: published, and the bytes after it are the next row's.
  void Take() {
    sink.Publish(y);
    have -= row_bytes;
    ++y;
  }
};

// What one receive asks for at most: the rest of the current row and the rows after it, up to
// this many bytes, so a stream that has several rows waiting hands them over in one call.
constexpr size_t kReceiveBytes = size_t{256} << 10;

// One receive into the rest of row `in.y` and the rows after it. kAllRows when bytes came.
RowsEnd ReceiveSome(RunnerContext& ctx, Incoming& in, int& error) {
  StreamSocket* tcp = Tcp(ctx);
  if (tcp == nullptr) return RowsEnd::kCancelled;
  in.buffers.clear();
  size_t asked = 0;
  int32_t y = in.y;
  for (; y <= in.y1 && in.buffers.size() < kMaxScatterBuffers; ++y) {
    const std::span<uint8_t> row = in.sink.Row(y).subspan(y == in.y ? in.have : 0);
    in.buffers.push_back(row);
    asked += row.size();
    if (asked >= kReceiveBytes) break;
  }
  in.sink.Prepare(std::min(y, in.y1));
  const IoResult r = tcp->ReceiveScattered(in.buffers);
  if (ctx.cancel.cancelled()) return RowsEnd::kCancelled;
  if (r.waited_out) return RowsEnd::kWaitedOut;
  if (r.error != 0) {
    error = r.error;  // ETIMEDOUT here is the connection's: its keepalive found the peer gone
    return RowsEnd::kError;
  }
  if (r.bytes == 0) return RowsEnd::kClosed;  // a row received in part is dropped
  in.have += r.bytes;
  return RowsEnd::kAllRows;
}

// How often a receive that waits for bytes looks at the stop flag: a stop is obeyed within this
// long, also in the middle of a row that comes slowly or not at all.
constexpr int kStopLookMs = 200;

// How long ReceiveRow waits for bytes: at most `wait_ms` since the last ones (kInfinite: no
// limit). When `stalls`, the strip's rows have begun: the row must be whole within `wait_ms` of
// the wait's start, however many bytes of it come, and a wait that runs out is a stall.
struct RowWait {
  int wait_ms = kInfinite;
  bool stalls = false;
};

// The slave has pinged while it works and has been silent since for longer than the PINGs a
// lossy network may swallow allow (runner_context.h, kLostPingsBorne).
bool HeartbeatLost(RunnerContext& ctx) {
  const int64_t gap = JobPingGap(ctx.store, ctx.slot).load();
  if (gap <= 0) return false;
  const int64_t interval = std::max<int64_t>(gap, int64_t{kMinPingGapMs} * 1'000'000);
  const int64_t limit = (2 * (kLostPingsBorne + kMissedPings) + 1) * interval / 2;
  const int64_t heard = std::max(JobLastPing(ctx.store, ctx.slot).load(), ctx.rows_asked_ns);
  return ctx.store.clock.NowNanos() - heard > limit;
}

// Receives until row `in.y` is complete (and whatever follows it in the same receives), as
// `wait` says. It looks at the stop flag and the heartbeat every kStopLookMs while it waits:
// kStopped when the scheduler asks the job to stop (the part of the row received is dropped,
// never shown, and the job resumes at that row), kHung when the slave's PINGs stopped. A wait
// that runs out is kStalled when the rows have begun, else kWaitedOut. A connection error is
// kError with its errno (ETIMEDOUT from a keepalive that found the peer gone). On any other end
// `in.have` tells how far it came.
RowsEnd ReceiveRow(RunnerContext& ctx, Incoming& in, int& error, RowWait wait) {
  StreamSocket* tcp = Tcp(ctx);
  if (tcp == nullptr) return RowsEnd::kCancelled;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_bytes = Clock::now();
  while (in.complete() == 0) {
    int slice = kStopLookMs;
    if (wait.wait_ms != kInfinite) {
      const auto waited =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_bytes);
      const int64_t left = int64_t{wait.wait_ms} - waited.count();
      if (left <= 0) return wait.stalls ? RowsEnd::kStalled : RowsEnd::kWaitedOut;
      slice = static_cast<int>(std::min<int64_t>(slice, left));
    }
    tcp->SetIoTimeout(slice);
    const RowsEnd got = ReceiveSome(ctx, in, error);
    if (got == RowsEnd::kWaitedOut) {
      if (JobStopFlag(ctx.store, ctx.slot).load()) return RowsEnd::kStopped;
      if (HeartbeatLost(ctx)) return RowsEnd::kHung;
      continue;
    }
    if (got != RowsEnd::kAllRows) return got;
    // Once the rows have begun, only a whole row moves the strip: bytes that trickle in without
    // completing one (a machine swapping hard, a broken renderer) do not hold it for ever.
    if (!wait.stalls) last_bytes = Clock::now();
  }
  return RowsEnd::kAllRows;
}

// How long a row after the first may keep the strip waiting: the longer of the floor and
// kStallRowTimes of the slowest row so far, and never longer than the stream's own limit.
int StallMs(const Timeouts& t, int64_t slowest_row_nanos) {
  const int64_t rows_ms = kStallRowTimes * (slowest_row_nanos / 1'000'000);
  const int64_t stall = std::max<int64_t>(t.stall_floor_ms, rows_ms);
  return static_cast<int>(std::min<int64_t>(stall, t.io_wait_ms));
}

// The strip's first row. RENDER has no answer but the rows, so a lost RENDER would leave the
// slave waiting for it and the job waiting for rows until one of them gives up: until the first
// byte comes, RENDER goes out again after each reply wait, three copies in all as for every
// command. A slave that has it and is still on a slow first row ignores a copy (it must not do
// its work twice). After the last copy, and once bytes flow, the stream's own limit applies.
// `start`, the row's start, moves to each copy: a RENDER that was lost is no part of the row's
// time, from which the job's estimate comes (a row timed from the first, lost RENDER would make
// a strip look a reply wait per row slow, and the rebalancing stop it first at every turn).
RowsEnd ReceiveFirstRow(RunnerContext& ctx, Incoming& in, int& error, int64_t& start) {
  constexpr int kRenderCopies = 3;
  const Timeouts& t = ctx.store.timeouts;
  StreamSocket* tcp = Tcp(ctx);
  if (tcp == nullptr) return RowsEnd::kCancelled;
  for (int copies = 1; copies < kRenderCopies; ++copies) {
    const RowsEnd got = ReceiveRow(ctx, in, error, {t.reply_wait_ms, false});
    if (got != RowsEnd::kWaitedOut) return got;
    if (in.have > 0) break;  // bytes came: wait on for the rest
    ctx.store.log.Trace("No row yet: sending RENDER again.\n");
    NoteCopy(ctx);
    start = ctx.store.clock.NowNanos();
    SendCommand(ctx, ctx.rec.last_sent);  // the same 320 bytes, serial included
  }
  const RowsEnd got = ReceiveRow(ctx, in, error, {t.io_wait_ms, false});
  if (got != RowsEnd::kWaitedOut) return got;
  error = ETIMEDOUT;  // the stream's own limit
  return RowsEnd::kError;
}

// The remaining time: the row's seconds times the rows left including it, rounded up.
int32_t RemainingEstimate(int64_t nanos, int32_t rows_left) {
  const double t = static_cast<double>(nanos) / 1e9;
  const double e = std::ceil(t * static_cast<double>(rows_left));
  if (e >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return std::numeric_limits<int32_t>::max();
  }
  return static_cast<int32_t>(e);
}

// The rows in order, each taken (published, counted, shown, timed) on its own with a look at
// the stop flag before it, however many of them one receive brought. A row's time is its share
// of the receive that completed it: the wait for its bytes divided among the rows it brought.
Rows ReceiveRows(RunnerContext& ctx) {
  Store& s = ctx.store;
  const JobRecord& rec = ctx.rec;  // next_row aside, which the loop keeps up to date
  Rows out{RowsEnd::kAllRows, rec.y0, 0};
  const int64_t columns = static_cast<int64_t>(rec.x1) - rec.x0 + 1;
  const size_t row_bytes = columns > 0 ? static_cast<size_t>(3 * columns) : 0;
  RowSink sink(rec, row_bytes);
  Incoming in(sink, row_bytes, rec.y0, rec.y1);
  int64_t row_nanos = 0;
  int64_t slowest_row = 0;
  // When the receive that completed the rows being taken ended: their time of arrival, read once
  // per receive, not per row.
  int64_t received_ns = 0;
  ctx.rows_asked_ns = s.clock.NowNanos();
  // The operator's count of the rows, taken once: counting a row then takes no lock.
  const std::shared_ptr<RowCounter> counted = s.progress.Counter(rec.job_id);
  while (out.y <= rec.y1) {
    if (JobStopFlag(s, ctx.slot).load()) return {RowsEnd::kStopped, out.y, 0};
    if (row_bytes == 0) return out;  // a strip without columns needs no bytes
    if (in.complete() == 0) {
      int64_t start = s.clock.NowNanos();
      const RowsEnd got = out.y == rec.y0 ? ReceiveFirstRow(ctx, in, out.error, start)
                                          : ReceiveRow(ctx, in, out.error,
                                                       {StallMs(s.timeouts, slowest_row), true});
      if (got != RowsEnd::kAllRows) return {got, out.y, out.error};
      received_ns = s.clock.NowNanos();
      row_nanos = (received_ns - start) / static_cast<int64_t>(in.complete());
      slowest_row = std::max(slowest_row, row_nanos);
    }
    in.Take();
    ctx.rec.next_row = out.y + 1;  // only once the row is in the picture
    JobNextRow(s, ctx.slot) = out.y + 1;
    if (counted) counted->RowIn(out.y, received_ns);
    s.observer.OnPictureChanged(rec.request_id);
    JobEstimate(s, ctx.slot) = RemainingEstimate(row_nanos, rec.y1 - out.y + 1);
    ++out.y;
  }
  return out;
}

// STOPTHREAD, with a serial from the JobId counter. False when cancelled.
bool SendStop(RunnerContext& ctx) {
  const Datagram stop = MakeDatagram(kStopThread, ctx.store.NextJobId());
  if (!EnterGlobal(ctx)) return false;
  ctx.rec.last_sent = stop;
  RecordCommand(ctx.store, ctx.slot, stop);
  ctx.store.global.Unlock();
  SendCommand(ctx, stop);
  return true;
}

// A HAVEFILES or SENDFILES in the completion wait can only be a late copy of the slave's answer
// to GETFILES (it answered a resend of it too): no completion, so the wait goes on, and the real
// completion is still taken here rather than by the slave's next job. False when cancelled
// (AwaitReply then sees the cancel).
bool LateAnswerToGetFiles(RunnerContext& ctx) {
  if (!EnterGlobal(ctx)) return false;
  const uint32_t type = ctx.store.jobs.records[ctx.slot].last_received.type();
  ctx.store.global.Unlock();
  if (type != kHaveFiles && type != kSendFiles) return false;
  ctx.store.log.Trace(
      "Job %u: ignoring a late answer to GETFILES (type %u) while waiting for the completion.\n",
      ctx.rec.job_id, type);
  return true;
}

// A stream that ended early, without a stop: the rows received stay, the job resumes at its
// first missing row through the failed-job path, and the slave, which did deliver, is idle again.
uint32_t EndWithMissingRows(RunnerContext& ctx, int32_t y) {
  if (!EnterGlobal(ctx)) return 0;
  EndJobWithMissingRows(ctx.store, ctx.slot, ctx.rec.slave, y);
  ctx.store.global.Unlock();
  return static_cast<uint32_t>(y);
}

// The slave stopped moving: its strip is taken back at once, the rows received staying, and the
// slave is failed (called again later, as one removed for silence).
uint32_t EndStalled(RunnerContext& ctx, const Rows& rows) {
  Store& s = ctx.store;
  const std::string name = ctx.slave_name();
  if (rows.end == RowsEnd::kHung) {
    s.log.Printf("Slave %s sends no PING any more: it is hung; its strip goes elsewhere.\n",
                 name.c_str());
  } else {
    s.log.Printf("Slave %s stopped sending its strip: its rows from %d go elsewhere.\n",
                 name.c_str(), static_cast<int>(rows.y));
  }
  s.log.Printf(text::kSlaveHasFailed, name.c_str());
  CloseTcp(ctx);
  if (!EnterGlobal(ctx)) return 0;
  EndJobOfStalledSlave(ctx.store, ctx.slot, ctx.rec.slave, rows.y);
  ctx.store.global.Unlock();
  MutexLock lock(ctx.io_mu);
  ctx.command.reset();
  return kExitFailed;
}

// A slave that fails a request says so as it ends the stream. A REQUESTFAILED that came only
// as the answer to a copy of RENDER sent after the stream had ended early says something else:
// the slave no longer had the job (every copy of RENDER was lost and it gave up waiting, or it
// was started again), so it answers a RENDER it does not know. The request has not failed:
// the rows received stay and the rest is rendered again, the slave idle.
uint32_t EndWithLostJob(RunnerContext& ctx, int32_t y) {
  ctx.store.log.Printf(text::kSlaveLostJob, ctx.slave_name().c_str(), ctx.rec.job_id,
                       static_cast<int>(y));
  return EndWithMissingRows(ctx, y);
}

// Why the request failed, as the operator reads it: who said so, and the slave's own reason
// when it sent one, with the names the slave knows the files by (the wire's, "room.RYX")
// turned back into the operator's paths.
std::string RequestFailedReason(const RunnerContext& ctx, const Datagram& reply) {
  std::string why = "slave " + ctx.slave_name() + " answered REQUESTFAILED";
  const std::string reason = ReadReason(reply);
  if (reason.empty()) return why;
  std::vector<std::string> wire_names;
  wire_names.reserve(ctx.files.size());
  for (const SceneFile& f : ctx.files) wire_names.push_back(WireBaseName(f.path));
  std::vector<ReasonName> names;
  for (size_t i = 0; i < ctx.files.size(); ++i) names.push_back({wire_names[i], ctx.files[i].path});
  return why + ": " + WithOperatorNames(reason, names);
}

// The runner's last step: the job done, the slave idle, the scheduler told (unless it stopped the
// job).
uint32_t EndAsDone(RunnerContext& ctx, int32_t y, uint32_t slave_last_line) {
  Store& s = ctx.store;
  const JobRecord& rec = ctx.rec;
  const bool stopped = JobStopFlag(s, ctx.slot).load();
  s.log.Trace("Job %u terminating %s...\n", rec.job_id, stopped ? "forced by STOPTHREAD" : "");
  if (!EnterGlobal(ctx)) return 0;
  s.log.Trace("Job %u acquired lock Global\n", rec.job_id);
  if (EndJobDone(ctx.store, ctx.slot, ctx.rec.slave, y)) {
    s.log.Trace(text::kJobStoppedByScheduler, y, static_cast<int>(slave_last_line));
  }
  s.log.Trace("Job %u releasing lock Global\n", rec.job_id);
  ctx.store.global.Unlock();
  return static_cast<uint32_t>(y);
}

}  // namespace

uint32_t ReceiveAndComplete(RunnerContext& ctx) {
  Store& s = ctx.store;
  s.log.Trace("Starting to read bitmap from network.\n");
  const Rows rows = ReceiveRows(ctx);
  if (rows.end == RowsEnd::kCancelled) return 0;
  ctx.all_rows_in = rows.y > ctx.rec.y1;
  if (JobStopFlag(s, ctx.slot).load() && rows.y <= ctx.rec.y1 && !SendStop(ctx)) return 0;
  if (rows.end == RowsEnd::kStalled || rows.end == RowsEnd::kHung) return EndStalled(ctx, rows);
  if (rows.end == RowsEnd::kError) {
    s.log.Printf(text::kReadError, rows.error);
    return FailJob(ctx);
  }
  s.log.Trace("Finished reading bitmap from network.\n");
  // A stream stopped in the middle stays open through the completion's wait: a link cut
  // meanwhile shows there at once as the connection's keepalive error, where the completion's
  // copies would take two waits.
  if (rows.end != RowsEnd::kStopped) CloseTcp(ctx);
  // A stream that ended early most often means the slave's process died: the probes find out
  // within the wait's first moments, where the completion's resends would take two waits.
  if (rows.end == RowsEnd::kClosed && !JobStopFlag(s, ctx.slot).load()) StartProbes(ctx);
  s.log.Trace("Waiting completion command...\n");
  const Await a = AwaitReply(ctx, LateAnswerToGetFiles);
  CloseTcp(ctx);
  if (a == Await::kCancelled) return 0;
  if (a == Await::kFailed || a == Await::kRefused || a == Await::kLinkLost) return FailJob(ctx);
  if (!EnterGlobal(ctx)) return 0;
  ctx.rec.last_received = ctx.store.jobs.records[ctx.slot].last_received;
  s.log.Trace("Received completion command.\n");
  const uint32_t type = ctx.rec.last_received.type();
  const bool stopped = JobStopFlag(s, ctx.slot).load();
  // Whatever the stop flag says: a stop asked meanwhile does not make the slave's lost job a
  // failed request.
  const bool lost_job = rows.end == RowsEnd::kClosed && type == kRequestFailed && ctx.resends > 0;
  if (type == kRequestFailed && !lost_job) {
    const std::string why = RequestFailedReason(ctx, ctx.rec.last_received);
    s.log.Printf(text::kRequestHasFailed, ctx.rec.request_id, why.c_str());
    MarkRequestFailed(ctx.store, ctx.rec.request_id, why);
  }
  ctx.store.global.Unlock();
  if (lost_job) return EndWithLostJob(ctx, rows.y);
  if (rows.end == RowsEnd::kClosed && !stopped && type != kRequestFailed) {
    if (rows.y == ctx.rec.y0) return FailJob(ctx);  // not one row: the slave failed
    return EndWithMissingRows(ctx, rows.y);
  }
  return EndAsDone(ctx, rows.y, ctx.rec.last_received.argument());
}

}  // namespace dryx::runner
