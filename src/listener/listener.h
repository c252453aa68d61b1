// The datagram listener: the one thread that receives every Datagram reaching the coordinator's
// listening socket and acts on it by type. It admits new slaves (SLAVEHELLO), answers PING,
// removes a slave that reports SLAVEFAILED and fails the job working on it, and hands every
// other Datagram to the job working on the sender as that job's reply.
//
// A SLAVEHELLO from a known slave changes nothing while the slave is idle (its first power
// stays). From a busy slave it means a new process serves the address ("Slave %s has
// restarted.\n"): the slave's job ends at once as after an early end of its row stream (rows
// received stay, the rest is rendered again), its runner cancelled so that nothing it sends
// reaches the new process, and the slave is idle again (EndJobOfRestartedSlave).
//
// A SLAVEHELLO that answers no call (none within Timeouts::call_answer_window_ms, and the
// address is not being called again after a silence) shows that the slave restarted: a rest it
// was given (core/resting_slaves.h) ends at once ("Slave %s has restarted: its rest is over.\n").
//
// Admission (Store::admission_restricted): a SLAVEHELLO from outside Store::allowed admits
// nobody and prints "Slave %s not admitted: its address is not among the allowed ones.\n" once
// per address; a PING from outside is not answered, and a datagram from an address that is not
// an admitted slave never reaches a job.
//
// One bad datagram does not deafen it: a receive error or a datagram longer than 320 bytes is
// reported with "Errore %d su recvfrom (%d)\n" and dropped. Only a socket that is closed or
// invalid (or was never bound) ends the loop. Stop() shuts the socket down and joins.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/store.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "wire/protocol.h"

namespace dryx {

class DatagramListener {
 public:
  // `socket` is the bound listening socket, or null when it could not be opened or bound:
  // `open_error` is then that error, which the first pass reports before the thread ends.
  DatagramListener(Store& store, std::unique_ptr<DatagramSocket> socket, int open_error);
  ~DatagramListener();
  DatagramListener(const DatagramListener&) = delete;
  DatagramListener& operator=(const DatagramListener&) = delete;

  [[nodiscard]] bool Start();
  void Stop();
  // True while the receive loop runs.
  [[nodiscard]] bool running() const { return thread_ && !thread_->Finished(); }

  // One datagram from `from`, as the loop dispatches it (tests drive this directly).
  void Dispatch(const Datagram& d, Endpoint from);

 private:
  uint32_t Run(CancelToken& cancel);
  void Admit(const Datagram& d, uint32_t address);
  // False (after its one line) for a sender outside the allowed addresses.
  [[nodiscard]] bool MayAdmit(uint32_t address);
  [[nodiscard]] bool Allowed(uint32_t address) const;
  // A SLAVEHELLO now answers no call (a broadcast, a named call or a recall of a slave removed
  // for silence, each of which stamps the call window): the slave restarted.
  [[nodiscard]] bool ShowsRestart() const;
  // The rest of a known slave that restarted ends.
  void RestingSlaveRestarted(uint32_t address);
  void AnswerPing(uint32_t address);
  // SLAVEFAILED; `reason` is the text the slave sent with it ("" when none), printed after the
  // failure's line.
  void SlaveFailed(uint32_t address, const std::string& reason);
  // A SLAVEHELLO from a slave that is busy: its process was restarted, and its job ends.
  void SlaveRestarted(uint32_t address);
  // True within Timeouts::call_answer_window_ms of a broadcast CALLSLAVES: a busy slave's
  // SLAVEHELLO then answers the call and is no sign of a restart.
  [[nodiscard]] bool AnswersRecentCall() const;
  void DeliverReply(const Datagram& d, uint32_t address);

  Store& store_;
  std::unique_ptr<DatagramSocket> socket_;
  int open_error_;
  const Datagram ping_reply_;
  std::unique_ptr<Thread> thread_;
  // Addresses refused already (the receive thread's own): each is told once. When it is full
  // the oldest gives way, so a farm of strays costs at most one line per address in a while.
  static constexpr size_t kRefusedCapacity = 256;
  std::array<uint32_t, kRefusedCapacity> refused_{};
  size_t refused_next_ = 0;
};

}  // namespace dryx
