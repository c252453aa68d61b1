#include <algorithm>
#include <cerrno>
#include <chrono>

#include "core/state_changes.h"
#include "jobs/job_runner.h"
#include "jobs/runner_context.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace runner {

std::string RunnerContext::slave_name() const { return DottedAddress(rec.slave.address); }

bool EnterGlobal(RunnerContext& ctx) {
  ctx.store.global.Lock();
  if (!ctx.cancel.cancelled()) return true;
  ctx.store.global.Unlock();
  return false;
}

StreamSocket* Tcp(RunnerContext& ctx) {
  MutexLock lock(ctx.io_mu);
  return ctx.tcp.get();
}

DatagramSocket* Command(RunnerContext& ctx) {
  MutexLock lock(ctx.io_mu);
  return ctx.command.get();
}

namespace {

// The most kept errors taken at once: a flood of forged messages cannot hold the runner here.
constexpr int kErrorsTakenAtOnce = 64;

// Takes the errors the system kept for the command socket's sends. A "port unreachable" means
// the slave's process is gone only when the slave's own address sent it: any host can send one
// that quotes our datagram. None counts once every row is in.
void TakeRefusals(RunnerContext& ctx, DatagramSocket& command) REQUIRES(ctx.io_mu) {
  for (int i = 0; i < kErrorsTakenAtOnce; ++i) {
    const SendError e = command.TakeError();
    if (e.error == 0) return;
    if (e.error == ECONNREFUSED && e.offender == ctx.rec.slave.address && !ctx.all_rows_in) {
      ctx.refused = true;
    }
  }
}

}  // namespace

void SendCommand(RunnerContext& ctx, const Datagram& d) {
  MutexLock lock(ctx.io_mu);
  if (ctx.cancel.cancelled() || !ctx.command) return;
  if (ctx.command->SendTo(d.bytes, ctx.slave_udp()) != ECONNREFUSED) return;
  // The send was refused, and so did not go out: whose refusal was it?
  TakeRefusals(ctx, *ctx.command);
  if (!ctx.refused) (void)ctx.command->SendTo(d.bytes, ctx.slave_udp());
}

bool SlaveRefused(RunnerContext& ctx) {
  if (ctx.refused) return true;
  MutexLock lock(ctx.io_mu);
  if (ctx.command) TakeRefusals(ctx, *ctx.command);
  return ctx.refused;
}

namespace {

// The gap counts from the actual send, so a late probe shifts those after it; at best the seven
// leave at about 0, 20, 60, 140, 300, 620 and 1260 ms.
void SendProbe(RunnerContext& ctx) {
  SendCommand(ctx, MakeDatagram(kPingReply));
  --ctx.probes_left;
  ctx.next_probe = std::chrono::steady_clock::now() + std::chrono::milliseconds(ctx.probe_gap_ms);
  ctx.probe_gap_ms *= 2;
}

void ProbeIfDue(RunnerContext& ctx) {
  if (ctx.probes_left > 0 && std::chrono::steady_clock::now() >= ctx.next_probe) SendProbe(ctx);
}

}  // namespace

void StartProbes(RunnerContext& ctx) {
  ctx.probes_left = kProbes;
  ctx.probe_gap_ms = kFirstProbeGapMs;
  SendProbe(ctx);
}

bool RecordAndSend(RunnerContext& ctx, const Datagram& d) {
  if (!EnterGlobal(ctx)) return false;
  ctx.rec.last_sent = d;
  RecordCommand(ctx.store, ctx.slot, d);
  ctx.store.global.Unlock();
  SendCommand(ctx, d);
  return true;
}

namespace {

using WaitClock = std::chrono::steady_clock;

// The job's connection, kept open through a wait, has run into an error meanwhile.
bool LinkLost(RunnerContext& ctx) {
  StreamSocket* tcp = Tcp(ctx);
  return tcp != nullptr && tcp->TakePendingError() != 0;
}

// One wait of AwaitReply, up to `deadline`. kFailed: it timed out.
Await WaitOnce(RunnerContext& ctx, WaitClock::time_point deadline, const ReplyFilter& ignore) {
  Event& reply = *ctx.rec.reply_event;
  for (;;) {
    ProbeIfDue(ctx);
    if (SlaveRefused(ctx)) return Await::kRefused;
    if (LinkLost(ctx)) return Await::kLinkLost;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - WaitClock::now());
    if (left.count() <= 0) return Await::kFailed;
    const bool answered =
        reply.Wait(static_cast<int>(std::min<int64_t>(left.count(), kRefusalCheckMs)));
    if (ctx.cancel.cancelled()) return Await::kCancelled;
    if (!answered) continue;
    reply.Reset();  // drops a further signal that came in meanwhile
    if (!ignore || !ignore(ctx)) return ctx.cancel.cancelled() ? Await::kCancelled : Await::kReply;
  }
}

}  // namespace

void NoteCopy(RunnerContext& ctx) {
  if (ctx.slot < 0 || ctx.rec.next_row.load() != ctx.rec.y0) return;
  ctx.rec.resent = true;
  JobResent(ctx.store, ctx.slot) = true;
}

Await AwaitReply(RunnerContext& ctx, const ReplyFilter& ignore) {
  ctx.resends = 0;
  for (int sends = 1;; ++sends) {
    const auto deadline =
        WaitClock::now() + std::chrono::milliseconds(ctx.store.timeouts.reply_wait_ms);
    const Await a = WaitOnce(ctx, deadline, ignore);
    if (a != Await::kFailed) return a;
    NoteCopy(ctx);
    SendCommand(ctx, ctx.rec.last_sent);  // the same 320 bytes, serial included
    ++ctx.resends;
    // With the default 15 s wait, copies leave at 0, 15 and 30 s, and the failure returns at 30 s
    // with resends at 2.
    if (sends == 2) return Await::kFailed;  // that was the third copy: no wait for it
  }
}

// The socket is moved out under io_mu but destroyed after its release, so the cancel hook is not
// held up by the close.
void CloseTcp(RunnerContext& ctx) {
  std::unique_ptr<StreamSocket> tcp;
  {
    MutexLock lock(ctx.io_mu);
    tcp = std::move(ctx.tcp);
  }
}

uint32_t FailJob(RunnerContext& ctx) {
  Store& s = ctx.store;
  if (ctx.refused) {
    s.log.Printf(text::kSlaveNotListening, ctx.slave_name().c_str());
  }
  s.log.Printf(text::kSlaveHasFailed, ctx.slave_name().c_str());
  if (!EnterGlobal(ctx)) return 0;
  EndJobFailed(ctx.store, ctx.slot, ctx.rec.slave);
  ctx.store.global.Unlock();
  CloseTcp(ctx);
  MutexLock lock(ctx.io_mu);
  ctx.command.reset();
  return kExitFailed;
}

}  // namespace runner

uint32_t JobRunner(Store& store, JobRecord record, CancelToken& cancel) {
  runner::RunnerContext ctx(store, std::move(record), cancel);
  // Declared after ctx, so it is destroyed before the ctx its lambda refers to.
  CancelHook hook(cancel, [&ctx] {
    ctx.cancel_event.Set();
    if (ctx.rec.reply_event) ctx.rec.reply_event->Set();
    MutexLock lock(ctx.io_mu);
    if (ctx.command) ctx.command->Shutdown();
    if (ctx.tcp) ctx.tcp->Shutdown();
  });
  if (const runner::Step end = runner::SetUpAndRender(ctx)) return *end;
  return runner::ReceiveAndComplete(ctx);
}

}  // namespace dryx
