// The pictures a state directory keeps: made as mapped files, synced about once a second by the
// journal's writer (which then records their published rows as on disk), written as PNG when
// their request ends, reopened when it resumes.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "platform/mapped_file.h"
#include "state/sqlite_journal.h"
#include "wire/png_writer.h"

namespace dryx {

std::shared_ptr<Picture> SqliteJournal::NewPicture(uint32_t width, uint32_t height) {
  if (settings_.pictures.empty() || broken_.load(std::memory_order_acquire)) {
    return Picture::Allocate(width, height);
  }
  std::string file;
  {
    MutexLock lock(pictures_mu_);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    file = settings_.pictures + "/incoming-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           "-" + std::to_string(++next_picture_) + ".bgr";
  }
  std::string why;
  std::shared_ptr<Picture> picture = Picture::InFile(
      width, height, MappedFile::Open(file, PixelBufferSize(width, height), false, why));
  if (!picture) {
    (void)unlink(file.c_str());
    Break(why.empty() ? "a picture cannot be kept" : why.c_str());
    return Picture::Allocate(width, height);
  }
  MutexLock lock(pictures_mu_);
  pictures_.push_back({picture, nullptr, 0, file});
  return picture;
}

std::shared_ptr<Picture> SqliteJournal::ReopenPicture(KeptRequest& request) {
  const size_t size = PixelBufferSize(request.width, request.height);
  struct stat st {};
  const bool intact = !request.picture_file.empty() &&
                      stat(request.picture_file.c_str(), &st) == 0 &&
                      static_cast<size_t>(st.st_size) == size;
  if (!intact) request.on_disk.clear();  // nothing of it can be trusted: rendered again
  std::string file = request.picture_file;
  if (file.empty())
    file = settings_.pictures + "/resumed-" + std::to_string(request.request_id) + ".bgr";
  std::string why;
  std::shared_ptr<Picture> picture =
      Picture::InFile(request.width, request.height, MappedFile::Open(file, size, intact, why));
  if (!picture) {
    request.on_disk.clear();
    Break(why.empty() ? "a picture cannot be kept" : why.c_str());
    return Picture::Allocate(request.width, request.height);
  }
  for (const Picture::Published& p : request.on_disk) {
    picture->PublishAsItIs(p.x0, p.columns, p.y0, p.rows);
  }
  if (file != request.picture_file) {
    Queue([id = request.request_id, file](sqlite3* db) {
      sqlite3_stmt* st = nullptr;
      bool ok = sqlite3_prepare_v2(db, "UPDATE requests SET picture = ? WHERE id = ?", -1, &st,
                                   nullptr) == SQLITE_OK &&
                sqlite3_bind_text(st, 1, file.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
                sqlite3_bind_int64(st, 2, id) == SQLITE_OK && sqlite3_step(st) == SQLITE_DONE;
      sqlite3_finalize(st);
      return ok;
    });
  }
  MutexLock lock(pictures_mu_);
  pictures_.push_back({picture, picture, request.request_id, file});
  return picture;
}

void SqliteJournal::SyncPictures() {
  std::vector<KeptPicture> live;
  {
    MutexLock lock(pictures_mu_);
    std::erase_if(pictures_, [&](const KeptPicture& p) {
      if (p.request_id != 0 || !p.weak.expired()) return false;
      remove_after_commit_.push_back(p.file);  // a refused request's
      return true;
    });
    for (const KeptPicture& p : pictures_) {
      if (p.held) live.push_back(p);
    }
  }
  for (const KeptPicture& p : live) {
    // Published first, synced second: a row counted here was complete before the sync began.
    std::vector<Picture::Published> rows = p.held->PublishedStrips();
    if (rows.empty()) continue;
    if (p.held->file() == nullptr || !p.held->file()->Sync()) {
      Break("a picture could not be written to the disk");
      return;
    }
    Queue([id = p.request_id, rows = std::move(rows)](sqlite3* db) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db,
                             "INSERT INTO pieces VALUES(?, ?, ?, ?, ?) ON CONFLICT DO UPDATE"
                             " SET rows = max(rows, excluded.rows)",
                             -1, &st, nullptr) != SQLITE_OK) {
        return false;
      }
      bool ok = true;
      for (const Picture::Published& r : rows) {
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_int64(st, 2, r.x0);
        sqlite3_bind_int64(st, 3, r.columns);
        sqlite3_bind_int64(st, 4, r.y0);
        sqlite3_bind_int64(st, 5, r.rows);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
      }
      sqlite3_finalize(st);
      return ok;
    });
  }
}

std::string SqliteJournal::FinishPicture(uint32_t request_id) {
  std::shared_ptr<Picture> picture;
  std::string file;
  {
    MutexLock lock(pictures_mu_);
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
      if (it->request_id == request_id) {
        picture = it->held;
        file = it->file;
        pictures_.erase(it);
        break;
      }
    }
  }
  if (!picture) return "";
  remove_after_commit_.push_back(file);
  const std::string png = settings_.pictures + "/" + std::to_string(request_id) + ".png";
  const std::string part = png + ".part";
  std::string why;
  const std::vector<uint8_t> rows = picture->Snapshot();
  if (!WritePngBgr(part, picture->width(), picture->height(), picture->stride(), rows, why) ||
      rename(part.c_str(), png.c_str()) != 0) {
    (void)unlink(part.c_str());
    Break(why.empty() ? "a finished picture could not be written" : why.c_str());
    return "";
  }
  return png;
}

}  // namespace dryx
