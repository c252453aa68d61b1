/*
 * Runs the slave's side of the protocol: datagrams from the coordinator come in on one or two
 * sockets and drive at most one job, held in session_. Start opens the sockets and the cache
 * before it starts the threads that use them. Each receive thread passes its datagrams to
 * Dispatch, which checks them and calls Handle under mu_, so commands are carried out one at a
 * time. The handlers share the owner, the current session, the command log and the highest serial
 * seen; the log lets a resent command be answered again instead of run twice. Stop ends the
 * session and joins the threads.
 */
#include "slave/server/server.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/clock.h"

namespace dryx::slave {

namespace {

std::string From(Endpoint from) { return DottedAddress(from.address); }

std::string Serial(const Datagram& d) { return "serial " + std::to_string(d.serial()); }

std::string TypeName(uint32_t type) {
  switch (type) {
    case kGetFiles:
      return "GETFILES";
    case kRender:
      return "RENDER";
    case kStopThread:
      return "STOPTHREAD";
    case kQuit:
      return "QUIT";
    case kQuitAndKill:
      return "QUITANDKILL";
    default:
      return "type " + std::to_string(type);
  }
}

}  // namespace

ServerHooks ServerHooks::Real() {
  ServerHooks h;
  // To the microsecond rather than the millisecond, so that a delay per pixel gives the speed
  // asked for: the interruptible wait (whole milliseconds, and late by the scheduler's whim)
  // covers all but the last kExactTailUs, an exact sleep to the deadline the rest.
  h.sleep = [](int64_t micros, Event& interrupt) {
    constexpr int64_t kExactTailUs = 2000;
    const int64_t deadline = SteadyClock().NowNanos() + micros * 1000;
    // A delay of 10500 us waits 8 ms here and leaves the rest to SleepUntil; one of 2500 us gives
    // a wait of 0, which is just a look at the event. At 2000 us or less the event is not
    // consulted. When the event fires, the rest of the delay is dropped.
    if (micros > kExactTailUs && interrupt.Wait(static_cast<int>((micros - kExactTailUs) / 1000))) {
      return;
    }
    SleepUntil(deadline);
  };
  h.exit_process = [](int code) {
    std::fflush(stdout);
    // _Exit runs no destructors or exit handlers and need not flush stdio, so printed lines still
    // in the buffer have to be flushed first.
    std::_Exit(code);
  };
  return h;
}

SlaveServer::SlaveServer(const ServerOptions& options, SlaveOutput& output, ServerHooks hooks)
    : options_(options),
      output_(output),
      hooks_(std::move(hooks)),
      address_text_(DottedAddress(options.address)) {}

std::unique_ptr<SlaveServer> SlaveServer::Start(const ServerOptions& options, SlaveOutput& output,
                                                ServerHooks hooks, std::string& error) {
  std::unique_ptr<SlaveServer> server(new SlaveServer(options, output, std::move(hooks)));
  // Open must come first, because the receive threads use the sockets and the cache from their
  // first datagram. When either step fails, destroying the server runs Stop, which joins whichever
  // threads did start.
  if (!server->Open(error) || !server->StartThreads(error)) return nullptr;
  server->Print("Slave ready on " + server->address_text_ + " (UDP " +
                std::to_string(kSlaveUdpPort) + ", TCP " + std::to_string(kSlaveTcpPort) +
                "), power " + std::to_string(options.power) + ", cache " +
                server->cache_directory());
  if (options.coordinator) {
    Datagram hello = MakeDatagram(kSlaveHello);
    hello.set_argument(options.power);
    server->Print("Announcing SLAVEHELLO to " + DottedAddress(*options.coordinator));
    server->Reply(*options.coordinator, hello);
  }
  return server;
}

bool SlaveServer::Open(std::string& error) {
  int e = 0;
  // The TCP listener first: unlike the UDP sockets (SO_REUSEADDR) it cannot be bound twice, so
  // a second slave on the same address stops here.
  listener_ = StreamListener::Listen(Endpoint{options_.address, kSlaveTcpPort}, e);
  if (listener_ == nullptr) {
    error = "cannot listen on " + address_text_ + " TCP " + std::to_string(kSlaveTcpPort) + ": " +
            std::strerror(e);
    return false;
  }
  UdpOptions own{false, true, true, Endpoint{options_.address, kSlaveUdpPort}};
  udp_ = PosixNet().OpenUdp(own, e);
  if (udp_ == nullptr) {
    error = "cannot bind " + address_text_ + " UDP " + std::to_string(kSlaveUdpPort) + ": " +
            std::strerror(e);
    return false;
  }
  if (options_.wildcard_socket) {
    UdpOptions any{false, true, true, Endpoint{0, kSlaveUdpPort}};
    wildcard_ = PosixNet().OpenUdp(any, e);
    if (wildcard_ == nullptr) {
      error = "cannot bind the wildcard address, UDP " + std::to_string(kSlaveUdpPort) + ": " +
              std::strerror(e);
      return false;
    }
  }
  cache_ = options_.cache_directory.empty() ? FileCache::OpenTemporary(error)
                                            : FileCache::Open(options_.cache_directory, error);
  return cache_ != nullptr;
}

bool SlaveServer::StartThreads(std::string& error) {
  {
    MutexLock lock(mu_);
    // A coordinator named in the options owns the slave from the start, so Obeys refuses commands
    // from other addresses. Without one both fields stay empty until a first command or a
    // CALLSLAVES arrives.
    coordinator_ = options_.coordinator;
    owner_ = options_.coordinator;
  }
  receiver_ = Thread::Start([this](CancelToken& t) { return ReceiveLoop(*udp_, false, t); });
  if (wildcard_ != nullptr) {
    wildcard_receiver_ =
        Thread::Start([this](CancelToken& t) { return ReceiveLoop(*wildcard_, true, t); });
  }
  if (options_.ping_interval_s > 0) {
    pinger_ = Thread::Start([this](CancelToken& t) { return PingLoop(t); });
  }
  if (receiver_ == nullptr || (wildcard_ != nullptr && wildcard_receiver_ == nullptr) ||
      (options_.ping_interval_s > 0 && pinger_ == nullptr)) {
    error = "cannot start the slave's threads";
    return false;
  }
  return true;
}

SlaveServer::~SlaveServer() { Stop(); }

// True when the slave is done or the other event fired, false on a timeout. The caller must look
// at its own event to tell the two apart, and must still call Stop.
bool SlaveServer::Wait(int timeout_ms, Event* also) {
  if (also == nullptr) return done_.Wait(timeout_ms);
  Event* events[] = {&done_, also};
  return WaitAny(events, timeout_ms) != kWaitTimeout;
}

// Runs twice on an ordinary exit, once from main's Serve and again from the destructor, so each
// step has to bear repeating.
void SlaveServer::Stop() {
  done_.Set();
  {
    MutexLock lock(mu_);
    // Set under the same lock that Dispatch holds while handling a datagram, so no command can
    // start a new session after this block.
    stopping_ = true;
    if (session_ != nullptr) session_->Abort();
  }
  // The threads are joined without mu_, since a receive thread may be waiting for it in Dispatch
  // and could then never end.
  for (Thread* t : {receiver_.get(), wildcard_receiver_.get(), pinger_.get()}) {
    if (t == nullptr) continue;
    t->RequestCancel();
    t->Join();
  }
  MutexLock lock(mu_);
  session_.reset();
}

uint32_t SlaveServer::ReceiveLoop(DatagramSocket& socket, bool wildcard, CancelToken& token) {
  // The receive below has no timeout, so cancelling must shut the socket down to wake it; the loop
  // then sees ESHUTDOWN or the cancelled token and ends.
  CancelHook wake(token, [&socket] { socket.Shutdown(); });
  std::array<uint8_t, kDatagramSize> buffer{};
  while (!token.cancelled()) {
    const ReceiveFromResult r = socket.ReceiveFrom(buffer, kInfinite);
    if (r.error == ESHUTDOWN || token.cancelled()) break;
    // EMSGSIZE goes on to Dispatch, which compares the full length with the bytes received and
    // prints a refusal naming the sender.
    if (r.error != 0 && r.error != EMSGSIZE) {
      if (r.error != ETIMEDOUT) Print(std::string("Receive error: ") + std::strerror(r.error));
      continue;
    }
    Dispatch(std::span<const uint8_t>(buffer.data(), r.bytes), r.full_length, r.from, wildcard);
  }
  return 0;
}

uint32_t SlaveServer::PingLoop(CancelToken& token) {
  Event wake(ResetMode::kManual);
  CancelHook hook(token, [&wake] { wake.Set(); });
  // The event doubles as the timer: a timeout means a ping is due, and a set event means the
  // thread was cancelled, so cancelling does not have to wait out the interval.
  while (!wake.Wait(static_cast<int>(options_.ping_interval_s * 1000))) {
    std::optional<uint32_t> to;
    {
      MutexLock lock(mu_);
      // Only a job in progress is watched by the coordinator's heartbeat; an idle slave is
      // silent, so an idle farm sends nothing.
      if (session_ != nullptr && !session_->Finished()) to = coordinator_;
    }
    if (!to || hung_.load(std::memory_order_acquire)) continue;
    Print("Sending PING to " + DottedAddress(*to));
    Reply(*to, MakeDatagram(kPing));
  }
  return 0;
}

void SlaveServer::Dispatch(std::span<const uint8_t> bytes, size_t full_length, Endpoint from,
                           bool wildcard) {
  if (hung_.load(std::memory_order_acquire)) {  // a hung slave answers nothing
    Print("Hanging: a datagram from " + From(from) + " ignored");
    return;
  }
  Datagram d;
  std::string error;
  // A datagram that was cut short is refused before parsing, which leaves error empty; that is why
  // the next line fills in a text of its own.
  if (full_length != bytes.size() || !ParseDatagram(bytes, d, error)) {
    if (error.empty()) error = "datagram of " + std::to_string(full_length) + " bytes, not 320";
    Print("Refused from " + From(from) + ": " + error);
    return;
  }
  if (wildcard && d.type() != kCallSlaves) {
    Print("Ignored type " + std::to_string(d.type()) + " from " + From(from) +
          " on the wildcard socket: only CALLSLAVES is taken there");
    return;
  }
  // The lock is held for the whole of Handle. The handlers and the helpers they call use session_,
  // owner_ and the log without locking, so they must be reached only with mu_ held.
  MutexLock lock(mu_);
  if (!stopping_) Handle(d, from);
}

void SlaveServer::Handle(const Datagram& d, Endpoint from) {
  // Commands that act on a job or end one need the owner's address. CALLSLAVES skips this test
  // because it is the way ownership changes hands, and HandleCallSlaves applies its own rule.
  switch (d.type()) {
    case kGetFiles:
    case kRender:
    case kStopThread:
    case kQuit:
    case kQuitAndKill:
      if (!Obeys(d.type(), from)) return;
      break;
    default:
      break;
  }
  switch (d.type()) {
    case kCallSlaves:
      return HandleCallSlaves(from);
    case kGetFiles:
      return HandleGetFiles(d, from);
    case kRender:
      return HandleRender(d, from);
    case kStopThread:
      return HandleStop(d, from);
    case kPingReply:
      return Print("PINGREPLY from " + From(from));
    case kQuit:
    case kQuitAndKill:
      return HandleQuit(d.type(), from);
    default:
      Print("Refused from " + From(from) + ": unknown datagram type " + std::to_string(d.type()));
  }
}

bool SlaveServer::JobRunning() const {
  // A job whose completion reply went is over for its coordinator, though its thread may still
  // be closing the stream: the next call may come at once.
  return session_ != nullptr && !session_->Finished() && !session_->Completion();
}

std::string SlaveServer::RunningJobText() const {
  if (!JobRunning()) return "";
  return ", whose job of request " + std::to_string(session_->request_id()) + " runs on";
}

// Only the address is compared, so the same coordinator is still obeyed when it sends from another
// port. With no owner yet, the sender becomes it.
bool SlaveServer::Obeys(uint32_t type, Endpoint from) {
  if (!owner_) {
    owner_ = from.address;
    Print("Serving the coordinator on " + From(from) + ": the first to command this slave");
    return true;
  }
  if (*owner_ == from.address) return true;
  Print("Refused " + TypeName(type) + " from " + From(from) + ": this slave serves the " +
        "coordinator on " + DottedAddress(*owner_) + RunningJobText());
  return false;
}

void SlaveServer::HandleCallSlaves(Endpoint from) {
  // Another coordinator gets no answer while a job runs, but may take over an idle slave. The
  // owner itself is answered even during a job, and that job goes on.
  if (owner_ && *owner_ != from.address) {
    if (JobRunning()) {
      Print("CALLSLAVES from " + From(from) + " not answered: this slave serves the " +
            "coordinator on " + DottedAddress(*owner_) + RunningJobText());
      return;
    }
    Print("CALLSLAVES from " + From(from) + ": idle, so leaving the coordinator on " +
          DottedAddress(*owner_) + " for this one");
  }
  owner_ = from.address;
  ForgetCoordinator("CALLSLAVES from " + From(from));
  Print("CALLSLAVES from " + From(from) + ": answering SLAVEHELLO, power " +
        std::to_string(options_.power));
  // owner_ holds the address commands come from, while coordinator_ holds the one that pings are
  // sent to. The two differ when the reply_to option is set.
  coordinator_ = ReplyAddress(from);
  Datagram hello = MakeDatagram(kSlaveHello);
  hello.set_argument(options_.power);
  Reply(ReplyAddress(from), hello);
}

void SlaveServer::ForgetCoordinator(const std::string& why) {
  Print(why +
        ": the coordinator may have restarted; forgetting the resend log and the record "
        "of uploaded files");
  ForgetRun();
}

// These three belong to one run of the coordinator and go together. An old log entry could make a
// new command with a reused serial look like a copy, and an old highest serial would make the new
// run's low serials look like yet another restart.
void SlaveServer::ForgetRun() {
  log_.Clear();
  cache_->ForgetAll();
  highest_serial_.reset();
}

void SlaveServer::WatchForRestart(const char* name, const Datagram& d) {
  if (d.type() != kGetFiles && d.type() != kRender) return;  // STOPTHREAD counts job ids
  // After serial 12, a RENDER with serial 3 counts as a restart: everything is forgotten, and 3
  // becomes the new highest below. An equal serial is no restart, since a resent command carries
  // the same one.
  if (highest_serial_ && d.serial() < *highest_serial_) {
    ForgetCoordinator(std::string(name) + " " + Serial(d) + " after serial " +
                      std::to_string(*highest_serial_));
  }
  if (!highest_serial_ || d.serial() > *highest_serial_) highest_serial_ = d.serial();
}

// Returns the entry only for the one copy that is to be carried out; null means the command has
// been dealt with here and the handler must return.
CommandLog::Entry* SlaveServer::NoteCommand(const char* name, const Datagram& d, Endpoint from) {
  // This has to come before the command is noted, because a restart clears the log and would take
  // the new entry with it.
  WatchForRestart(name, d);
  CommandLog::Entry& e = log_.Note(d, from.address, SteadyClock().NowNanos(), from.port);
  const int ignore = static_cast<int>(options_.faults.ignore_copies);
  // With ignore_copies at 2, copies 1 and 2 are dropped, copy 3 goes to the handler, and copy 4
  // onwards gets the stored answer. With 0 the first copy is handled.
  if (e.copies <= ignore) {
    Print(std::string("Ignoring copy ") + std::to_string(e.copies) + " of " + name + " " +
          Serial(d) + " (--ignore-copies)");
    return nullptr;
  }
  if (e.copies == ignore + 1) return &e;
  std::optional<Datagram> reply = e.reply;
  // A command without a stored reply is answered with its job's completion. The session ids must
  // match, or a late copy from an earlier job would be given the result of the current one.
  if (!reply && e.session != 0 && session_ != nullptr && session_->id() == e.session) {
    reply = session_->Completion();
  }
  if (reply) {
    Print(std::string(name) + " " + Serial(d) + " again: answered again");
    Reply(ReplyAddress(from), *reply);
  } else {
    Print(std::string(name) + " " + Serial(d) + " again: still working on it");
  }
  return nullptr;
}

void SlaveServer::HandleGetFiles(const Datagram& d, Endpoint from) {
  CommandLog::Entry* entry = NoteCommand("GETFILES", d, from);
  if (entry == nullptr) return;
  GetFilesCommand request;
  std::string error;
  if (!ParseGetFiles(d, request, error)) {
    Print("Refused GETFILES " + Serial(d) + " from " + From(from) + ": " + error);
    return;
  }
  if (session_ != nullptr && !session_->Finished()) {
    Print("Giving up the job of request " + std::to_string(session_->request_id()) +
          ": a new GETFILES came");
  }
  // The old session goes before the waiting connections are dropped and before StartSession trims
  // the cache, so the new job begins with neither a predecessor nor its connections in the way.
  if (session_ != nullptr) session_->Abort();
  session_.reset();
  DropWaitingConnections();
  StartSession(request, d, from, *entry);
}

void SlaveServer::DropWaitingConnections() {
  int dropped = 0;
  int error = 0;
  while (listener_ != nullptr && listener_->Accept(0, error) != nullptr) ++dropped;
  if (dropped > 0) {
    Print(std::to_string(dropped) +
          " waiting connection(s) of an earlier job dropped: this job's comes after its answer");
  }
}

void SlaveServer::StartSession(const GetFilesCommand& request, const Datagram& d, Endpoint from,
                               CommandLog::Entry& entry) {
  SessionSetup setup;
  setup.id = next_session_id_++;
  setup.getfiles_serial = d.serial();
  setup.request = request;
  setup.coordinator = Endpoint{ReplyAddress(from), kCoordinatorUdpPort};
  setup.commanded_from = from.address;
  // The first refused name supplies the reason, and the session is started all the same, so the
  // request fails through the job instead of going unanswered.
  for (const ListedFile& file : request.files) {
    std::string name, why;
    if (!SafeBaseName(file.path, name, why) && setup.refused.empty()) setup.refused = why;
  }
  // Use makes this request the most recent before it trims, so the files Holds checks below are
  // not among those removed.
  for (uint32_t dropped : cache_->Use(request.request_id, options_.cache_requests)) {
    Print("Cache: removed the files of request " + std::to_string(dropped) +
          " (the least recently used; --cache-requests " + std::to_string(options_.cache_requests) +
          ")");
  }
  setup.upload = !setup.refused.empty() || !cache_->Holds(request.request_id, request.files);
  // Taken before the upload starts. If ForgetAll runs while files are still coming in,
  // RecordUpload sees a different number and does not note them.
  setup.cache_generation = cache_->generation();
  Print("GETFILES " + Serial(d) + " from " + From(from) + ": request " +
        std::to_string(request.request_id) + ", " + std::to_string(request.files.size()) +
        " files: answering " + (setup.upload ? "SENDFILES" : "HAVEFILES"));
  if (!setup.refused.empty()) Print("The request will fail: " + setup.refused);
  coordinator_ = ReplyAddress(from);
  SessionEnv env{&options_, &hooks_, &output_, udp_.get(), listener_.get(), cache_.get(), &hung_};
  // Copied because setup is moved into the session on the next line, and the choice of reply still
  // needs the value.
  const bool upload = setup.upload;
  auto session = std::make_unique<Session>(env, std::move(setup));
  // The job thread is started before the answer goes out, since the coordinator may connect as
  // soon as it has the reply.
  if (!session->Start()) {
    Print("Cannot start a job thread: GETFILES not answered");
    return;
  }
  const Datagram reply = MakeDatagram(upload ? kSendFiles : kHaveFiles, d.serial());
  // With the reply stored, a resent GETFILES gets the same SENDFILES or HAVEFILES from NoteCommand
  // and does not start a second session.
  entry.reply = reply;
  entry.session = session->id();
  session_ = std::move(session);
  Reply(ReplyAddress(from), reply);
}

void SlaveServer::HandleRender(const Datagram& d, Endpoint from) {
  CommandLog::Entry* entry = NoteCommand("RENDER", d, from);
  if (entry == nullptr) return;
  // The log alone cannot catch every repeat: a CALLSLAVES from the owner clears it while the job
  // goes on, so the same RENDER may look new there. The session still knows which one it took.
  if (session_ != nullptr && session_->TookRender(d)) return AnswerAgain("RENDER", d, from);
  if (session_ == nullptr || session_->Finished()) {
    Print("RENDER " + Serial(d) + " from " + From(from) +
          " without a job: answering REQUESTFAILED");
    Datagram failed = MakeDatagram(kRequestFailed, d.serial());
    // The failure is kept in the entry, so further copies of this RENDER get the same answer even
    // if a job has begun by then.
    entry->reply = failed;
    Reply(ReplyAddress(from), failed);
    return;
  }
  switch (session_->DeliverRender(d)) {
    case Delivery::kTaken:
      break;
    case Delivery::kRepeated:
      return AnswerAgain("RENDER", d, from);
    case Delivery::kRefused:
      Print("A second RENDER " + Serial(d) + " for the job of request " +
            std::to_string(session_->request_id()) + ": ignored");
      return;
  }
  // Ties the command to its job, so that NoteCommand can answer later copies with the completion
  // reply once there is one.
  entry->session = session_->id();
  // The text may fill the datagram to its end without a terminating zero, so its length is bounded
  // by the bytes that remain after the offset.
  const auto* text = reinterpret_cast<const char*>(&d.bytes[kRenderTextOffset]);
  Print("RENDER " + Serial(d) + " from " + From(from) + ": " +
        Printable(std::string_view(text, strnlen(text, kDatagramSize - kRenderTextOffset))));
}

void SlaveServer::HandleStop(const Datagram& d, Endpoint from) {
  CommandLog::Entry* entry = NoteCommand("STOPTHREAD", d, from);
  if (entry == nullptr) return;
  if (session_ == nullptr) {
    Print("STOPTHREAD " + Serial(d) + " from " + From(from) + " without a job: ignored");
    return;
  }
  // Set before the stop is requested, so a later copy finds the job's completion whichever way
  // this call ends.
  entry->session = session_->id();
  const StopDelivery stop = session_->RequestStop(d);
  if (stop.delivery == Delivery::kRepeated) return AnswerAgain("STOPTHREAD", d, from);
  if (stop.completion) {
    // The completion reply already went before this STOPTHREAD came. Answering again would put
    // a second reply on the way, which the coordinator would take as the answer of whatever job
    // it gives this slave next; a resent copy (the first reply was lost) is still answered.
    Print("STOPTHREAD " + Serial(d) + " after the job's end: its completion reply already went");
    return;
  }
  Print("STOPTHREAD " + Serial(d) + ": stopping after the row in progress");
}

// REQUIRES: session_ is not null, which both handlers that call this check first. The reply is not
// stored in the log entry, so it is read from the session each time.
void SlaveServer::AnswerAgain(const char* name, const Datagram& d, Endpoint from) {
  const std::optional<Datagram> reply = session_->Completion();
  if (!reply) {
    Print(std::string(name) + " " + Serial(d) + " again: still working on it");
    return;
  }
  Print(std::string(name) + " " + Serial(d) + " again: answered again");
  Reply(ReplyAddress(from), *reply);
}

void SlaveServer::HandleQuit(uint32_t type, Endpoint from) {
  if (type == kQuitAndKill) {
    Print("QUITANDKILL from " + From(from) + ": quitting; nothing else is shut down");
    // Only the event is set, since this runs on a receive thread and Stop would make that thread
    // join itself. Whoever waits in Wait wakes and calls Stop.
    done_.Set();
    return;
  }
  // The coordinator is leaving: its job, resend log and uploads go; the slave stays up, idle,
  // for the next coordinator (or this one again), which takes it with a CALLSLAVES.
  if (JobRunning()) {
    Print("Giving up the job of request " + std::to_string(session_->request_id()) +
          ": its coordinator left");
  }
  if (session_ != nullptr) session_->Abort();
  session_.reset();
  DropWaitingConnections();
  // owner_ is kept, so the same coordinator can send commands again at once, while another has to
  // send a CALLSLAVES first; that one succeeds because no job is left.
  ForgetRun();
  Print("QUIT from " + From(from) +
        ": the coordinator left; forgetting the resend log and the record of uploaded files, "
        "staying up, idle, for the next one");
}

uint32_t SlaveServer::ReplyAddress(Endpoint from) const {
  return options_.reply_to.value_or(from.address);
}

void SlaveServer::Reply(uint32_t to_address, const Datagram& d) {
  // Replies go to the coordinator's fixed port, not to the port the command came from. They leave
  // through udp_ even for a call taken on the wildcard socket, so they carry the address the slave
  // is bound to. A failed send is only printed; a reply kept in the log goes out again when the
  // command is resent.
  if (int e = udp_->SendTo(d.bytes, Endpoint{to_address, kCoordinatorUdpPort}); e != 0) {
    Print("Cannot send type " + std::to_string(d.type()) + " to " + DottedAddress(to_address) +
          ": " + std::strerror(e));
  }
}

}  // namespace dryx::slave
