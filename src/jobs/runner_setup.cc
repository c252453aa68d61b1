// The job runner from its start up to and including RENDER: listing, banner, GETFILES, the TCP
// connection and the upload.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/state_changes.h"
#include "jobs/runner_context.h"

namespace dryx::runner {

namespace {

// Copies what the runner needs of its request and its scene files. The paths keep their case;
// only the wire copies are upper-cased.
void TakeRequest(RunnerContext& ctx) REQUIRES(ctx.store.global) {
  const int r = FindRequestSlot(ctx.store.requests, ctx.rec.request_id);
  if (r != kNoRequestSlot) {
    const RequestRecord& req = ctx.store.requests.records[r];
    ctx.width = req.width;
    ctx.height = req.height;
    ctx.aa_enabled = req.aa_enabled != 0;
    ctx.aa_threshold = std::string(req.aa_threshold, strnlen(req.aa_threshold, 5));
  }
  for (int i = 0; i < SceneFileTable::kCapacity; ++i) {
    if (!ctx.store.scene_files.live(i) ||
        ctx.store.scene_files.records[i].request_id != ctx.rec.request_id) {
      continue;
    }
    const SceneFileRecord& f = ctx.store.scene_files.records[i];
    ctx.files.push_back({f.path, f.size});
    if (IsMainSceneFile(f.path)) ctx.main_scene = WirePath(f.path);  // the last one wins
  }
}

// Steps 1 to 9: the job and its slave listed as working, the starting estimate.
bool Register(RunnerContext& ctx) {
  if (!EnterGlobal(ctx)) return false;
  Store& s = ctx.store;
  JobRecord& rec = ctx.rec;
  ctx.slot = RegisterRunner(ctx.store, rec);
  if (ctx.slot < 0) {  // the scheduler never starts more jobs than the table holds
    s.console.Printf("Job %u has no JobTable slot.\n", rec.job_id);
    ctx.store.global.Unlock();
    return false;
  }
  const int32_t estimate = InitialEstimate(ctx.store.jobs.records[ctx.slot], rec.slave.power);
  JobEstimate(s, ctx.slot) = estimate;
  rec.estimate = estimate;
  TakeRequest(ctx);
  ctx.store.global.Unlock();
  return true;
}

void PrintBanner(RunnerContext& ctx) {
  char block[512];
  std::snprintf(block, sizeof block,
                "----------------------------------\n"
                "Job Id = %u\nRequest Id = %u\nRectangle (%d,%d) -> (%d,%d)\nSlave: %s\n"
                "----------------------------------\n\n",
                ctx.rec.job_id, ctx.rec.request_id, ctx.rec.x0, ctx.rec.y0, ctx.rec.x1, ctx.rec.y1,
                ctx.slave_name().c_str());
  MutexLock lock(ctx.store.console_lock);
  ctx.store.console.Write(block);
}

bool BuildGetFilesDatagram(RunnerContext& ctx, Datagram& out) {
  std::vector<std::string> wire;
  std::vector<GetFilesEntry> entries;
  wire.reserve(ctx.files.size());
  for (const SceneFile& f : ctx.files) wire.push_back(WirePath(f.path));
  for (size_t i = 0; i < ctx.files.size(); ++i) entries.push_back({ctx.files[i].size, wire[i]});
  return BuildGetFiles(ctx.store.NextSerial(), ctx.rec.request_id, entries, out);
}

// Sends the scene files back to back, in blocks of 1024 bytes. False when a send fails.
bool Upload(RunnerContext& ctx) {
  uint8_t buf[1024];
  for (const SceneFile& f : ctx.files) {
    uint64_t sent = 0;
    if (FILE* in = std::fopen(f.path.c_str(), "rb")) {
      size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        StreamSocket* tcp = Tcp(ctx);
        const IoResult r = tcp ? tcp->SendAll({buf, n}) : IoResult{ESHUTDOWN, 0};
        if (r.error != 0) {
          std::fclose(in);
          if (!ctx.cancel.cancelled()) {
            ctx.store.console.Printf("Error %d transmitting file %s.\n", r.error, f.path.c_str());
          }
          return false;
        }
        sent += r.bytes;
      }
      std::fclose(in);
    }
    if (sent != f.size) {
      ctx.store.console.Printf("Warning: File size mismatch in file %s\n", f.path.c_str());
    }
  }
  return true;
}

bool Connect(RunnerContext& ctx) {
  int error = 0;
  const Timeouts& t = ctx.store.timeouts;
  auto tcp = ctx.store.net.ConnectTcp(ctx.slave_tcp(), t.connect_ms, t.keepalive, error,
                                      &ctx.cancel_event);
  if (!tcp) {
    if (!ctx.cancel.cancelled()) {
      ctx.store.console.Printf("Error %d: can't connect TCP socket to slave.\n", error);
    }
    return false;
  }
  tcp->SetIoTimeout(t.io_wait_ms);
  MutexLock lock(ctx.io_mu);
  ctx.tcp = std::move(tcp);
  return true;
}

// The slave's answer to GETFILES, copied from the slot. 0 when cancelled.
uint32_t AnswerType(RunnerContext& ctx) {
  if (!EnterGlobal(ctx)) return 0;
  ctx.rec.last_received = ctx.store.jobs.records[ctx.slot].last_received;
  ctx.store.global.Unlock();
  return ctx.rec.last_received.type();
}

// The command socket sends from the listening address (any port), so that the slave's answers,
// which go to the source address of the command, reach the listener. Unbound when that fails.
std::unique_ptr<DatagramSocket> OpenCommandSocket(Store& store) {
  int error = 0;
  if (store.listen_address != 0) {
    UdpOptions bound;
    bound.bind = true;
    bound.local = {store.listen_address, 0};
    if (auto s = store.net.OpenUdp(bound, error)) return s;
  }
  return store.net.OpenUdp(UdpOptions{}, error);
}

// The exit code of a step that failed: FailJob's, or 0 when the runner was cancelled.
uint32_t Failed(RunnerContext& ctx) { return ctx.cancel.cancelled() ? 0 : FailJob(ctx); }

// GETFILES and its answer.
Step AskForFiles(RunnerContext& ctx) {
  Datagram getfiles;
  if (!BuildGetFilesDatagram(ctx, getfiles)) {
    ctx.store.console.Printf("The scene files of request %u do not fit in GETFILES.\n",
                             ctx.rec.request_id);
    return FailJob(ctx);
  }
  ctx.store.console.Printf("Sending GETFILES command...\n");
  if (!RecordAndSend(ctx, getfiles)) return 0;
  switch (AwaitReply(ctx)) {
    case Await::kCancelled:
      return 0;
    case Await::kFailed:
      return FailJob(ctx);
    case Await::kReply:
      break;
  }
  ctx.store.console.Printf("Received answer to GETFILES...\n");
  return kGoOn;
}

// The TCP connection, and the upload when the slave asked for the files.
Step ConnectAndUpload(RunnerContext& ctx) {
  if (!Connect(ctx)) return Failed(ctx);
  const uint32_t answer = AnswerType(ctx);
  if (ctx.cancel.cancelled()) return 0;
  if (answer == kHaveFiles) {
    ctx.store.console.Printf("Already have files...\n");
    return kGoOn;
  }
  if (answer != kSendFiles) return FailJob(ctx);
  ctx.store.console.Printf("Sending files...\n");
  if (!Upload(ctx)) return Failed(ctx);
  return kGoOn;
}

Step SendRender(RunnerContext& ctx) {
  const std::string line =
      FormatRenderCommand(BaseName(ctx.main_scene), ctx.width, ctx.height, ctx.rec.x0, ctx.rec.x1,
                          ctx.rec.y0, ctx.rec.y1, ctx.aa_enabled, ctx.aa_threshold);
  Datagram render;
  if (!BuildRender(ctx.store.NextSerial(), line, render)) {
    ctx.store.console.Printf("The render command \"%s\" is longer than 63 characters.\n",
                             line.c_str());
    return FailJob(ctx);
  }
  if (!RecordAndSend(ctx, render)) return 0;
  return kGoOn;
}

}  // namespace

Step SetUpAndRender(RunnerContext& ctx) {
  if (!Register(ctx)) return 0;
  PrintBanner(ctx);
  {
    MutexLock lock(ctx.io_mu);
    ctx.command = OpenCommandSocket(ctx.store);
  }
  if (Step end = AskForFiles(ctx)) return end;
  if (Step end = ConnectAndUpload(ctx)) return end;
  return SendRender(ctx);
}

}  // namespace dryx::runner
