// Coordinator: the whole coordinator behind one object, the same for both front ends and for the
// tests. Start() brings it up in the fixed order (store, Slave Table, events and locks, scheduler
// thread, sockets with the caller thread of named calls, listener); Shutdown() stops the caller,
// the listener and the scheduler cooperatively and ends every job runner, so nothing hangs at
// exit (a name lookup under way is let finish).
//
// The front-end calls (CallForSlaves, AddFile, the hand-over, ClosePreview, Exit) run on the
// front end's thread and never wait for the Global lock. The core reports back through the
// CoordinatorObserver given at construction.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "coordinator/address_list.h"
#include "coordinator/front_end_port.h"
#include "coordinator/request_form.h"
#include "core/observer.h"
#include "core/store.h"
#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/thread.h"
#include "wire/operator_texts.h"

namespace dryx {

struct CoordinatorOptions {
  // Address of the listening socket, network order; 0: the host's own address (see
  // ChooseListenAddress).
  uint32_t bind_address = 0;
  // Destination of CALLSLAVES, network order.
  uint32_t broadcast_address = 0xFFFFFFFFu;
  Timeouts timeouts;
  NetEnv* net = nullptr;    // null: the real network
  Clock* clock = nullptr;   // null: the monotonic clock
  Log* log = nullptr;       // null: standard output
  Log* errors = nullptr;    // null: standard error
  bool rebalancing = true;  // off only in benchmarks that measure what it gains
  // Named slaves: a list file (coordinator/address_list.h) read again on every call; each of its
  // addresses gets a CALLSLAVES of its own besides the broadcast. Empty: none.
  std::string slaves_file;
  // Admission: only slaves in `allowed` are admitted (Store::admission_restricted).
  bool admission_restricted = false;
  std::vector<AddressBlock> allowed;
  HostResolver resolver;  // null: ResolveHostIPv4
  // The adaptive scheduler (Store::adaptive, sched/scheduler.h); off: the plain rules.
  bool adaptive = false;
  // The cap on the live pictures' bytes (Store::picture_memory); 0: none.
  uint64_t picture_memory = 0;
  // --state DIR: requests, outcomes and slaves kept in DIR between runs, scene files kept by
  // content (state/state_directory.h); "": nothing is kept. `keep`: ended requests kept.
  std::string state_dir;
  int keep = 100;
};

// The first IPv4 address of `host` by getaddrinfo, network order; false when it has none.
[[nodiscard]] bool ResolveHostIPv4(const std::string& host, uint32_t& network_order);

// Start() prints text::kAdaptiveModeLine after the listening address when the adaptive scheduler
// runs, so that both front ends' logs show it. The plain mode prints nothing more: its output
// stays as it always was.

// The first IPv4 address of the host's name; when that is a loopback address or there is none,
// the first non-loopback IPv4 address of an interface that is up; else 127.0.0.1. Network order.
[[nodiscard]] uint32_t ChooseListenAddress();

class Scheduler;
class DatagramListener;
class StateDirectory;

class Coordinator final : public FrontEndPort {
 public:
  Coordinator(const CoordinatorOptions& options, CoordinatorObserver& observer);
  ~Coordinator() override;  // Shutdown() if still running
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;

  // Brings the coordinator up and prints the chosen listening address once it listens there.
  // Returns false, with one line on the errors log and nothing left running, when the scheduler
  // thread cannot be started or the listening socket cannot be bound (the port taken by another
  // coordinator, an address the host does not have): a coordinator that cannot hear its slaves
  // does not pretend to. The other sockets fall back or are reported as before.
  [[nodiscard]] bool Start();
  // Stops the listener and the scheduler, then cancels and joins every runner. Idempotent, and
  // safe from two threads at once (a stop signal's and the front end's): the second call
  // returns once the first has stopped everything.
  void Shutdown() override;

  // "Call for slaves...": one CALLSLAVES to the broadcast address, then one to each address of
  // the slave list file, if there is one.
  void CallForSlaves() override;
  // The same, and one to each address of `names` (host names, addresses and blocks of at most
  // 256 addresses, separated by blanks or commas). The broadcast goes out at once; the named
  // calls are handed to the coordinator's caller thread, which reads the file, resolves the
  // names (a lookup may take seconds, and the front end's thread must not wait for it) and
  // sends them, in the order asked. An entry that cannot be called (malformed, a block too
  // large, a name that does not resolve) is told in one line and skipped; the rest are called.
  void CallForSlavesAt(std::string_view names) override;

  // "Add File..." and the console's add: checks the path (CheckAddFile) and that it names a
  // readable regular file (SceneFileProblem: not missing, a directory, a FIFO, a device or
  // unreadable) of a size GETFILES can list (CheckFileSize: at most 4 GiB - 1), then puts it
  // into the lowest free pending slot and prints
  // "Selected file: %s (%s)\n". Returns the one-line refusal, or "" when added.
  [[nodiscard]] std::string AddFile(const std::string& path) override;

