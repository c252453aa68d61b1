/*
 * Records what the core reports about requests and hands it to the web side's threads, which poll,
 * drain queues or wait for events. A request's record gathers facts from the core and from the
 * submit handler, in whichever order they come; accepted ids, ended ids and directories queue up
 * until a Take call empties them. Picture rows are served by comparing a fresh copy with the
 * previous one and stamping changed rows with a revision, under a lock for that request alone.
 * Everything else is guarded by `mu_`.
 */
#include "ui/http/web_state.h"

#include <chrono>
#include <cstring>
#include <utility>

namespace dryx {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void WebState::OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                             std::shared_ptr<const Picture> picture) {
  MutexLock lock(mu_);
  // The record may already exist, made by NoteSubmitted, so fields are set one at a time and the
  // files and threshold noted there survive.
  WebRequest& r = requests_[request_id];
  r.id = request_id;
  r.width = width;
  r.height = height;
  r.picture = std::move(picture);
  r.accepted_ns = SteadyNowNs();
  row_logs_[request_id] = std::make_shared<RowLog>();
  accepted_.push_back(request_id);
  changed_.NotifyAll();
}

void WebState::OnCaption(uint32_t request_id, const std::string& caption) {
  MutexLock lock(mu_);
  auto it = requests_.find(request_id);
  if (it != requests_.end()) it->second.caption = caption;
}

void WebState::OnRequestFinished(uint32_t request_id) {
  MutexLock lock(mu_);
  auto it = requests_.find(request_id);
  // A repeated report stops here, so the id and the directory are not queued a second time.
  if (it == requests_.end() || it->second.ended) return;
  it->second.ended = true;
  it->second.ended_ns = SteadyNowNs();
  if (!it->second.temp_dir.empty()) to_remove_.push_back(it->second.temp_dir);
  ended_.push_back(request_id);
  DropOldPictures();
  changed_.NotifyAll();
}

void WebState::DropOldPictures() {
  size_t ended_with_picture = 0;
  // The map is ordered by id, so walking backwards meets the highest ids first. With 17 ended
  // requests still holding pictures, the lowest id loses its picture and row log; the record
  // itself stays.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    WebRequest& r = it->second;
    if (!r.ended || r.picture == nullptr) continue;
    if (++ended_with_picture > kEndedPicturesKept) {
      r.picture.reset();
      row_logs_.erase(r.id);
    }
  }
}

void WebState::NoteSubmitted(uint32_t id, const std::vector<std::string>& files,
                             const std::string& threshold, const std::string& temp_dir) {
  MutexLock lock(mu_);
  WebRequest& r = requests_[id];
  r.id = id;
  r.files = files;
  r.threshold = threshold;
  r.from_api = true;
  // A request may end before its submit is answered (a zero-sized one): its directory goes now.
  if (r.ended) {
    to_remove_.push_back(temp_dir);
  } else {
    r.temp_dir = temp_dir;
  }
}

