#include "coordinator/coordinator.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "coordinator/resume.h"
#include "jobs/job_runner.h"
#include "listener/listener.h"
#include "sched/scheduler.h"
#include "state/state_directory.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

bool IsLoopback(uint32_t network_order) { return (ntohl(network_order) >> 24) == 127; }

// The first IPv4 address of the host's own name (the name is used whole, however long).
uint32_t HostNameAddress() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &result) != 0 || result == nullptr) return 0;
  const uint32_t a = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return a;
}

// The first non-loopback IPv4 address of an interface that is up.
uint32_t InterfaceAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return 0;
  uint32_t found = 0;
  for (ifaddrs* i = list; i != nullptr && found == 0; i = i->ifa_next) {
    if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    const uint32_t a = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr;
    if (!IsLoopback(a)) found = a;
  }
  freeifaddrs(list);
  return found;
}

// Calls to named slaves beyond this many in one go are not sent: a list that long is a mistake.
constexpr size_t kMaxNamedCalls = 4096;

bool TrimmedEmpty(std::string_view text) {
  return text.find_first_not_of(" \t\r\n,") == std::string_view::npos;
}

void PrintLines(Log& log, const std::vector<std::string>& lines) {
  for (const std::string& l : lines) log.Printf("%s\n", l.c_str());
}

}  // namespace

bool ResolveHostIPv4(const std::string& host, uint32_t& network_order) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* result = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  network_order = reinterpret_cast<sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
  freeaddrinfo(result);
  return true;
}

uint32_t ChooseListenAddress() {
  const uint32_t by_name = HostNameAddress();
  if (by_name != 0 && !IsLoopback(by_name)) return by_name;
  const uint32_t by_interface = InterfaceAddress();
  if (by_interface != 0) return by_interface;
  return htonl(INADDR_LOOPBACK);
}

Coordinator::Coordinator(const CoordinatorOptions& options, CoordinatorObserver& observer)
    : options_(options) {
  NetEnv& net = options_.net ? *options_.net : PosixNet();
  Clock& clock = options_.clock ? *options_.clock : SteadyClock();
  Log& log = options_.log ? *options_.log : StdoutLog();
  store_ = std::make_unique<Store>(net, clock, log, observer);
  store_->timeouts = options_.timeouts;
  store_->rebalancing = options_.rebalancing;
  store_->adaptive = options_.adaptive;
  store_->picture_memory = options_.picture_memory;
  store_->runner_routine = JobRunner;
  store_->admission_restricted = options_.admission_restricted;
  store_->allowed = options_.allowed;
  if (!options_.resolver) options_.resolver = ResolveHostIPv4;
}

Coordinator::~Coordinator() { Shutdown(); }

bool Coordinator::OpenState() {
  if (options_.state_dir.empty()) return true;
  Log& errors = options_.errors != nullptr ? *options_.errors : StderrLog();
  std::string why;
  state_ = StateDirectory::Open(options_.state_dir, options_.keep, errors, why);
  if (!state_) {
    errors.Printf("%s\n", why.c_str());
    return false;
  }
  store_->journal = &state_->journal();
  store_->request_ids.ContinueAfter(state_->journal().LargestRequestId());
  (void)ResumeRequests(*store_, state_->journal());
  return true;
}

bool Coordinator::Start() {
  store_->Clear();
  if (!OpenState()) return false;
  store_->slaves.Create();
  scheduler_ = std::make_unique<Scheduler>(*store_, [this](uint32_t a) { CallSlave(a); });
  if (!scheduler_->Start()) return false;
  if (!OpenSockets()) {
    AbandonStart();
    return false;
  }
  running_ = true;
  return true;
}

void Coordinator::AbandonStart() {
  if (named_thread_) {
    named_thread_->RequestCancel();
    (void)named_thread_->Join();
    named_thread_.reset();
  }
  scheduler_->RequestStop();
  scheduler_->Join();
  broadcast_socket_.reset();
  recall_socket_.reset();
  named_socket_.reset();
}

