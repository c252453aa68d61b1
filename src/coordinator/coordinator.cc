#include "coordinator/coordinator.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include "jobs/job_runner.h"
#include "net/listener.h"
#include "sched/scheduler.h"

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

}  // namespace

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
  Console& console = options_.console ? *options_.console : StdoutConsole();
  store_ = std::make_unique<Store>(net, clock, console, observer);
  store_->timeouts = options_.timeouts;
  store_->rebalancing = options_.rebalancing;
  store_->adaptive = options_.adaptive;
  store_->runner_routine = JobRunner;
}

Coordinator::~Coordinator() { Shutdown(); }

bool Coordinator::Start() {
  store_->Clear();
  store_->slaves.Create();
  scheduler_ = std::make_unique<Scheduler>(*store_, [this](uint32_t a) { CallSlave(a); });
  if (!scheduler_->Start()) return false;
  running_ = true;
  OpenSockets();
  return true;
}

void Coordinator::OpenSockets() {
  listen_address_ = options_.bind_address != 0 ? options_.bind_address : ChooseListenAddress();
  store_->listen_address = listen_address_;
  store_->console.Printf("Listening on %s, UDP port %u.\n", DottedAddress(listen_address_).c_str(),
                         kCoordinatorUdpPort);
  if (options_.adaptive) store_->console.Write(kAdaptiveModeLine);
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
  UdpOptions listening;
  listening.bind = true;
  listening.local = {listen_address_, kCoordinatorUdpPort};
  std::unique_ptr<DatagramSocket> socket = store_->net.OpenUdp(listening, error);
  listener_ = std::make_unique<DatagramListener>(*store_, std::move(socket), error);
  if (!listener_->Start()) store_->console.Printf("The datagram listener could not start.\n");
}

void Coordinator::Shutdown() {
  if (!running_) return;
  running_ = false;
  if (listener_) listener_->Stop();
  scheduler_->RequestStop();
  // The scheduler may be waiting for a stopped runner: cancelling every runner ends that wait.
  store_->runners.CancelAll();
  scheduler_->Join();
  store_->runners.CancelAndJoinAll();
}

void Coordinator::CallForSlaves() {
  if (!broadcast_socket_) return;
  // Stamped before the send, so no answer can come before the listener knows of the call.
  store_->last_broadcast_call_ns.store(store_->clock.NowNanos());
  const Datagram call = MakeDatagram(kCallSlaves);
  (void)broadcast_socket_->SendTo(call.bytes, {options_.broadcast_address, kSlaveUdpPort});
}

void Coordinator::CallSlave(uint32_t address) {
  if (!recall_socket_) return;
  const Datagram call = MakeDatagram(kCallSlaves);
  (void)recall_socket_->SendTo(call.bytes, {address, kSlaveUdpPort});
}

std::string Coordinator::AddFile(const std::string& path) {
  PendingFileList& pending = store_->pending_files;
  std::string refusal = CheckAddFile(path, pending);
  if (!refusal.empty()) return refusal;
  // Looked at on the front end's thread, under no lock: stat and a non-blocking open only.
  if (const std::string why = SceneFileProblem(path); !why.empty()) {
    return "Cannot add " + path + ": " + why + "; pick a readable scene file.";
  }
  SceneFileRecord file;
  file.path = path;
  (void)pending.Take(file);
  const std::string name(BaseName(path));
  store_->console.Printf("Selected file: %s (%s)\n", path.c_str(), name.c_str());
  return "";
}

std::string Coordinator::CheckRequest(const StagedRequest& request) {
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
  return store_->hand_over_result;
}

void Coordinator::ClosePreview(uint32_t request_id) {
  {
    MutexLock lock(store_->closed_mu);
    store_->closed_previews.push_back(request_id);
  }
  store_->preview_closed.Set();
}

void Coordinator::Exit(bool kill_slaves) { store_->slaves.QuitAll(kill_slaves); }

}  // namespace dryx
