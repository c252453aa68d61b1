// What one job runner holds for its whole life, and the small steps that its set-up, upload,
// reception and completion share. Private to src/jobs.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/job_table.h"
#include "core/store.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace dryx::runner {

struct SceneFile {
  std::string path;  // as picked: the file is opened by it
  uint32_t size = 0;
};

struct RunnerContext {
  RunnerContext(Store& s, JobRecord r, CancelToken& c) : store(s), rec(std::move(r)), cancel(c) {}

  Store& store;
  JobRecord rec;  // the runner record
  CancelToken& cancel;
  int slot = -1;  // the job's JobTable slot

  // The request's values, copied at the start under the Global lock.
  uint32_t width = 0;
  uint32_t height = 0;
  bool aa_enabled = false;
  std::string aa_threshold;
  std::vector<SceneFile> files;  // the request's scene files, in SceneFileTable slot order
  std::string main_scene;        // the wire path of the main scene file ("" when none)

  // Set by the cancel hook, so a pending connect returns at once.
  Event cancel_event{ResetMode::kManual};
  Mutex io_mu;  // guards the socket pointers against the cancel hook (innermost)
  std::unique_ptr<DatagramSocket> command GUARDED_BY(io_mu);
  std::unique_ptr<StreamSocket> tcp GUARDED_BY(io_mu);

  [[nodiscard]] Endpoint slave_udp() const { return {rec.slave.address, kSlaveUdpPort}; }
  [[nodiscard]] Endpoint slave_tcp() const { return {rec.slave.address, kSlaveTcpPort}; }
  [[nodiscard]] std::string slave_name() const;
};

// Takes the Global lock unless the runner was cancelled; false (lock not held) when cancelled.
// Checking under the lock is exact: the listener cancels a runner only while it holds the lock.
[[nodiscard]] bool EnterGlobal(RunnerContext& ctx) TRY_ACQUIRE(true, ctx.store.global);

// Sends `d` from the command socket to the slave (the result is not acted upon: a lost datagram
// is covered by the resends).
void SendCommand(RunnerContext& ctx, const Datagram& d);

// Records `d` as the runner's last command under the lock, then sends it.
// Returns false when the runner was cancelled (nothing sent).
[[nodiscard]] bool RecordAndSend(RunnerContext& ctx, const Datagram& d);

enum class Await { kReply, kFailed, kCancelled };
// AwaitReply: waits for the answer to `rec.last_sent`, resending the same 320 bytes after each
// time-out; at most three sends and two waits.
[[nodiscard]] Await AwaitReply(RunnerContext& ctx);

// FailJob: "Slave %s has failed!\n", then EndJobFailed (core/state_changes.h: the job JOB_FAILED
// with its [FAILED] line, the slave out of the Slave Table and the Slaves list, JobFailed set),
// then the sockets closed. Returns kExitFailed.
// (0 when the runner turned out to be cancelled: then nothing is touched.)
[[nodiscard]] uint32_t FailJob(RunnerContext& ctx);

// The sockets, for use outside io_mu by the runner's own thread: only that thread replaces
// them, and the cancel hook merely shuts them down (which makes a pending call return), so the
// pointers stay valid while the runner uses them. Null when not open.
[[nodiscard]] StreamSocket* Tcp(RunnerContext& ctx);
[[nodiscard]] DatagramSocket* Command(RunnerContext& ctx);

// Closes (and forgets) the TCP connection.
void CloseTcp(RunnerContext& ctx);

// The outcome of one of the runner's steps: an exit code ends the runner (FailJob's, or 0 when
// it was cancelled); kGoOn goes on with the next step.
using Step = std::optional<uint32_t>;
inline constexpr Step kGoOn = std::nullopt;

// The set-up of a runner through RENDER.
[[nodiscard]] Step SetUpAndRender(RunnerContext& ctx);
// Reception of the rows, the stop, the completion and the job's end. Returns the exit code.
uint32_t ReceiveAndComplete(RunnerContext& ctx);

}  // namespace dryx::runner
