// The pictures a state directory keeps: each a file in its pictures/ folder of the picture's
// size (its blocks reserved when it is made, so a full disk is met then), into which the
// journal's writer puts every published row's bytes about once a second, syncs, and only then
// records those rows as on disk; written as PNG when their request ends, read back when it
// resumes.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "state/sqlite_journal.h"
#include "wire/png_writer.h"

namespace dryx {

namespace {

// A file of `size` bytes at `path`, its blocks reserved; -1 with `why` set when it cannot be.
int MakePictureFile(const std::string& path, size_t size, bool keep_contents, std::string& why) {
  // O_TRUNC empties a new picture's file but is left out for a resumed one, whose bytes are about
  // to be read back. posix_fallocate keeps bytes already there, so the same call serves both
  // cases.
  const int fd =
      open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (keep_contents ? 0 : O_TRUNC), 0644);
  if (fd < 0) {
    why = std::string("cannot open ") + path + ": " + std::strerror(errno);
    return -1;
  }
  // posix_fallocate returns the error number itself and does not set errno, which is why the
  // message below is built from r.
  const int r = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (r != 0) {
    why = std::string("no room for ") + path + ": " + std::strerror(r);
    close(fd);
    return -1;
  }
  return fd;
}

// Writes all n bytes at offset `at`, going on after a short write from where it stopped. An
// interrupted call is retried; a return of 0 counts as failure, since retrying it could loop for
// ever.
bool WriteAt(int fd, const uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = pwrite(fd, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    data += w;
    n -= static_cast<size_t>(w);
    at += w;
  }
  return true;
}

// The mirror of WriteAt: true only when all n bytes were read. A return of 0 is the end of the
// file, so a range reaching past it fails even if its first part was read.
bool ReadAt(int fd, uint8_t* data, size_t n, off_t at) {
  while (n > 0) {
    const ssize_t r = pread(fd, data, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    data += r;
    n -= static_cast<size_t>(r);
    at += r;
  }
  return true;
}

}  // namespace

// KeptPicture copies share one PictureFile, so the descriptor closes when the last copy goes. The
// copies SyncPictures takes therefore keep it open for their whole round.
SqliteJournal::PictureFile::~PictureFile() { close(fd); }

// Returns a picture held in memory in every case where memory could be had; the file behind it is
// an extra. With no pictures folder, a broken journal or a failed file, rendering still gets its
// picture and nothing of it is kept.
std::shared_ptr<Picture> SqliteJournal::NewPicture(uint32_t width, uint32_t height) {
  std::shared_ptr<Picture> picture = Picture::Allocate(width, height);
  if (!picture || settings_.pictures.empty() || broken_.load(std::memory_order_acquire)) {
    return picture;
  }
  std::string file;
  {
    // The lock covers the counter, which tells apart two pictures made in the same microsecond;
    // the time tells apart those of different runs.
    MutexLock lock(pictures_mu_);
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    file = settings_.pictures + "/incoming-" +
           std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) +
           "-" + std::to_string(++next_picture_) + ".bgr";
  }
  std::string why;
  const int fd = MakePictureFile(file, picture->stride() * height, false, why);
  if (fd < 0) {
    (void)unlink(file.c_str());
    Break(why.c_str());
    return picture;
  }
  MutexLock lock(pictures_mu_);
  // Only a weak reference and request id 0 are stored, as no request owns the picture yet.
  // RequestAccepted turns it into a held one; if the request is refused, the weak reference
  // expires and SyncPictures drops the entry.
  pictures_.push_back({picture, nullptr, 0, file, std::make_shared<PictureFile>(fd)});
  return picture;
}

// Rebuilds the picture of a request left unended by an earlier run: rows listed in on_disk are
// copied from the file into memory. Null is returned only when memory cannot be had. On return
// request.on_disk may have been cleared, which tells the caller that no rows were recovered.
std::shared_ptr<Picture> SqliteJournal::ReopenPicture(KeptRequest& request) {
  std::shared_ptr<Picture> picture = Picture::Allocate(request.width, request.height);
  if (!picture) return nullptr;
  const size_t size = picture->stride() * request.height;
  struct stat st {};
  // The file must have exactly stride x height bytes, or the row offsets computed below would not
  // match its layout.
  const bool intact = !request.picture_file.empty() &&
                      stat(request.picture_file.c_str(), &st) == 0 &&
                      static_cast<size_t>(st.st_size) == size;
  std::string file = request.picture_file;
  if (!intact) {
    request.on_disk.clear();  // nothing of it can be trusted: rendered again
    file = settings_.pictures + "/resumed-" + std::to_string(request.request_id) + ".bgr";
  }
  std::string why;
  const int fd = MakePictureFile(file, size, intact, why);
  if (fd < 0) {
    request.on_disk.clear();
    Break(why.c_str());
    return picture;
  }
  auto disk = std::make_shared<PictureFile>(fd);
  std::vector<uint8_t> row;
  for (const Picture::Published& p : request.on_disk) {
    row.resize(3 * size_t{p.columns});
    // The height test stops a recorded strip that runs past the last row. A failed read ends this
    // strip only; rows already copied stay and the next strip is still tried.
    for (uint32_t y = p.y0; y < p.y0 + p.rows && y < request.height; ++y) {
      if (!ReadAt(fd, row.data(), row.size(),
                  static_cast<off_t>(y * picture->stride() + 3 * size_t{p.x0}))) {
        break;
      }
      picture->WriteRow(y, p.x0, row);
    }
  }
  // What was read back is in the file already.
  for (const Picture::Published& s : picture->PublishedStrips()) {
    disk->written[{s.x0, s.columns, s.y0}] = s.rows;
  }
  // The row in requests must name the new file: the next start looks for the picture under that
  // name, and RemoveStrayPictures deletes files that no row names.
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
  // Unlike a new picture, this one has its request already, so it is held from the start and takes
  // part in the next sync.
  pictures_.push_back({picture, picture, request.request_id, file, std::move(disk)});
  return picture;
}

