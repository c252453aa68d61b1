// One job on the slave, from its GETFILES to its completion reply: the job session.
//
// The server answers GETFILES (HAVEFILES or SENDFILES) and starts a session, whose thread then
//   1. accepts the job's TCP connection on port 15152 (the coordinator connects after the
//      answer; a connection that came earlier waits in the listen queue); a connection from
//      another address than the coordinator's is closed at once and the wait goes on,
//   2. after SENDFILES, reads the listed files back to back off the stream, split by the listed
//      sizes, into the cache; a coordinator sends RENDER only after the whole upload, so when
//      RENDER is in and the stream has brought nothing for kMissingBytesGraceMs while bytes are
//      still missing, the upload is given up and the request fails,
//   3. waits for RENDER (which the server hands over with DeliverRender, also while the upload is
//      still being read),
//   4. renders the strip and streams each row as soon as it is done, in order,
//   5. sends the completion reply by UDP: type 11 with the last row sent (1-based), or
//      REQUESTFAILED (16) when the scene or the command cannot be used, with its reason as text
//      after the argument (wire/failure_reason.h); in that case the stream is closed first, so
//      the coordinator stops waiting for rows.
// STOPTHREAD (RequestStop) ends the rows after the row in progress; the completion reply
// follows. A stream that the coordinator closes ends the rows as well; the reply then waits for
// its STOPTHREAD, because the coordinator only closes early after sending one.
//
// Ownership and threads: the server owns its sessions and calls every public member from its
// dispatching thread; the session's own thread runs Run(). Abort() cancels and joins it: the
// cancel hooks shut the stream, wake every wait and stop the row workers, so it returns within
// one row's rendering.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event.h"
#include "platform/mutex.h"
#include "platform/socket.h"
#include "platform/thread.h"
#include "slave/server/commands.h"
#include "slave/server/file_cache.h"
#include "slave/server/server_options.h"
#include "slave/server/slave_output.h"
#include "slave/tracer/render.h"
#include "wire/protocol.h"

namespace dryx::slave {

// What a session borrows from its server; all of it outlives the session.
struct SessionEnv {
  const ServerOptions* options = nullptr;
  const ServerHooks* hooks = nullptr;
  SlaveOutput* output = nullptr;
  DatagramSocket* udp = nullptr;  // bound to the slave's address: every reply goes out from it
  StreamListener* listener = nullptr;
  FileCache* cache = nullptr;
  std::atomic<bool>* hung = nullptr;  // set by --hang-after-rows: the slave stops answering
};

struct SessionSetup {
  uint64_t id = 0;
  uint32_t getfiles_serial = 0;
  GetFilesCommand request;
  bool upload = false;   // SENDFILES was answered: the files come on the stream
  std::string refused;   // why the request cannot be rendered (a refused file name); empty: none
  Endpoint coordinator;  // where the replies go (its address, port 14896)
  uint32_t commanded_from = 0;    // the coordinator's source address: the stream must come from it
  uint64_t cache_generation = 0;  // FileCache::generation() when GETFILES was answered
};

// How long a RENDER that came before the last upload byte waits for the stream to bring more.
inline constexpr int kMissingBytesGraceMs = 2000;

// What became of a job command handed to the session.
enum class Delivery {
  kTaken,     // the first of its kind: acted upon
  kRepeated,  // the very bytes it already took: a resend, to be answered again
  kRefused,   // another command of that kind came before: ignored
};
struct StopDelivery {
  Delivery delivery = Delivery::kTaken;
  std::optional<Datagram> completion;  // the completion reply, when it was sent already
};

class Session {
 public:
  Session(SessionEnv env, SessionSetup setup);
  ~Session();  // Abort()
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts the session's thread. False when no thread can be started.
  [[nodiscard]] bool Start();
  [[nodiscard]] uint64_t id() const { return setup_.id; }
  [[nodiscard]] uint32_t request_id() const { return setup_.request.request_id; }

