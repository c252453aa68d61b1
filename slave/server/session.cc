/*
 * Runs one job on its own thread: it takes the coordinator's TCP connection, reads the listed
 * files off it into the cache when an upload is due, waits for RENDER, sends the rows and then the
 * completion reply as a Datagram. Commands come from the server's threads through DeliverRender
 * and RequestStop, which keep the Datagram under mu_ and set events that the job's thread waits
 * on. A failed upload does not end the job at once: its reason is kept until RENDER comes, and is
 * then sent as REQUESTFAILED with that command's serial.
 */
#include "slave/server/session.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "slave/server/row_pipeline.h"
#include "wire/failure_reason.h"

namespace dryx::slave {

namespace {

// The longest single wait in Accept and in an upload read; after each slice the loops look again
// for a cancel, a deadline or a RENDER.
constexpr int kPollSliceMs = 100;
constexpr size_t kUploadBlock = 64 * 1024;

// Steady clock, so a change of the system time cannot stretch or cut a deadline.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string RowsText(uint32_t first, uint32_t last) {
  return "rows " + std::to_string(first) + " to " + std::to_string(last);
}

}  // namespace

Session::Session(SessionEnv env, SessionSetup setup) : env_(env), setup_(std::move(setup)) {}

Session::~Session() { Abort(); }

bool Session::Start() {
  thread_ = Thread::Start([this](CancelToken& token) { return Run(token); });
  return thread_ != nullptr;
}

// The first RENDER wins. A later one is compared whole and never replaces it: equal bytes are a
// repeat, different ones are refused.
Delivery Session::DeliverRender(const Datagram& render) {
  MutexLock lock(mu_);
  if (render_) return *render_ == render ? Delivery::kRepeated : Delivery::kRefused;
  render_ = render;
  render_arrived_.Set();
  return Delivery::kTaken;
}

bool Session::TookRender(const Datagram& render) const {
  MutexLock lock(mu_);
  return render_ && *render_ == render;
}

StopDelivery Session::RequestStop(const Datagram& stop) {
  MutexLock lock(mu_);
  // The completion is copied under the lock that SendCompletion holds while sending, so if it is
  // present here, the first reply has already been handed to the socket.
  StopDelivery result{Delivery::kTaken, completion_};
  if (stop_) {
    result.delivery = *stop_ == stop ? Delivery::kRepeated : Delivery::kRefused;
  } else {
    stop_ = stop;
  }
  // Stored before the events are set, so a thread woken by them finds the flag. interrupt_ cuts
  // short a row's feigned delay, which would otherwise hold up the stop.
  stop_requested_.store(true, std::memory_order_release);
  stop_arrived_.Set();
  interrupt_.Set();
  return result;
}

std::optional<Datagram> Session::Completion() const {
  MutexLock lock(mu_);
  return completion_;
}

// A session whose thread could not be started counts as finished.
bool Session::Finished() const { return thread_ == nullptr || thread_->Finished(); }

void Session::Abort() {
  if (thread_ == nullptr) return;
  // Fires the hook set up in Run. Without it Join could wait out the render timeout, or for ever
  // on a job that hangs by --hang-after-rows.
  thread_->RequestCancel();
  thread_->Join();
}

uint32_t Session::Run(CancelToken& token) {
  // The stream is shut before anything is woken, so no row goes out once the job is given up.
  CancelHook wake(token, [this] {
    {
      MutexLock lock(mu_);
      if (open_stream_ != nullptr) open_stream_->Shutdown();
    }
    // Set before stop_arrived_: Finish, woken by that event, reads aborted_ to tell an abort from
    // a real STOPTHREAD.
    aborted_.Set();
    interrupt_.Set();
    render_arrived_.Set();
    stop_arrived_.Set();
  });
  std::unique_ptr<StreamSocket> stream = AcceptConnection(token);
  if (stream == nullptr) return 0;
  // Render waits for RENDER even after a failed upload, because the failure is reported in answer
  // to it.
  if (setup_.upload) ReceiveFiles(*stream);
  Datagram render;
  if (!token.cancelled() && AwaitRender(token, render)) Render(token, *stream, render);
  MutexLock lock(mu_);
  // Cleared under the lock before the stream is destroyed; the hook outlives the stream and would
  // otherwise shut down a socket that is gone.
  open_stream_ = nullptr;
  return 0;
}

