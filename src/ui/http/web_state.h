// WebState: what the web side knows of the run beside what it asks the core for. It is the web
// side's CoordinatorObserver: the core's reports (a request accepted with its picture, rows in,
// a caption, a request ended) are recorded here under `mu_`, innermost, and nothing here calls
// back into the core. The server's handlers and its publisher thread read it, the submit
// handler adds what only it knows (the files, the threshold, the private directory).
//
// The event stream's events are kept here too, numbered, the last kEventsKept of them; the
// publisher thread appends them and every stream waits on `changed_` for the next number.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/observer.h"
#include "core/picture.h"
#include "platform/mutex.h"

namespace dryx {

struct WebRequest {
  uint32_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::shared_ptr<const Picture> picture;  // null until accepted (or forgotten)
  // Known for requests submitted through the API; the console's keep them to itself.
  std::vector<std::string> files;
  std::string threshold;  // "" : no anti-aliasing
  bool from_api = false;
  std::string temp_dir;  // the submit's private directory, removed when the request ends
  std::string caption;   // the last caption a preview window would show
  bool ended = false;
  int64_t accepted_ns = -1;  // steady clock, when the core reported it (and ended it)
  int64_t ended_ns = -1;
};

// The steady clock in nanoseconds, for WebRequest's times.
[[nodiscard]] int64_t SteadyNowNs();

struct WebEvent {
  uint64_t number = 0;
  std::string type;  // the SSE event name
  std::string data;  // one line of JSON
};

// Changed rows since a revision: the rows' numbers, each with its width x 3 bytes of RGB.
struct RowsSince {
  uint64_t revision = 0;  // to ask with next time
  std::vector<uint32_t> rows;
  std::vector<uint8_t> rgb;  // rows.size() x width x 3
};

class WebState final : public CoordinatorObserver {
 public:
  WebState() = default;
  WebState(const WebState&) = delete;
  WebState& operator=(const WebState&) = delete;

  // CoordinatorObserver.
  void OnListChange(const ListChange&) override {}
  void OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                     std::shared_ptr<const Picture> picture) override EXCLUDES(mu_);
  void OnPictureChanged(uint32_t) override {}  // the readers look at the picture's revision
  void OnCaption(uint32_t request_id, const std::string& caption) override EXCLUDES(mu_);
  void OnRequestFinished(uint32_t request_id) override EXCLUDES(mu_);

  // The submit handler: what it knows of request `id`.
  void NoteSubmitted(uint32_t id, const std::vector<std::string>& files,
                     const std::string& threshold, const std::string& temp_dir) EXCLUDES(mu_);
  [[nodiscard]] std::optional<WebRequest> Request(uint32_t id) const EXCLUDES(mu_);
  [[nodiscard]] std::vector<WebRequest> Requests() const EXCLUDES(mu_);
  // The publisher: requests accepted and ended since the last call, in order.
  [[nodiscard]] std::vector<uint32_t> TakeAccepted() EXCLUDES(mu_);
  [[nodiscard]] std::vector<uint32_t> TakeEnded() EXCLUDES(mu_);
  // The private directories of requests that have ended, once each (the publisher removes them).
  [[nodiscard]] std::vector<std::string> TakeDirectoriesToRemove() EXCLUDES(mu_);
  [[nodiscard]] std::vector<std::string> AllDirectories() EXCLUDES(mu_);

  // The rows of request `id` that changed after `since` (0: every row received so far). The
  // comparison runs at most every `min_interval_ns` per request; in between the last one is
  // served again. Empty optional for an unknown request.
  [[nodiscard]] std::optional<RowsSince> Rows(uint32_t id, uint64_t since, int64_t now_ns)
      EXCLUDES(mu_);

  // Events.
  void Publish(std::string type, std::string data) EXCLUDES(mu_);
  // Events numbered above `after`, waiting up to `wait_ms` for one; `after` is updated.
  [[nodiscard]] std::vector<WebEvent> EventsAfter(uint64_t& after, int wait_ms) EXCLUDES(mu_);
  [[nodiscard]] uint64_t LastEvent() const EXCLUDES(mu_);
  // Ends every wait of EventsAfter (the server stops).
  void Close() EXCLUDES(mu_);
  [[nodiscard]] bool closed() const EXCLUDES(mu_);

  static constexpr size_t kEventsKept = 1024;
  static constexpr size_t kEndedPicturesKept = 16;  // older ended requests drop their picture
  static constexpr int64_t kRowsIntervalNs = 100'000'000;

 private:
  // One request's rows as the web side last compared them, guarded by its own lock (the copy
  // and comparison of a large picture happen outside `mu_`).
  struct RowLog {
    Mutex mu;
    uint64_t picture_revision GUARDED_BY(mu) = ~uint64_t{0};
    uint64_t revision GUARDED_BY(mu) = 0;
    int64_t compared_ns GUARDED_BY(mu) = -1;
    std::vector<uint8_t> last GUARDED_BY(mu);           // the picture's bytes at `revision`
    std::vector<uint8_t> scratch GUARDED_BY(mu);        // the next copy, swapped with `last`
    std::vector<uint64_t> row_revision GUARDED_BY(mu);  // per row: when it last changed
  };
  void Refresh(RowLog& log, const Picture& picture, int64_t now_ns) REQUIRES(log.mu);
  void DropOldPictures() REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar changed_;
  std::map<uint32_t, WebRequest> requests_ GUARDED_BY(mu_);
  std::map<uint32_t, std::shared_ptr<RowLog>> row_logs_ GUARDED_BY(mu_);
  std::vector<uint32_t> accepted_ GUARDED_BY(mu_);
  std::vector<uint32_t> ended_ GUARDED_BY(mu_);
  std::vector<std::string> to_remove_ GUARDED_BY(mu_);
  std::deque<WebEvent> events_ GUARDED_BY(mu_);
  uint64_t last_event_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace dryx
