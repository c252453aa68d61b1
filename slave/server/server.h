// The reference slave's server: the peer that a coordinator finds, uploads to and renders with.
//
// It holds, all bound to the slave's address (ServerOptions::address):
//   - a UDP socket on port 14640 (SO_REUSEADDR) from which every Datagram of the slave is sent,
//   - a TCP listener on port 15152 for the jobs' connections,
// and, unless turned off, a UDP socket on the wildcard address, port 14640, with SO_REUSEADDR,
// where broadcasts arrive: several slaves on one host, each on its own loopback address, all
// hear a CALLSLAVES broadcast there. Only CALLSLAVES is taken from the wildcard socket; a job's
// commands always come to the slave's own address.
//
// It serves one coordinator, known by the source address of its Datagrams: the --coordinator
// address, else the one whose CALLSLAVES it answered, else (none yet) the first address that
// sends it a command. GETFILES, RENDER, STOPTHREAD, QUIT and QUITANDKILL from any other address
// are refused with one output line and change nothing (a running job goes on), and a job's TCP
// connection is taken only from its coordinator's address. It changes coordinator only while
// idle, on a CALLSLAVES from the new one; a CALLSLAVES from another address while a job runs is
// not answered, so a second coordinator cannot list a working slave as its own.
//
// What it answers (every reply goes to the sender's address, or the --reply-to address, port
// 14896):
//   CALLSLAVES  -> SLAVEHELLO with the power
//   GETFILES    -> HAVEFILES or SENDFILES, and a job session starts (slave/server/session.h); a
//                  GETFILES while a job runs gives the old job up (the coordinator has)
//   RENDER      -> handed to the session; the completion reply follows the rows
//   STOPTHREAD  -> the session stops after the row in progress; the completion reply follows
//   QUIT        -> "I am leaving": the job is given up, the resend log and the record of uploads
//                  are forgotten; the slave stays up, idle, for the next coordinator
//   QUITANDKILL -> Wait() returns: the program ends
// A resent command (the same 320 bytes from the same address and port, slave/server/command_log.h)
// is answered again with the answer it had, without doing the work twice; the job session also
// knows its own RENDER and STOPTHREAD again. Anything else, and any Datagram that is not 320
// bytes, is refused with one output line.
//
// A coordinator that restarts counts request ids and serials from 1 again, so its first
// commands may repeat the old run's bytes and its files the old run's names and sizes. Whenever
// it may have restarted, the server forgets its resend log and the cache's record of uploaded
// files (ForgetCoordinator): on CALLSLAVES, and on a GETFILES or RENDER whose serial is lower
// than one seen before. (The port is no
// sign: a coordinator sends each job's commands from a socket of their own.) HAVEFILES is thus
// only ever answered for bytes uploaded since the last forget. A change of coordinator comes
// only with a CALLSLAVES, which forgets as well.
//
// Before each job the cache drops the files of the least recently used requests beyond
// --cache-requests (FileCache::Use).
//
// Threads: one receiving thread per UDP socket, which dispatches under `mu_`; the session's
// thread (and its row workers); a ping thread when ServerOptions::ping_interval_s is set, which
// sends PING every interval while a job session works (from its GETFILES to its completion
// reply) and nothing while the slave is idle. Start() and the destructor
// belong to the owner; Stop() and Wait() may be called from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "slave/server/command_log.h"
#include "slave/server/file_cache.h"
#include "slave/server/server_options.h"
#include "slave/server/session.h"
#include "slave/server/slave_output.h"

namespace dryx::slave {

class SlaveServer {
 public:
  // Binds the sockets, opens the cache, starts the threads, prints the ready line ("Slave ready
  // on ADDR ...") and announces itself to options.coordinator if given. Null with `error` set
  // when a socket cannot be bound (another slave on this address) or the cache cannot be made.
  [[nodiscard]] static std::unique_ptr<SlaveServer> Start(const ServerOptions& options,
                                                          SlaveOutput& output, ServerHooks hooks,
                                                          std::string& error);
  ~SlaveServer();  // Stop()
  SlaveServer(const SlaveServer&) = delete;
  SlaveServer& operator=(const SlaveServer&) = delete;

  // Waits until QUITANDKILL came or Stop() was called, at most `timeout_ms`. True then.
  // When `also` is given the wait ends as well once it is set (main's signal event).
  [[nodiscard]] bool Wait(int timeout_ms = kInfinite, Event* also = nullptr);
  // Ends the job in progress, closes the sockets and joins every thread. Idempotent.
  void Stop();
  [[nodiscard]] const std::string& cache_directory() const { return cache_->directory(); }