std::unique_ptr<StreamSocket> Session::AcceptConnection(CancelToken& token) {
  // One deadline covers the whole wait: neither a refused connection nor a timed-out slice extends
  // it. With 30 ms left, the last slice is 30 ms instead of 100.
  const int64_t deadline = NowMs() + env_.options->accept_timeout_ms;
  while (!token.cancelled()) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) {
      Print("No connection came for request " + std::to_string(request_id()) + ": job ended");
      return nullptr;
    }
    int error = 0;
    Endpoint peer;
    auto stream = env_.listener->Accept(static_cast<int>(std::min<int64_t>(left, kPollSliceMs)),
                                        error, &peer);
    // A commanded_from of 0 turns the address check off. A refused stream is closed when it goes
    // out of scope at the continue.
    if (stream != nullptr && setup_.commanded_from != 0 && peer.address != setup_.commanded_from) {
      Print("Refused a connection from " + DottedAddress(peer.address) +
            ": the job's comes from its coordinator, " + DottedAddress(setup_.commanded_from));
      continue;
    }
    if (stream != nullptr) {
      MutexLock lock(mu_);
      open_stream_ = stream.get();
      if (token.cancelled()) stream->Shutdown();  // the hook ran before the stream was known
      return stream;
    }
    if (error != ETIMEDOUT) {
      Print(std::string("Cannot accept the job's connection: ") + std::strerror(error));
      return nullptr;
    }
  }
  return nullptr;
}

void Session::ReceiveFiles(StreamSocket& stream) {
  env_.cache->Forget(request_id());
  upload_progress_ms_ = NowMs();
  stream.SetIoTimeout(kPollSliceMs);  // so that a RENDER is noticed while bytes are awaited
  // The files come back to back in list order, parted only by their listed sizes.
  for (const ListedFile& file : setup_.request.files) {
    if (!ReceiveFile(stream, file)) break;
  }
  stream.SetIoTimeout(kInfinite);  // rows may take a slow reader any time
}

// Asked after a read that timed out. The grace runs from the later of the last byte and the moment
// RENDER was noticed: noticed at 5000 ms with a last byte at 7000 ms, the upload is overdue at
// 7000 + kMissingBytesGraceMs. Bytes that keep trickling in therefore keep the upload alive.
bool Session::UploadOverdue() {
  {
    MutexLock lock(mu_);
    if (!render_) return false;
  }
  const int64_t now = NowMs();
  // 0 stands for not noticed yet; the first call that finds a RENDER fixes the time.
  if (render_noticed_ms_ == 0) render_noticed_ms_ = now;
  return now - std::max(upload_progress_ms_, render_noticed_ms_) >= kMissingBytesGraceMs;
}