bool Coordinator::OpenSockets() {
  listen_address_ = options_.bind_address != 0 ? options_.bind_address : ChooseListenAddress();
  store_->listen_address = listen_address_;
  // The broadcast socket sends from the listening address, so that the slaves, which answer the
  // source address of CALLSLAVES, reach the one address the coordinator listens on.
  int error = 0;
  UdpOptions broadcast;
  broadcast.broadcast = true;
  broadcast.bind = true;
  broadcast.local = {listen_address_, 0};
  broadcast_socket_ = store_->net.OpenUdp(broadcast, error);
  if (!broadcast_socket_) {
    broadcast.bind = false;
    broadcast_socket_ = store_->net.OpenUdp(broadcast, error);
  }
  // From the listening address too, so that the slave's SLAVEHELLO comes back there.
  UdpOptions recall;
  recall.bind = true;
  recall.local = {listen_address_, 0};
  recall_socket_ = store_->net.OpenUdp(recall, error);
  named_socket_ = store_->net.OpenUdp(recall, error);
  if (named_socket_) {
    named_thread_ = Thread::Start([this](CancelToken& cancel) { return RunNamedCalls(cancel); });
  }
  UdpOptions listening;
  listening.bind = true;
  listening.local = {listen_address_, kCoordinatorUdpPort};
  std::unique_ptr<DatagramSocket> socket = store_->net.OpenUdp(listening, error);
  if (!socket) {
    Log& errors = options_.errors != nullptr ? *options_.errors : StderrLog();
    errors.Printf("Cannot listen on %s, UDP port %u: %s.\n", DottedAddress(listen_address_).c_str(),
                  kCoordinatorUdpPort, std::strerror(error));
    return false;
  }
  // Printed once the socket is bound: whoever waits for this line may send to it at once.
  store_->log.Printf(text::kListening, DottedAddress(listen_address_).c_str(), kCoordinatorUdpPort);
  if (options_.adaptive) store_->log.Write(text::kAdaptiveModeLine);
  listener_ = std::make_unique<DatagramListener>(*store_, std::move(socket), error);
  if (!listener_->Start()) store_->log.Printf("The datagram listener could not start.\n");
  return true;
}

void Coordinator::Shutdown() {
  MutexLock lock(shutdown_mu_);
  if (!running_) return;
  running_ = false;
  if (named_thread_) {
    named_thread_->RequestCancel();
    (void)named_thread_->Join();
  }
  if (listener_) listener_->Stop();
  scheduler_->RequestStop();
  // The scheduler may be waiting for a stopped runner: cancelling every runner ends that wait.
  store_->runners.CancelAll();
  scheduler_->Join();
  store_->runners.CancelAndJoinAll();
}

void Coordinator::CallForSlaves() { CallForSlavesAt(""); }

void Coordinator::CallForSlavesAt(std::string_view names) {
  if (!broadcast_socket_) return;
  // Stamped before the send, so no answer can come before the listener knows of the call.
  store_->last_broadcast_call_ns.store(store_->clock.NowNanos());
  const Datagram call = MakeDatagram(kCallSlaves);
  (void)broadcast_socket_->SendTo(call.bytes, {options_.broadcast_address, kSlaveUdpPort});
  if (options_.slaves_file.empty() && TrimmedEmpty(names)) return;
  if (!named_thread_) return;
  {
    MutexLock lock(named_mu_);
    named_calls_.emplace_back(names);
  }
  named_wake_.Set();
}

uint32_t Coordinator::RunNamedCalls(CancelToken& cancel) {
  CancelHook hook(cancel, [this] { named_wake_.Set(); });
  while (!cancel.cancelled()) {
    (void)named_wake_.Wait(kInfinite);
    std::vector<std::string> calls;
    {
      MutexLock lock(named_mu_);
      calls.swap(named_calls_);
    }
    for (const std::string& names : calls) {
      if (cancel.cancelled()) break;
      CallNamed(names);
    }
  }
  return 0;
}

void Coordinator::CallNamed(std::string_view names) {
  const std::vector<uint32_t> named = NamedAddresses(names);
  if (named.empty()) return;
  store_->log.Printf(text::kCalledNamed, named.size(), named.size() == 1 ? "address" : "addresses");
  // The lookup may have taken a while: the call is stamped again, as the answers come now.
  store_->last_broadcast_call_ns.store(store_->clock.NowNanos());
  const Datagram call = MakeDatagram(kCallSlaves);
  for (const uint32_t address : named) {
    (void)named_socket_->SendTo(call.bytes, {address, kSlaveUdpPort});
  }
}

std::vector<uint32_t> Coordinator::NamedAddresses(std::string_view names) {
  Log& log = store_->log;
  std::vector<AddressEntry> entries;
  if (!options_.slaves_file.empty()) {
    std::ifstream in(options_.slaves_file);
    std::stringstream text;
    text << in.rdbuf();
    if (!in.is_open()) {
      log.Printf("Cannot read the slave list %s: its named slaves are not called.\n",
                 options_.slaves_file.c_str());
    } else {
      AddressListText file = ParseAddressList(text.str(), options_.slaves_file, kMaxCalledBlock);
      PrintLines(log, file.problems);
      entries = std::move(file.entries);
    }
  }
  AddressListText typed = ParseAddressWords(names, "call", kMaxCalledBlock);
  PrintLines(log, typed.problems);
  entries.insert(entries.end(), typed.entries.begin(), typed.entries.end());
  std::vector<uint32_t> out;
  for (const AddressEntry& e : entries) {
    std::string why;
    const std::optional<AddressBlock> block = ResolveEntry(e, options_.resolver, why);
    if (!block) {
      log.Printf("Not called: %s.\n", why.c_str());
      continue;
    }
    AppendCallAddresses(*block, out);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.size() > kMaxNamedCalls) {
    log.Printf("Only the first %zu of %zu named addresses are called.\n", kMaxNamedCalls,
               out.size());
    out.resize(kMaxNamedCalls);
  }
  return out;
}

