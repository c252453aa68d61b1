// The job runner from its start up to and including RENDER: listing, banner, GETFILES, the TCP
// connection and the upload.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "jobs/runner_context.h"
#include "wire/operator_texts.h"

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
    ctx.aa_enabled = req.aa_enabled;
    ctx.aa_threshold = std::string(req.aa_threshold, strnlen(req.aa_threshold, 5));
  }
  std::vector<std::string> paths;
  for (int i = 0; i < SceneFileTable::kCapacity; ++i) {
    if (!ctx.store.scene_files.live(i) ||
        ctx.store.scene_files.records[i].request_id != ctx.rec.request_id) {
      continue;
    }
    const SceneFileRecord& f = ctx.store.scene_files.records[i];
    ctx.files.push_back({f.path, f.size, f.kept.empty() ? f.path : f.kept});
    paths.push_back(f.path);
  }
  // The rule OK checked the render command with.
  if (const int main = MainSceneIndex(paths); main >= 0) ctx.main_scene = WirePath(paths[main]);
}

// The runner's first step: the job and its slave listed as working, the starting estimate.
bool Register(RunnerContext& ctx) {
  if (!EnterGlobal(ctx)) return false;
  Store& s = ctx.store;
  JobRecord& rec = ctx.rec;
  ctx.slot = RegisterRunner(ctx.store, rec);
  if (ctx.slot < 0) {  // the scheduler never starts more jobs than the table holds
    s.log.Printf(text::kJobNoSlot, rec.job_id);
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
  MutexLock lock(ctx.store.log_lock);
  ctx.store.log.WriteTrace(block);
}

// The request cannot be served as it stands, and that is no fault of the slave: a refusal of the
// coordinator's own making, or a scene file that changed since intake. The operator is told on
// the console and by the preview's failure caption, the same outcome as a slave's
// REQUESTFAILED; the connection closes; the job ends as done with the rows it has, and the slave
// stays idle and listed. The exit code says no row is left, so a stop the scheduler asked for
// meanwhile restarts nothing of it.
uint32_t FailRequest(RunnerContext& ctx, const std::string& why) {
  if (ctx.cancel.cancelled()) return 0;
  ctx.store.log.Printf(text::kRequestHasFailed, ctx.rec.request_id, why.c_str());
  CloseTcp(ctx);
  if (!EnterGlobal(ctx)) return 0;
  MarkRequestFailed(ctx.store, ctx.rec.request_id, why);
  (void)EndJobDone(ctx.store, ctx.slot, ctx.rec.slave, ctx.rec.y1 + 1);
  ctx.store.global.Unlock();
  MutexLock lock(ctx.io_mu);
  ctx.command.reset();
  return static_cast<uint32_t>(ctx.rec.y1 + 1);
}

// The job's render command line; BuildRender refuses it when it is longer than 63 characters.
std::string RenderLine(const RunnerContext& ctx) {
  return FormatRenderCommand(BaseName(ctx.main_scene), ctx.width, ctx.height, ctx.rec.x0,
                             ctx.rec.x1, ctx.rec.y0, ctx.rec.y1, ctx.aa_enabled, ctx.aa_threshold);
}

// Why the job cannot be built as it stands ("" when it can): a file intake could not read, or a
// render line too long, found before anything is sent to the slave.
std::string CannotBuild(const RunnerContext& ctx) {
  for (const SceneFile& f : ctx.files) {
    if (f.size == kUnreadableFileSize) {
      return "scene file " + f.path + " could not be read when the request was taken.";
    }
  }
  if (const std::string line = RenderLine(ctx); line.size() > kMaxRenderText) {
    return "the render command \"" + line + "\" is longer than 63 characters.";
  }
  return "";
}

bool BuildGetFilesDatagram(RunnerContext& ctx, Datagram& out) {
  std::vector<std::string> wire;
  std::vector<GetFilesEntry> entries;
  wire.reserve(ctx.files.size());
  for (const SceneFile& f : ctx.files) wire.push_back(WirePath(f.path));
  for (size_t i = 0; i < ctx.files.size(); ++i) entries.push_back({ctx.files[i].size, wire[i]});
  return BuildGetFiles(ctx.store.NextSerial(), ctx.rec.request_id, entries, out);
}

// The exit code of a step that failed: FailJob's, or 0 when the runner was cancelled.
uint32_t Failed(RunnerContext& ctx) { return ctx.cancel.cancelled() ? 0 : FailJob(ctx); }

// The operator's familiar line for a file that cannot be sent as listed, before the request fails.
void WarnSizeMismatch(const RunnerContext& ctx, const SceneFile& f) {
  ctx.store.log.Printf(text::kFileSizeMismatch, f.path.c_str());
}

// The files opened for the upload, each checked against the size GETFILES listed. Empty, with
// `why` set when one is not a readable regular file or has another size now.
std::vector<std::unique_ptr<SceneFileReader>> OpenForUpload(const RunnerContext& ctx,
                                                            std::string& why) {
  std::vector<std::unique_ptr<SceneFileReader>> readers;
  for (const SceneFile& f : ctx.files) {
    std::string reason;
    std::unique_ptr<SceneFileReader> r = SceneFileReader::Open(f.source, reason);
    if (!r) {
      WarnSizeMismatch(ctx, f);
      why = "scene file " + f.path + ": " + reason + ".";
      return {};
    }
    if (r->size() != f.size) {
      WarnSizeMismatch(ctx, f);
      why = "scene file " + f.path + " has changed: " + std::to_string(r->size()) + " bytes now, " +
            std::to_string(f.size) + " when the request was taken.";
      return {};
    }
    readers.push_back(std::move(r));
  }
  return readers;
}

enum class Sent { kAll, kSendFailed, kFileChanged };

// Sends exactly `size` bytes of `in`, in blocks of 1024: never more (a file that grew), and a
// file that shrank while read ends the upload rather than leave the slave waiting for bytes.
Sent SendFile(RunnerContext& ctx, SceneFileReader& in, const SceneFile& f, std::string& why) {
  uint8_t buf[1024];
  uint64_t left = f.size;
  while (left > 0) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
    const size_t n = in.Read({buf, want});
    if (n == 0) {
      WarnSizeMismatch(ctx, f);
      why = "scene file " + f.path + " has changed: it ended " + std::to_string(left) +
            " bytes early during the upload.";
      return Sent::kFileChanged;
    }
    StreamSocket* tcp = Tcp(ctx);
    const IoResult r = tcp ? tcp->SendAll({buf, n}) : IoResult{ESHUTDOWN, 0};
    if (r.error != 0) {
      if (!ctx.cancel.cancelled()) {
        ctx.store.log.Printf(text::kTransmitError, r.error, f.path.c_str());
      }
      return Sent::kSendFailed;
    }
    left -= n;
  }
  return Sent::kAll;
}

