// What one job runner holds for its whole life, and the small steps that its set-up, upload,
// reception and completion share. Private to src/jobs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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
  std::string path;  // as picked: the name the slave is given
  uint32_t size = 0;
  std::string source;  // where its bytes are read: the kept copy (state directory), else path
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
  // Set when a send from the command socket was refused by the slave's own address: the
  // slave's port was unreachable. Only the runner's own thread touches it.
  bool refused = false;
  // Every row of the strip is in: from then on no refusal counts (the job is as good as done,
  // and a late port-unreachable, forged or not, must not fail it). The runner's thread only.
  bool all_rows_in = false;
  // The probes still to send (SendProbes), when the next is due and the gap after it.
  int probes_left = 0;
  std::chrono::steady_clock::time_point next_probe;
  int probe_gap_ms = 0;
  // The copies that AwaitReply sent again in its last wait (0: the answer came to the first).
  // Only the runner's own thread touches it.
  int resends = 0;
  // When the wait for the strip's rows began (Clock nanoseconds): a slave whose interval is
  // known from its earlier jobs and has sent no PING in this one is silent since then.
  int64_t rows_asked_ns = 0;

  [[nodiscard]] Endpoint slave_udp() const { return {rec.slave.address, kSlaveUdpPort}; }
  [[nodiscard]] Endpoint slave_tcp() const { return {rec.slave.address, kSlaveTcpPort}; }
  [[nodiscard]] std::string slave_name() const;
};

// Takes the Global lock unless the runner was cancelled; false (lock not held) when cancelled.
// Checking under the lock is exact: the listener cancels a runner only while it holds the lock.
[[nodiscard]] bool EnterGlobal(RunnerContext& ctx) TRY_ACQUIRE(true, ctx.store.global);

// Sends `d` from the command socket to the slave. A datagram lost on the way is covered by the
// resends; a send refused because the slave's port is unreachable sets `ctx.refused` (a
// refusal reported by another host than the slave is no sign of its death: the send is made
// once more, as the refusal kept it from going out). Nothing
// is sent once the runner is cancelled (the check and the send are one step under io_mu, which
// the cancel hook takes too), so a cancelled runner's copy never reaches the slave's address.
void SendCommand(RunnerContext& ctx, const Datagram& d);

// True when the slave's port is known unreachable: a send was refused, or the system has
// reported it for an earlier send since (the command socket is connected to the slave). Only a
// "port unreachable" that the slave's own address sent counts, and none once all rows are in.
[[nodiscard]] bool SlaveRefused(RunnerContext& ctx);

// The probes a runner sends when it has reason to think its slave's process is gone (its row
// stream ended early). A probe is PINGREPLY, which a slave takes without answering: a live slave
// is not made to answer twice (a second answer would be taken by the slave's next job), a new
// process at the address is given no command, and a port with no process makes the host answer
// "port unreachable" at once, which the wait sees. The first goes now, kProbes - 1 more during
// the next wait at gaps doubling from kFirstProbeGapMs (about 1.3 s in all): a dying process
// ends its stream before its UDP port is closed, so the first may still reach the old socket.
void StartProbes(RunnerContext& ctx);
inline constexpr int kProbes = 7;
// A strip whose rows have begun is taken back after no byte for the longer of
// Timeouts::stall_floor_ms and this many times its slowest row so far.
inline constexpr int kStallRowTimes = 20;
// A slave that pings while it works (PING) is hung once it misses kMissedPings of its intervals
// beyond the kLostPingsBorne that a lossy network may swallow in a row: silent for longer than
// kLostPingsBorne + kMissedPings intervals, with half of one more as margin for late ones. Its
// interval is the shortest gap between two of its PINGs in the job (a lost PING lengthens a gap,
// never shortens one), never less than kMinPingGapMs. Three PINGs lost in a row (at 20% loss
// about once in 125 runs of three) thus never fail a healthy slave; at the reference slave's 2 s
// a hung one is given up 9 s after its last PING.
inline constexpr int kMissedPings = 1;
inline constexpr int kLostPingsBorne = 3;
inline constexpr int kMinPingGapMs = 200;
inline constexpr int kFirstProbeGapMs = 20;

// Records `d` as the runner's last command under the lock, then sends it.
// Returns false when the runner was cancelled (nothing sent).
[[nodiscard]] bool RecordAndSend(RunnerContext& ctx, const Datagram& d);

// kLinkLost: the job's connection reported an error while the wait went on (a cut link, found
// by its keepalive).
enum class Await { kReply, kFailed, kRefused, kLinkLost, kCancelled };
// Looks at the reply just routed to the job (in its slot's `last_received`): true to let the
// wait go on, as if it had not come. Takes the Global lock itself.
using ReplyFilter = std::function<bool(RunnerContext&)>;
// AwaitReply: waits for the answer to `rec.last_sent`, resending the same 320 bytes after each
// time-out; at most three sends and two waits. A reply that `ignore` (when given) turns down
// does not end the wait, which goes on to its own deadline. kRefused as soon as the slave's
// port is found unreachable (SlaveRefused, looked at every kRefusalCheckMs of the wait): no
// process listens there, so no answer can come. Sets `ctx.resends`.
[[nodiscard]] Await AwaitReply(RunnerContext& ctx, const ReplyFilter& ignore = nullptr);
inline constexpr int kRefusalCheckMs = 20;

// A copy of a command is going out: before the strip's first row, the job is marked resent
// (JobRecord::resent), so that the scheduler does not pick it for a stop while it waits on
// copies.
void NoteCopy(RunnerContext& ctx);

// FailJob: "Slave %s has failed!\n", then EndJobFailed (core/state_changes.h: the job
// JobState::kFailed with its [FAILED] line, the slave out of the Slave Table and the Slaves list,
// JobFailed set), then the sockets closed. Returns kExitFailed. (0 when the runner turned out to be
// cancelled: then nothing is touched.)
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