  // The hand-over of the New Request dialog's OK, after ConvertRequestForm passed:
  // 1. CheckRequest (wire limits); a non-empty text is a refusal to show, nothing is handed over.
  [[nodiscard]] std::string CheckRequest(const StagedRequest& request) override;
  // 2. BeginHandOver writes the staging record and sets NewRequest.
  void BeginHandOver(const StagedRequest& request) override;
  // 3. Wait: true once the scheduler has set RequestAccepted (timeout_ms 0 polls). A window front
  //    end polls from its event loop; the console may wait without limit.
  [[nodiscard]] bool AwaitHandOver(int timeout_ms) override;
  // 4. FinishHandOver resets RequestAccepted and NewRequest and returns the scheduler's answer;
  //    with a state directory, once an accepted request is in its journal.
  [[nodiscard]] HandOverResult FinishHandOver() override;

  // The request's preview was closed: a finished request's picture and slot are released, a live
  // one will release them when it finishes. Does not wait for the Global lock.
  void ClosePreview(uint32_t request_id) override;

  // "Exit" / "Exit && Kill Slaves": QUIT or QUITANDKILL to every known slave; the table is
  // emptied. The caller then calls Shutdown().
  void Exit(bool kill_slaves) override;

  // For front ends: the lists (read without the Global lock) and the number of known slaves.
  [[nodiscard]] const OperatorLists& lists() const { return store_->lists; }
  [[nodiscard]] std::vector<std::string> Lines(ListId list) override {
    return store_->lists.Lines(list);
  }
  [[nodiscard]] int SlaveCount() override { return store_->slaves.Count(); }

  // Cancel, progress, outcomes and the pending files (front_end_port.h); none takes the Global
  // lock. A cancel is handed to the scheduler through Store::request_cancelled.
  [[nodiscard]] std::string CancelRequest(uint32_t request_id) override;
  [[nodiscard]] FarmProgress Progress() override;
  [[nodiscard]] OutcomeReport Outcome(uint32_t request_id) override;
  [[nodiscard]] std::vector<PendingFile> PendingFiles() override;
  [[nodiscard]] std::string RemoveFile(const std::string& path) override;
  // The state directory's history (front_end_port.h); none without --state.
  [[nodiscard]] std::vector<HistoryEntry> History(int n) override;
  [[nodiscard]] std::string PrepareResubmit(uint32_t request_id, StagedRequest& staged) override;
  [[nodiscard]] std::string KeptPicture(uint32_t request_id) override;
  [[nodiscard]] uint32_t listen_address() const { return listen_address_; }
  // The state directory of --state, null without one (the console's history commands).
  [[nodiscard]] StateDirectory* state() { return state_.get(); }
  // Tests only: the store itself.
  [[nodiscard]] Store& store() { return *store_; }

 private:
  // False when the listening socket could not be bound (reported on the errors log).
  [[nodiscard]] bool OpenSockets();
  // Undoes a Start that failed half way: the scheduler, the caller thread and the sockets.
  void AbandonStart();
  // The scheduler's SlaveCaller: one CALLSLAVES to `address`, from recall_socket_.
  void CallSlave(uint32_t address);
  // The addresses of the slave list file and of `names`, each once, with a line for each entry
  // that cannot be called.
  [[nodiscard]] std::vector<uint32_t> NamedAddresses(std::string_view names);
  // The caller thread: each queued call's named addresses, called from named_socket_.
  uint32_t RunNamedCalls(CancelToken& cancel);
  void CallNamed(std::string_view names);

  // False, with the refusal on the errors log, when --state's directory cannot be used.
  [[nodiscard]] bool OpenState();

  CoordinatorOptions options_;
  std::unique_ptr<StateDirectory> state_;  // outlives the store's threads (declared before)
  std::unique_ptr<Store> store_;
  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<DatagramListener> listener_;
  std::unique_ptr<DatagramSocket> broadcast_socket_;
  // The scheduler's own socket for calling lost slaves again (sockets are not shared between
  // threads for sending). Opened with the others, before any job can run, so before any slave
  // can be lost; afterwards used by the scheduler thread only.
  std::unique_ptr<DatagramSocket> recall_socket_;
  // The caller thread's socket, queue and wake-up; the queue holds the names of each call asked
  // for and not yet sent.
  std::unique_ptr<DatagramSocket> named_socket_;
  Mutex named_mu_;
  std::vector<std::string> named_calls_ GUARDED_BY(named_mu_);
  Event named_wake_{ResetMode::kAutomatic};
  std::unique_ptr<Thread> named_thread_;
  uint32_t listen_address_ = 0;
  Mutex shutdown_mu_;     // taken with no other lock held
  bool running_ = false;  // written by Start before any other thread, then under shutdown_mu_
};

}  // namespace dryx