 private:
  SlaveServer(const ServerOptions& options, SlaveOutput& output, ServerHooks hooks);
  [[nodiscard]] bool Open(std::string& error);
  [[nodiscard]] bool StartThreads(std::string& error);
  uint32_t ReceiveLoop(DatagramSocket& socket, bool wildcard, CancelToken& token);
  uint32_t PingLoop(CancelToken& token);

  void Dispatch(std::span<const uint8_t> bytes, size_t full_length, Endpoint from, bool wildcard);
  void Handle(const Datagram& d, Endpoint from) REQUIRES(mu_);
  void HandleCallSlaves(Endpoint from) REQUIRES(mu_);
  void HandleGetFiles(const Datagram& d, Endpoint from) REQUIRES(mu_);
  void HandleRender(const Datagram& d, Endpoint from) REQUIRES(mu_);
  void HandleStop(const Datagram& d, Endpoint from) REQUIRES(mu_);
  void HandleQuit(uint32_t type, Endpoint from) REQUIRES(mu_);
  // True when a command of `type` from `from` is to be obeyed: it comes from the coordinator this
  // slave serves, or this slave serves none yet (`from` becomes it). Otherwise one line says why
  // it is refused.
  [[nodiscard]] bool Obeys(uint32_t type, Endpoint from) REQUIRES(mu_);
  // True while a job has not sent its completion reply.
  [[nodiscard]] bool JobRunning() const REQUIRES(mu_);
  // ", whose job of request N runs on" while a job runs, else empty.
  [[nodiscard]] std::string RunningJobText() const REQUIRES(mu_);
  // Notes a job command in the log. Returns its entry when the command is to be acted upon as a
  // new one, null when it was a copy to ignore or a resend (answered here).
  CommandLog::Entry* NoteCommand(const char* name, const Datagram& d, Endpoint from) REQUIRES(mu_);
  // Forgets what a restarted coordinator must not be answered from (see above) when `d` says
  // the coordinator may have restarted.
  void WatchForRestart(const char* name, const Datagram& d) REQUIRES(mu_);
  void ForgetCoordinator(const std::string& why) REQUIRES(mu_);
  // The forgetting itself: the resend log, the record of uploads, the serials seen.
  void ForgetRun() REQUIRES(mu_);
  // Answers a resent RENDER or STOPTHREAD of the current session with its completion reply.
  void AnswerAgain(const char* name, const Datagram& d, Endpoint from) REQUIRES(mu_);
  // Nothing on a stream names its job, so connections are paired with jobs in the order they
  // come. The coordinator connects only once it has the answer to GETFILES, so a connection
  // already waiting when a new GETFILES comes is an earlier job's that was given up before it
  // was taken (its request failed at upload, say): taken by this job, it would leave every later
  // job one connection behind. Drops them; the previous session must be gone.
  void DropWaitingConnections();
  void StartSession(const GetFilesCommand& request, const Datagram& d, Endpoint from,
                    CommandLog::Entry& entry) REQUIRES(mu_);
  // Where the answers to a Datagram from `from` go: --reply-to, else the sender's address.
  [[nodiscard]] uint32_t ReplyAddress(Endpoint from) const;
  void Reply(uint32_t to_address, const Datagram& d);
  void Print(const std::string& line) { output_.Print(line); }

  const ServerOptions options_;
  SlaveOutput& output_;
  const ServerHooks hooks_;
  const std::string address_text_;

  // Set by Open, then read-only until the threads are joined.
  std::unique_ptr<StreamListener> listener_;
  std::unique_ptr<DatagramSocket> udp_;
  std::unique_ptr<DatagramSocket> wildcard_;
  std::unique_ptr<FileCache> cache_;
  std::unique_ptr<Thread> receiver_;
  std::unique_ptr<Thread> wildcard_receiver_;
  std::unique_ptr<Thread> pinger_;

  Event done_{ResetMode::kManual};  // QUIT came or Stop() was called
  std::atomic<bool> hung_{false};   // --hang-after-rows struck: answer nothing any more

  Mutex mu_;  // the dispatcher's lock; sessions never take it
  bool stopping_ GUARDED_BY(mu_) = false;
  CommandLog log_ GUARDED_BY(mu_);
  std::unique_ptr<Session> session_ GUARDED_BY(mu_);  // the current or last job
  uint64_t next_session_id_ GUARDED_BY(mu_) = 1;
  std::optional<uint32_t> coordinator_ GUARDED_BY(mu_);  // learned or given; PING goes there
  // The source address of the coordinator served (see above); none until one is known.
  std::optional<uint32_t> owner_ GUARDED_BY(mu_);
  // Since the last forget: the highest GETFILES or RENDER serial.
  std::optional<uint32_t> highest_serial_ GUARDED_BY(mu_);
};

}  // namespace dryx::slave