// Writes just the rows published since the last round. With y0 = 100, 16 rows done and 40 now
// published, rows 116 to 139 are written and the mark becomes 40. The marks live in the shared
// PictureFile, so they outlast the KeptPicture copy passed in. `row` is a buffer reused between
// calls.
bool SqliteJournal::WriteNewRows(const KeptPicture& p, std::vector<uint8_t>& row) {
  for (const Picture::Published& s : p.held->PublishedStrips()) {
    // A strip seen for the first time gets a mark of 0 here, so it is written from its first row.
    // When a write fails the mark stays as it was.
    uint32_t& done = p.disk->written[{s.x0, s.columns, s.y0}];
    row.resize(3 * size_t{s.columns});
    for (uint32_t y = s.y0 + done; y < s.y0 + s.rows; ++y) {
      p.held->CopyPublishedRow(y, s.x0, row);
      if (!WriteAt(p.disk->fd, row.data(), row.size(),
                   static_cast<off_t>(y * p.held->stride() + 3 * size_t{s.x0}))) {
        return false;
      }
    }
    done = std::max(done, s.rows);
  }
  return true;
}

// Runs on the writer thread before it takes its batch, so the piece rows queued here go into that
// same transaction. The order is write, fdatasync, then Queue: a recorded row count must not get
// ahead of the bytes on the disk, because ReopenPicture relies on it.
void SqliteJournal::SyncPictures() {
  std::vector<KeptPicture> live;
  {
    MutexLock lock(pictures_mu_);
    std::erase_if(pictures_, [&](const KeptPicture& p) {
      if (p.request_id != 0 || !p.weak.expired()) return false;
      remove_after_commit_.push_back(p.file);  // a refused request's
      return true;
    });
    // The entries are copied so that the slow writes and syncs below run without pictures_mu_,
    // which NewPicture and RequestAccepted need.
    for (const KeptPicture& p : pictures_) {
      if (p.held && p.disk) live.push_back(p);
    }
  }
  std::vector<uint8_t> row;
  for (const KeptPicture& p : live) {
    // Published first, written and synced second: a row counted here was complete before.
    const std::vector<Picture::Published> rows = p.held->PublishedStrips();
    if (rows.empty()) continue;
    if (!WriteNewRows(p, row) || fdatasync(p.disk->fd) != 0) {
      Break("a picture could not be written to the disk");
      return;
    }
    // The marks are captured by value: they state what this fdatasync covered. The upsert takes
    // the larger count, so a strip's recorded rows never shrink.
    Queue([id = p.request_id, written = p.disk->written](sqlite3* db) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db,
                             "INSERT INTO pieces VALUES(?, ?, ?, ?, ?) ON CONFLICT DO UPDATE"
                             " SET rows = max(rows, excluded.rows)",
                             -1, &st, nullptr) != SQLITE_OK) {
        return false;
      }
      bool ok = true;
      for (const auto& [key, n] : written) {
        if (n == 0) continue;
        // SQLite refuses new bindings on a statement that has been stepped until it is reset.
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, id);
        sqlite3_bind_int64(st, 2, std::get<0>(key));
        sqlite3_bind_int64(st, 3, std::get<1>(key));
        sqlite3_bind_int64(st, 4, std::get<2>(key));
        sqlite3_bind_int64(st, 5, n);
        ok = ok && sqlite3_step(st) == SQLITE_DONE;
      }
      sqlite3_finalize(st);
      return ok;
    });
  }
}

// Called from the write RequestEnded queues, so on the writer thread and inside its transaction.
// Returns the PNG's path, or "" when the request had no kept picture or the PNG could not be made.
std::string SqliteJournal::FinishPicture(uint32_t request_id) {
  std::shared_ptr<Picture> picture;
  std::string file;
  {
    MutexLock lock(pictures_mu_);
    for (auto it = pictures_.begin(); it != pictures_.end(); ++it) {
      if (it->request_id == request_id) {
        picture = it->held;
        file = it->file;
        // Once the entry is erased SyncPictures no longer sees the picture; the local shared_ptr
        // keeps it alive for the encoding, which runs without the lock.
        pictures_.erase(it);
        break;
      }
    }
  }
  if (!picture) return "";
  // The raw file may go only after the commit that clears its name from the requests row; until
  // then that row still points at it.
  remove_after_commit_.push_back(file);
  const std::string png = settings_.pictures + "/" + std::to_string(request_id) + ".png";
  // The PNG gets its final name by rename once it is complete. A .part left by a crash is named by
  // no row, so RemoveStrayPictures deletes it at the next start.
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