// Reads one file's listed size off the stream into the cache. A refused name or a disk that
// refuses the bytes fails the request, but the bytes are still read so the next file starts in
// the right place. False when the stream ended or broke: nothing after it can be read.
bool Session::ReceiveFile(StreamSocket& stream, const ListedFile& file) {
  std::string name, why;
  std::unique_ptr<CacheFile> out;
  if (SafeBaseName(file.path, name, why)) out = env_.cache->Create(request_id(), name, why);
  std::vector<uint8_t> block(std::min<size_t>(kUploadBlock, std::max<uint32_t>(file.size, 1)));
  uint32_t done = 0;
  while (done < file.size) {
    // Never asks beyond this file's end, as the next byte belongs to the next file. With 200000
    // bytes listed and full reads, that is three blocks of 65536 and one of 3392.
    const size_t want = std::min<size_t>(block.size(), file.size - done);
    const IoResult io = stream.Receive(std::span<uint8_t>(block.data(), want));
    if (io.error == ETIMEDOUT) {
      if (!UploadOverdue()) continue;
      failure_ = "RENDER came while " + std::to_string(file.size - done) + " of " +
                 std::to_string(file.size) + " bytes of " + Printable(file.path) +
                 " were still missing";
      Print("Upload failed: " + failure_);
      return false;
    }
    if (io.error != 0 || io.bytes == 0) {
      failure_ = "the upload ended after " + std::to_string(done) + " of " +
                 std::to_string(file.size) + " bytes of " + Printable(file.path) +
                 (io.error != 0 ? std::string(": ") + std::strerror(io.error) : "");
      Print("Upload failed: " + failure_);
      return false;
    }
    if (out != nullptr && !out->Write(std::span<const uint8_t>(block.data(), io.bytes), why)) {
      out.reset();
    }
    done += static_cast<uint32_t>(io.bytes);
    upload_progress_ms_ = NowMs();
  }
  if (out == nullptr) {
    // The first failure is the one reported to the coordinator; later ones are only printed.
    // Returning true lets the next file be read, but the request still fails.
    if (failure_.empty()) failure_ = why;
    Print("File " + Printable(file.path) + " not stored: " + why);
    return true;
  }
  // Destroyed before RecordUpload, so an upload is recorded only once its writing is over.
  out.reset();
  // A refused record does not fail this job: failure_ stays as it was and the stored file can
  // still be rendered from.
  if (!env_.cache->RecordUpload(request_id(), name, file.size, setup_.cache_generation)) {
    Print("Received " + name + " (" + std::to_string(file.size) +
          " bytes), not recorded for later jobs: the coordinator may have restarted meanwhile");
    return true;
  }
  Print("Received " + name + " (" + std::to_string(file.size) + " bytes)");
  return true;
}

bool Session::AwaitRender(CancelToken& token, Datagram& render) {
  const int64_t deadline = NowMs() + env_.options->render_timeout_ms;
  for (;;) {
    {
      MutexLock lock(mu_);
      // Tested before the cancel and the deadline, so a RENDER that came during the upload or at
      // the last moment is taken without waiting.
      if (render_) {
        render = *render_;
        return true;
      }
    }
    const int64_t left = deadline - NowMs();
    if (token.cancelled()) return false;
    if (left <= 0) {
      Print("No RENDER came for request " + std::to_string(request_id()) + ": job ended");
      return false;
    }
    (void)render_arrived_.Wait(static_cast<int>(left));
  }
}

void Session::Render(CancelToken& token, StreamSocket& stream, const Datagram& render) {
  RenderCommand command;
  std::string why = !setup_.refused.empty() ? setup_.refused : failure_;
  std::string parse_error;
  // Parsed even when the request has already failed, since the reply's last row is derived from
  // the command. The reasons are tried in order and the first one found is sent.
  const bool parsed = ParseRenderDatagram(render, command, parse_error);
  if (why.empty() && !parsed) why = "bad RENDER command: " + parse_error;
  if (why.empty() && env_.options->faults.request_failed) why = "told to fail (--request-failed)";
  ScenePtr scene;
  if (why.empty()) {
    scene = LoadScene(env_.cache->RequestDirectory(request_id()), command.scene, why);
    if (scene == nullptr && why.empty()) why = "cannot read " + command.scene;
  }
  // Rows count from 1, so the row before the first means that none was sent: a strip starting at
  // row 11 reports 10. An unreadable command reports 0.
  const uint32_t before_first = parsed ? command.first_row - 1 : 0;
  if (!why.empty()) return FailRequest(stream, why, before_first, render.serial());
  Print("Rendering " + RowsText(command.first_row, command.last_row) + ", columns " +
        std::to_string(command.first_column) + " to " + std::to_string(command.last_column) +
        " of " + command.scene + " (" + std::to_string(command.width) + "x" +
        std::to_string(command.height) + (command.aa_enabled ? ", anti-aliased" : "") + ")");
  Finish(stream, StreamRows(token, stream, command, *scene), render.serial());
}

