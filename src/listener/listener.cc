/*
 * Run blocks in ReceiveFrom and hands each datagram to Dispatch on the same thread, which picks a
 * handler by type and, for a type without a case, treats it as a job's reply. The handlers change
 * slaves and jobs under store_.global, which the job runners take as well, so a handler that holds
 * it long delays both reception and runners. The list of refused addresses has no lock and relies
 * on Dispatch being called from one thread at a time.
 */
#include "listener/listener.h"

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/state_changes.h"
#include "wire/failure_reason.h"
#include "wire/operator_texts.h"

namespace dryx {

DatagramListener::DatagramListener(Store& store, std::unique_ptr<DatagramSocket> socket,
                                   int open_error)
    : store_(store),
      socket_(std::move(socket)),
      open_error_(open_error),
      ping_reply_(MakeDatagram(kPingReply)) {}

DatagramListener::~DatagramListener() { Stop(); }

bool DatagramListener::Start() {
  thread_ = Thread::Start([this](CancelToken& cancel) { return Run(cancel); });
  return thread_ != nullptr;
}

// Cancel comes before the shutdown, so the loop, once woken, finds itself cancelled and leaves
// instead of reporting an error. The join comes last because the thread uses this object's members
// until Run returns.
void DatagramListener::Stop() {
  if (!thread_) return;
  thread_->RequestCancel();
  if (socket_) socket_->Shutdown();
  thread_->Join();
}

uint32_t DatagramListener::Run(CancelToken& cancel) {
  if (!socket_) {
    store_.log.Printf(text::kRecvfromError, open_error_, -1);
    return 0;
  }
  // ReceiveFrom may be blocked when the cancel arrives; shutting the socket down wakes it, since
  // the loop tests the token only between calls.
  CancelHook hook(cancel, [this] { socket_->Shutdown(); });
  Datagram d;
  while (!cancel.cancelled()) {
    // Cleared each time, so a short datagram is not followed by bytes left from a longer one
    // before it.
    d = Datagram{};
    const ReceiveFromResult r = socket_->ReceiveFrom(d.bytes);
    if (cancel.cancelled() || r.error == ESHUTDOWN || r.error == EBADF || r.error == ENOTSOCK) {
      break;
    }
    if (r.error != 0) {
      store_.log.Printf(text::kRecvfromError, r.error, -1);
      continue;  // the datagram is dropped; the listener goes on
    }
    Dispatch(d, r.from);
  }
  return 0;
}

void DatagramListener::Dispatch(const Datagram& d, Endpoint from) {
  switch (d.type()) {
    case kSlaveHello:
      Admit(d, from.address);
      break;
    // Named only to be ignored: in the default branch it would overwrite the last reply of the
    // sender's job and wake its runner.
    case kUnnamed4:
      break;
    case kPing:
      AnswerPing(from.address);
      break;
    case kSlaveFailed:
      SlaveFailed(from.address, ReadReason(d));
      break;
    default:
      DeliverReply(d, from.address);
      break;
  }
}

bool DatagramListener::Allowed(uint32_t address) const {
  return !store_.admission_restricted || BlocksHold(store_.allowed, address);
}

bool DatagramListener::MayAdmit(uint32_t address) {
  if (Allowed(address)) return true;
  if (std::find(refused_.begin(), refused_.end(), address) != refused_.end()) return false;
  // A ring of 256: the 257th different address overwrites entry 0, and the address that stood
  // there is reported again if it returns.
  refused_[refused_next_] = address;
  refused_next_ = (refused_next_ + 1) % kRefusedCapacity;
  store_.log.Printf(text::kNotAdmittedAddress, DottedAddress(address).c_str());
  return false;
}

bool DatagramListener::ShowsRestart() const { return !AnswersRecentCall(); }

void DatagramListener::Admit(const Datagram& d, uint32_t address) {
  if (!MayAdmit(address)) return;
  // A copy taken without the global lock, good enough to choose a path; both restart handlers look
  // the slave up again under the lock before they change anything.
  const SlaveRecord known = store_.slaves.Find(address);
  if (known.address != 0) {  // known: the first power stays
    if (known.state == SlaveState::kBusy && !AnswersRecentCall()) SlaveRestarted(address);
    if (known.state == SlaveState::kResting && ShowsRestart()) RestingSlaveRestarted(address);
    return;
  }
  const uint32_t power = d.argument();
  const std::string name = DottedAddress(address);
  // The upper bound is the largest int32_t: 2147483647 is admitted, 2147483648 is refused, and so
  // is 0.
  if (power == 0 || power > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
    store_.log.Printf(text::kNotAdmittedPower, name.c_str(), power);
    return;
  }
  MutexLock lock(store_.global);
  // Tested before the rest is touched, so a slave turned away by a full table keeps its rest.
  if (store_.slaves.Count() >= kSlaveSlots) {
    store_.log.Printf(text::kNotAdmittedTableFull, name.c_str());
    return;
  }
  if (store_.resting.Resting(address) && ShowsRestart()) {
    store_.log.Printf(text::kSlaveRestartedRestOver, name.c_str());
    EndSlaveRest(store_, address);
  }
  store_.log.Printf(text::kNewSlave, name.c_str());
  AdmitSlave(store_, address, power);
}

void DatagramListener::RestingSlaveRestarted(uint32_t address) {
  MutexLock lock(store_.global);
  if (store_.slaves.Find(address).state != SlaveState::kResting)
    return;  // its rest ended meanwhile
  store_.log.Printf(text::kSlaveRestartedRestOver, DottedAddress(address).c_str());
  EndSlaveRest(store_, address);
}

// The reply goes to the fixed slave port, whatever port the ping came from, and also to an allowed
// address with no working job. The lock covers only the note in the job record and is released
// before the send.
void DatagramListener::AnswerPing(uint32_t address) {
  if (!Allowed(address)) return;
  {
    MutexLock lock(store_.global);
    const int slot = FindWorkingJobBySlave(store_.jobs, address);
    if (slot >= 0) NoteSlavePing(store_, store_.jobs.records[slot], store_.clock.NowNanos());
  }
  (void)socket_->SendTo(ping_reply_.bytes, Endpoint{address, kSlaveUdpPort});
}

void DatagramListener::SlaveFailed(uint32_t address, const std::string& reason) {
  // Copied before RemoveSlave, because the state is still needed afterwards to tell whether a job
  // has to fail.
  const SlaveRecord found = store_.slaves.Find(address);
  if (found.address == 0) return;
  MutexLock lock(store_.global);
  RemoveSlave(store_, address);
  if (found.state != SlaveState::kBusy) return;
  const int slot = FindWorkingJobBySlave(store_.jobs, address);
  if (slot < 0) return;
  store_.log.Printf(text::kSlaveSaidFailed, DottedAddress(address).c_str());
  if (!reason.empty()) {
    store_.log.Printf("Slave %s gave its reason: %s\n", DottedAddress(address).c_str(),
                      reason.c_str());
  }
  FailJobOfFailedSlave(store_, store_.jobs.records[slot]);
}

bool DatagramListener::AnswersRecentCall() const {
  const int64_t called = store_.last_broadcast_call_ns.load();
  if (called == Store::kNeverCalled) return false;
  // Widened before multiplying: 3000 ms becomes 3000000000 ns, more than a 32-bit int holds. The
  // limit itself still counts as an answer.
  const int64_t window_ns = int64_t{store_.timeouts.call_answer_window_ms} * 1'000'000;
  return store_.clock.NowNanos() - called <= window_ns;
}

void DatagramListener::SlaveRestarted(uint32_t address) {
  MutexLock lock(store_.global);
  SlaveRecord slave = store_.slaves.Find(address);  // again: it may have changed meanwhile
  if (slave.address == 0 || slave.state != SlaveState::kBusy) return;
  const int slot = FindWorkingJobBySlave(store_.jobs, address);
  if (slot < 0) return;
  store_.log.Printf(text::kSlaveRestarted, DottedAddress(address).c_str());
  EndJobOfRestartedSlave(store_, store_.jobs.records[slot], slave);
}

void DatagramListener::DeliverReply(const Datagram& d, uint32_t address) {
  if (!Allowed(address)) return;
  MutexLock lock(store_.global);
  if (store_.admission_restricted && store_.slaves.Find(address).address == 0) return;
  const int slot = FindWorkingJobBySlave(store_.jobs, address);
  if (slot < 0) return;
  JobRecord& job = store_.jobs.records[slot];
  // Stored before the event is set, under the lock the runner takes to read it, so a woken runner
  // finds this datagram or a later one. Only the latest is kept.
  job.last_received = d;
  if (job.reply_event) job.reply_event->Set();
}

}  // namespace dryx