  // Hands over the job's RENDER. The session keeps the first one; the same bytes again are a
  // resend (kRepeated), whatever the server's resend log still knows.
  [[nodiscard]] Delivery DeliverRender(const Datagram& render);
  // True when `render` is the RENDER this session took, also once it has finished.
  [[nodiscard]] bool TookRender(const Datagram& render) const;
  // STOPTHREAD: no row after the one in progress. The completion reply comes back when it was
  // sent already: a first STOPTHREAD then came too late to stop anything and needs no second
  // reply, while a repeated one (kRepeated) is a resend whose reply was lost.
  [[nodiscard]] StopDelivery RequestStop(const Datagram& stop);
  // The completion reply (type 11 or 16), once it was sent.
  [[nodiscard]] std::optional<Datagram> Completion() const;
  // True once the session's thread has ended.
  [[nodiscard]] bool Finished() const;
  // Cancels the session and waits for its thread. It sends nothing afterwards.
  void Abort();

 private:
  enum class RowsEnd { kComplete, kStopped, kClosedByFault, kLost, kEnded };
  struct Streamed {
    RowsEnd end = RowsEnd::kComplete;
    uint32_t last_row = 0;  // 1-based; first row - 1 when none was sent
  };

  uint32_t Run(CancelToken& token);
  std::unique_ptr<StreamSocket> AcceptConnection(CancelToken& token);
  void ReceiveFiles(StreamSocket& stream);
  bool ReceiveFile(StreamSocket& stream, const ListedFile& file);
  // True when RENDER is in and the stream has been silent for kMissingBytesGraceMs since the
  // last byte or the RENDER, whichever came later.
  [[nodiscard]] bool UploadOverdue();
  [[nodiscard]] bool AwaitRender(CancelToken& token, Datagram& render);
  void Render(CancelToken& token, StreamSocket& stream, const Datagram& render);
  Streamed StreamRows(CancelToken& token, StreamSocket& stream, const RenderCommand& command,
                      const Scene& scene);
  std::optional<RowsEnd> AfterRows(uint32_t rows_sent, StreamSocket& stream);
  void RenderOne(const Scene& scene, const RenderCommand& command, uint32_t index,
                 std::vector<uint8_t>& out);
  void Finish(StreamSocket& stream, const Streamed& streamed, uint32_t serial);
  void FailRequest(StreamSocket& stream, const std::string& why, uint32_t last_row,
                   uint32_t serial);
  // `reason` (REQUESTFAILED's why) goes in the reply's bytes after the argument.
  void SendCompletion(uint32_t type, uint32_t last_row, uint32_t serial,
                      std::string_view reason = {});
  void Send(const Datagram& d);
  void Print(const std::string& line);

  const SessionEnv env_;
  const SessionSetup setup_;
  std::string failure_;             // session thread only: why the request fails (upload problems)
  int64_t upload_progress_ms_ = 0;  // session thread only: when the last upload byte came
  int64_t render_noticed_ms_ = 0;   // session thread only: when the upload saw RENDER (0: not)

  // Set by the cancel hook (and by the stop) so that every wait and feigned delay ends early.
  Event aborted_{ResetMode::kManual};
  Event interrupt_{ResetMode::kManual};
  Event render_arrived_{ResetMode::kManual};
  Event stop_arrived_{ResetMode::kManual};
  std::atomic<bool> stop_requested_{false};

  mutable Mutex mu_;
  std::optional<Datagram> render_ GUARDED_BY(mu_);
  std::optional<Datagram> stop_ GUARDED_BY(mu_);  // the first STOPTHREAD
  std::optional<Datagram> completion_ GUARDED_BY(mu_);
  StreamSocket* open_stream_ GUARDED_BY(mu_) = nullptr;  // for the cancel hook to shut

  std::unique_ptr<Thread> thread_;  // dispatching thread only
};

}  // namespace dryx::slave