std::optional<WebRequest> WebState::Request(uint32_t id) const {
  MutexLock lock(mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  return it->second;
}

std::vector<WebRequest> WebState::Requests() const {
  MutexLock lock(mu_);
  std::vector<WebRequest> all;
  for (const auto& [id, r] : requests_) all.push_back(r);
  return all;
}

std::vector<uint32_t> WebState::TakeAccepted() {
  MutexLock lock(mu_);
  return std::exchange(accepted_, {});
}

std::vector<uint32_t> WebState::TakeEnded() {
  MutexLock lock(mu_);
  return std::exchange(ended_, {});
}

std::vector<std::string> WebState::TakeDirectoriesToRemove() {
  MutexLock lock(mu_);
  return std::exchange(to_remove_, {});
}

std::vector<std::string> WebState::AllDirectories() {
  MutexLock lock(mu_);
  // This also takes the directories of requests still running. Emptying `temp_dir` keeps a later
  // OnRequestFinished from queueing the same directory.
  std::vector<std::string> dirs = std::exchange(to_remove_, {});
  for (auto& [id, r] : requests_) {
    if (!r.temp_dir.empty()) dirs.push_back(std::exchange(r.temp_dir, ""));
  }
  return dirs;
}

void WebState::Refresh(RowLog& log, const Picture& picture, int64_t now_ns) {
  if (log.compared_ns >= 0 && now_ns - log.compared_ns < kRowsIntervalNs) return;
  // Read before the copy: if the revision rises while the rows are being copied, it differs from
  // the one stored below, and the next comparison copies again.
  const uint64_t picture_revision = picture.revision();
  log.compared_ns = now_ns;
  if (picture_revision == log.picture_revision) return;
  // Copied into the log's second buffer, which is then swapped in: no allocation (and no fresh
  // pages to fault in) per comparison once both buffers exist.
  std::vector<uint8_t>& now = log.scratch;
  now.resize(picture.stride() * picture.height());
  picture.CopyRowsTo(now);
  const size_t stride = picture.stride();
  const uint32_t height = picture.height();
  // The first comparison is against zeros, so a row whose bytes are all zero keeps revision 0 and
  // is not sent, even for `since` 0.
  if (log.last.size() != now.size()) {
    log.last.assign(now.size(), 0);
    log.row_revision.assign(height, 0);
  }
  ++log.revision;
  for (uint32_t y = 0; y < height; ++y) {
    const size_t at = static_cast<size_t>(y) * stride;
    if (std::memcmp(now.data() + at, log.last.data() + at, stride) != 0) {
      log.row_revision[y] = log.revision;
    }
  }
  log.last.swap(now);
  log.picture_revision = picture_revision;
}

std::optional<RowsSince> WebState::Rows(uint32_t id, uint64_t since, int64_t now_ns) {
  // Both pointers are copied under `mu_`, which is released before the log's lock is taken. The
  // copies keep the log and picture alive if DropOldPictures lets go of them meanwhile.
  std::shared_ptr<RowLog> log;
  std::shared_ptr<const Picture> picture;
  {
    MutexLock lock(mu_);
    auto r = requests_.find(id);
    auto l = row_logs_.find(id);
    if (r == requests_.end() || l == row_logs_.end() || r->second.picture == nullptr) {
      return std::nullopt;
    }
    log = l->second;
    picture = r->second.picture;
  }
  MutexLock lock(log->mu);
  Refresh(*log, *picture, now_ns);
  RowsSince out;
  out.revision = log->revision;
  const uint32_t width = picture->width();
  const size_t stride = picture->stride();
  for (uint32_t y = 0; y < log->row_revision.size(); ++y) {
    // With rows stamped 3 and 5, a caller at revision 3 gets only the second and asks next time
    // with 5.
    if (log->row_revision[y] > since) out.rows.push_back(y);
  }
  out.rgb.resize(out.rows.size() * 3 * size_t{width});
  uint8_t* to = out.rgb.data();
  for (uint32_t y : out.rows) {
    const uint8_t* src = log->last.data() + static_cast<size_t>(y) * stride;
    for (uint32_t x = 0; x < width; ++x, to += 3, src += 3) {
      // The first and third bytes of each pixel trade places to give RGB. Reading only `width`
      // pixels leaves out any padding at the end of the stride.
      to[0] = src[2];
      to[1] = src[1];
      to[2] = src[0];
    }
  }
  return out;
}

void WebState::Publish(std::string type, std::string data) {
  MutexLock lock(mu_);
  events_.push_back(WebEvent{++last_event_, std::move(type), std::move(data)});
  while (events_.size() > kEventsKept) events_.pop_front();
  changed_.NotifyAll();
}

std::vector<WebEvent> WebState::EventsAfter(uint64_t& after, int wait_ms) {
  const auto deadline = CondVar::Clock::now() + std::chrono::milliseconds(wait_ms);
  MutexLock lock(mu_);
  // `changed_` is also notified when requests are accepted or end, so the event number is checked
  // again after each wakeup.
  while (!closed_ && last_event_ <= after) {
    if (!changed_.WaitUntil(mu_, deadline)) break;
  }
  std::vector<WebEvent> out;
  // A reader that fell behind gets what is still kept: with the last event 2000 and `after` 10,
  // that is 977 to 2000.
  for (const WebEvent& e : events_) {
    if (e.number > after) out.push_back(e);
  }
  if (!out.empty()) after = out.back().number;
  return out;
}

uint64_t WebState::LastEvent() const {
  MutexLock lock(mu_);
  return last_event_;
}

void WebState::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  changed_.NotifyAll();
}

bool WebState::closed() const {
  MutexLock lock(mu_);
  return closed_;
}

}  // namespace dryx