void Coordinator::CallSlave(uint32_t address) {
  if (!recall_socket_) return;
  // The answer is a SLAVEHELLO like a restarted slave's: stamped so that the listener tells them
  // apart (a late copy of it must not end the re-admitted slave's next job as a restart).
  store_->last_broadcast_call_ns.store(store_->clock.NowNanos());
  const Datagram call = MakeDatagram(kCallSlaves);
  (void)recall_socket_->SendTo(call.bytes, {address, kSlaveUdpPort});
}

std::string Coordinator::AddFile(const std::string& path) {
  PendingFileList& pending = store_->pending_files;
  std::string refusal = CheckAddFile(path, pending);
  if (!refusal.empty()) return refusal;
  // Looked at on the front end's thread, under no lock: stat and a non-blocking open only.
  std::string why;
  const std::unique_ptr<SceneFileReader> reader = SceneFileReader::Open(path, why);
  if (reader == nullptr) return "Cannot add " + path + ": " + why + "; pick a readable scene file.";
  if (std::string too_large = CheckFileSize(path, reader->size()); !too_large.empty()) {
    return too_large;
  }
  SceneFileRecord file;
  file.path = path;
  (void)pending.Take(file);
  const std::string name(BaseName(path));
  store_->log.Printf(text::kSelectedFile, path.c_str(), name.c_str());
  return "";
}

std::string Coordinator::CheckRequest(const StagedRequest& request) {
  if (std::string refusal = CheckPictureSize(request.width, request.height); !refusal.empty()) {
    return refusal;
  }
  return CheckRequestFitsWire(request, store_->pending_files);
}

void Coordinator::BeginHandOver(const StagedRequest& request) {
  RequestRecord& staging = store_->staging;
  staging = RequestRecord{};
  staging.width = request.width;
  staging.height = request.height;
  std::memcpy(staging.aa_threshold, request.aa_threshold, sizeof staging.aa_threshold);
  staging.aa_enabled = request.aa_enabled;
  store_->hand_over_result = HandOverResult{};
  store_->new_request.Set();
}

bool Coordinator::AwaitHandOver(int timeout_ms) {
  return store_->request_accepted.Wait(timeout_ms);
}

HandOverResult Coordinator::FinishHandOver() {
  store_->request_accepted.Reset();
  store_->new_request.Reset();
  // With a state directory a request the operator is told is accepted is in the journal: a
  // crash right after OK resumes it (the front end's thread waits here, under no lock).
  if (state_ && store_->hand_over_result.accepted) state_->journal().Flush();
  return store_->hand_over_result;
}

void Coordinator::ClosePreview(uint32_t request_id) {
  {
    MutexLock lock(store_->closed_mu);
    store_->closed_previews.push_back(request_id);
  }
  store_->preview_closed.Set();
}

void Coordinator::Exit(bool kill_slaves) {
  store_->slaves.QuitAll(kill_slaves, store_->listen_address);
}

}  // namespace dryx

namespace dryx {

std::string Coordinator::CancelRequest(uint32_t request_id) {
  if (!store_->progress.Live(request_id)) {
    return "No request " + std::to_string(request_id) + " is working.";
  }
  {
    MutexLock lock(store_->closed_mu);
    store_->cancelled_requests.push_back(request_id);
  }
  store_->request_cancelled.Set();
  return "";
}

FarmProgress Coordinator::Progress() { return store_->progress.Snapshot(store_->clock.NowNanos()); }

OutcomeReport Coordinator::Outcome(uint32_t request_id) {
  return store_->progress.Outcome(request_id);
}

std::vector<PendingFile> Coordinator::PendingFiles() {
  const std::vector<std::string> paths = DistinctPendingPaths(store_->pending_files);
  const int main_scene = MainSceneIndex(paths);
  std::vector<PendingFile> files;
  for (size_t i = 0; i < paths.size(); ++i) {
    files.push_back({paths[i], static_cast<int>(i) == main_scene});
  }
  return files;
}

std::string Coordinator::RemoveFile(const std::string& path) {
  // The others move up: intake takes the pending files from slot 0 to the first free one, and
  // the order they were picked in chooses the main scene.
  PendingFileList& pending = store_->pending_files;
  std::vector<SceneFileRecord> kept;
  for (int i = 0; i < PendingFileList::kCapacity; ++i) {
    if (pending.live(i) && pending.records[i].path != path) kept.push_back(pending.records[i]);
  }
  if (static_cast<int>(kept.size()) == pending.CountLive()) {
    return "No pending file " + path + ".";
  }
  pending.Clear();
  for (const SceneFileRecord& f : kept) (void)pending.Take(f);
  store_->log.Printf(text::kRemovedFile, path.c_str());
  return "";
}

}  // namespace dryx