Session::Streamed Session::StreamRows(CancelToken& token, StreamSocket& stream,
                                      const RenderCommand& command, const Scene& scene) {
  Streamed s{RowsEnd::kComplete, command.first_row - 1};
  // A fault set to 0 rows strikes here, before any row is rendered.
  if (auto end = AfterRows(0, stream)) return {*end, s.last_row};
  if (command.columns() == 0 || command.rows() == 0) return s;  // an empty strip: no bytes
  const unsigned threads = std::max(1u, env_.options->threads);
  // The index counts from 0 within the strip. Rows may be rendered in parallel, but Next hands
  // them out in order.
  RowPipeline pipeline(
      command.rows(), command.row_bytes(), threads, 2 * threads,
      [&](uint32_t index, std::vector<uint8_t>& out) { RenderOne(scene, command, index, out); });
  // Declared after the pipeline, so the hook is destroyed before the pipeline it refers to.
  CancelHook stop_workers(token, [&pipeline] { pipeline.Cancel(); });
  // However the rows end, the workers take no further row and cut their feigned delays short,
  // so the pipeline's destructor does not wait for rows nobody will send.
  struct EndWork {
    RowPipeline& pipeline;
    Event& interrupt;
    ~EndWork() {
      pipeline.Cancel();
      interrupt.Set();
    }
  } end_work{pipeline, interrupt_};
  if (!pipeline.ok()) {
    Print("Cannot start a render thread");
    return {RowsEnd::kLost, s.last_row};
  }
  std::vector<uint8_t> row;
  for (uint32_t sent = 0; sent < command.rows(); ++sent) {
    // Looked at between rows only, so a row is never cut by a stop: if STOPTHREAD comes while the
    // third row of a strip starting at 11 is being sent, last_row is 13.
    if (stop_requested_.load(std::memory_order_acquire)) return {RowsEnd::kStopped, s.last_row};
    if (!pipeline.Next(row) || token.cancelled()) return {RowsEnd::kEnded, s.last_row};
    if (stream.SendAll(row).error != 0) {
      // A coordinator may close the stream right after STOPTHREAD, so a failed send counts as a
      // stop if the command is already here. The broken row is not counted in last_row.
      const bool stopped = stop_requested_.load(std::memory_order_acquire);
      return {stopped ? RowsEnd::kStopped : RowsEnd::kLost, s.last_row};
    }
    s.last_row = command.first_row + sent;
    if (auto end = AfterRows(sent + 1, stream)) return {*end, s.last_row};
  }
  return s;
}

// The faults that strike once `rows_sent` rows are on the stream; nothing when none does.
std::optional<Session::RowsEnd> Session::AfterRows(uint32_t rows_sent, StreamSocket& stream) {
  const FaultOptions& f = env_.options->faults;
  const std::string after = " after " + std::to_string(rows_sent) + " rows";
  // An option that is not set equals no count. When several are set to the same count, the first
  // in this order strikes.
  if (f.close_after_rows == rows_sent) {
    Print("Closing the stream" + after + " (--close-after-rows)");
    stream.Shutdown();
    return RowsEnd::kClosedByFault;
  }
  if (f.die_after_rows == rows_sent) {
    Print("Dying" + after + " (--die-after-rows)");
    env_.hooks->exit_process(kDieExitCode);
    stream.Shutdown();
    return RowsEnd::kEnded;
  }
  // Waits on aborted_, which STOPTHREAD does not set, so only an abort ends the hang.
  if (f.hang_after_rows == rows_sent) {
    env_.hung->store(true, std::memory_order_release);  // before the line that tests wait for
    Print("Hanging" + after + " (--hang-after-rows): no more rows, no more answers");
    (void)aborted_.Wait(kInfinite);
    return RowsEnd::kEnded;
  }
  if (f.report_failed_after_rows == rows_sent) {
    Print("Reporting SLAVEFAILED" + after + " (--report-failed-after-rows)");
    Datagram failed = MakeDatagram(kSlaveFailed);
    WriteReason(failed, "told to fail" + after + " (--report-failed-after-rows)");
    Send(failed);
    stream.Shutdown();
    return RowsEnd::kEnded;
  }
  return std::nullopt;
}