// Sends the scene files back to back, each exactly the size GETFILES listed, so the stream
// stays divided as the slave expects. Every file is opened and measured before the first byte.
Step Upload(RunnerContext& ctx) {
  std::string why;
  std::vector<std::unique_ptr<SceneFileReader>> readers = OpenForUpload(ctx, why);
  if (readers.size() != ctx.files.size()) return FailRequest(ctx, why);
  for (size_t i = 0; i < ctx.files.size(); ++i) {
    switch (SendFile(ctx, *readers[i], ctx.files[i], why)) {
      case Sent::kAll:
        break;
      case Sent::kSendFailed:
        return Failed(ctx);
      case Sent::kFileChanged:
        return FailRequest(ctx, why);
    }
  }
  return kGoOn;
}

bool Connect(RunnerContext& ctx) {
  int error = 0;
  const Timeouts& t = ctx.store.timeouts;
  // From the listening address, as the commands: a slave takes its job's connection only from
  // the address that commands it.
  auto tcp = ctx.store.net.ConnectTcpFrom(ctx.store.listen_address, ctx.slave_tcp(), t.connect_ms,
                                          t.keepalive, error, &ctx.cancel_event);
  if (!tcp) {
    if (!ctx.cancel.cancelled()) {
      ctx.store.log.Printf(text::kConnectError, error);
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
// It is connected to the slave's UDP port, so that the host's "port unreachable" for a command
// tells the runner at once that no slave process listens there any more.
std::unique_ptr<DatagramSocket> OpenCommandSocket(Store& store, Endpoint slave) {
  int error = 0;
  UdpOptions options;
  options.peer = slave;
  if (store.listen_address != 0) {
    UdpOptions bound = options;
    bound.bind = true;
    bound.local = {store.listen_address, 0};
    if (auto s = store.net.OpenUdp(bound, error)) return s;
  }
  return store.net.OpenUdp(options, error);
}

// GETFILES and its answer.
Step AskForFiles(RunnerContext& ctx) {
  if (const std::string why = CannotBuild(ctx); !why.empty()) return FailRequest(ctx, why);
  Datagram getfiles;
  if (!BuildGetFilesDatagram(ctx, getfiles)) {
    return FailRequest(ctx, "its scene files do not fit in GETFILES.");
  }
  ctx.store.log.Trace("Sending GETFILES command...\n");
  if (!RecordAndSend(ctx, getfiles)) return 0;
  switch (AwaitReply(ctx)) {
    case Await::kCancelled:
      return 0;
    case Await::kFailed:
    case Await::kRefused:
    case Await::kLinkLost:
      return FailJob(ctx);
    case Await::kReply:
      break;
  }
  ctx.store.log.Trace("Received answer to GETFILES...\n");
  return kGoOn;
}

// The TCP connection, and the upload when the slave asked for the files.
Step ConnectAndUpload(RunnerContext& ctx) {
  if (!Connect(ctx)) return Failed(ctx);
  const uint32_t answer = AnswerType(ctx);
  if (ctx.cancel.cancelled()) return 0;
  if (answer == kHaveFiles) {
    ctx.store.log.Trace("Already have files...\n");
    return kGoOn;
  }
  if (answer != kSendFiles) return FailJob(ctx);
  ctx.store.log.Trace("Sending files...\n");
  return Upload(ctx);
}

Step SendRender(RunnerContext& ctx) {
  const std::string line = RenderLine(ctx);
  Datagram render;
  if (!BuildRender(ctx.store.NextSerial(), line, render)) {
    return FailRequest(ctx, "the render command \"" + line + "\" is longer than 63 characters.");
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
    ctx.command = OpenCommandSocket(ctx.store, ctx.slave_udp());
  }
  if (Step end = AskForFiles(ctx)) return end;
  if (Step end = ConnectAndUpload(ctx)) return end;
  return SendRender(ctx);
}

}  // namespace dryx::runner