void Session::RenderOne(const Scene& scene, const RenderCommand& command, uint32_t index,
                        std::vector<uint8_t>& out) {
  const RenderSettings settings{command.width, command.height, command.aa_enabled,
                                command.aa_threshold};
  // The command counts rows and columns from 1, the renderer from 0: first_row 11 with index 2
  // gives row 12. The last column is widened before the subtraction, so 0 would become -1 and not
  // wrap.
  RenderRow(scene, settings, command.first_row - 1 + index, command.first_column - 1,
            static_cast<int64_t>(command.last_column) - 1, out);
  const FaultOptions& f = env_.options->faults;
  // Widened before multiplying, so large delays do not overflow 32 bits. 50 us per pixel over 640
  // columns plus 2 ms per row makes 34000 us.
  const int64_t micros = static_cast<int64_t>(f.pixel_delay_us) * command.columns() +
                         static_cast<int64_t>(f.row_delay_ms) * 1000;
  if (micros > 0) env_.hooks->sleep(micros, interrupt_);
}

void Session::Finish(StreamSocket& stream, const Streamed& streamed, uint32_t serial) {
  switch (streamed.end) {
    case RowsEnd::kComplete:
      Print("Sent rows up to " + std::to_string(streamed.last_row));
      break;
    case RowsEnd::kStopped:
      Print("Stopped by STOPTHREAD after row " + std::to_string(streamed.last_row));
      break;
    case RowsEnd::kClosedByFault:
      break;
    case RowsEnd::kLost:
      // The coordinator closes early only after it sent STOPTHREAD: answer that when it comes.
      Print("The stream was closed after row " + std::to_string(streamed.last_row) +
            ": waiting for STOPTHREAD");
      (void)stop_arrived_.Wait(env_.options->render_timeout_ms);
      // The wait also ends on an abort or a timeout, so the flags decide and not the wait's
      // result.
      if (!stop_requested_.load(std::memory_order_acquire) || aborted_.IsSet()) {
        Print("No STOPTHREAD came: job ended");
        return;
      }
      break;
    case RowsEnd::kEnded:
      return;
  }
  if (aborted_.IsSet()) return;
  SendCompletion(kCompletion, streamed.last_row, serial);
  stream.Shutdown();
}

void Session::FailRequest(StreamSocket& stream, const std::string& why, uint32_t last_row,
                          uint32_t serial) {
  Print("Request " + std::to_string(request_id()) + " failed: " + why);
  stream.Shutdown();  // the coordinator waits for the reply only once the stream has ended
  SendCompletion(kRequestFailed, last_row, serial, why);
}

void Session::SendCompletion(uint32_t type, uint32_t last_row, uint32_t serial,
                             std::string_view reason) {
  Datagram reply = MakeDatagram(type, serial);
  reply.set_argument(last_row);
  WriteReason(reply, reason);  // the coordinator shows it to its operator
  // Held across the store and the send, so a resent command answered from completion_ cannot
  // overtake the first reply.
  MutexLock lock(mu_);
  if (aborted_.IsSet()) return;
  completion_ = reply;
  Send(reply);
  Print(std::string(type == kRequestFailed ? "REQUESTFAILED" : "Completion reply") +
        " sent: " + "last row " + std::to_string(last_row));
}

void Session::Send(const Datagram& d) {
  const Endpoint to{setup_.coordinator.address, kCoordinatorUdpPort};
  // A failed send is only printed; the completion stays stored for a resent command to fetch.
  if (int error = env_.udp->SendTo(d.bytes, to); error != 0) {
    Print(std::string("Cannot send a datagram: ") + std::strerror(error));
  }
}

void Session::Print(const std::string& line) { env_.output->Print(line); }

}  // namespace dryx::slave
