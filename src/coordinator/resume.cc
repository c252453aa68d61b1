#include "coordinator/resume.h"

#include <algorithm>
#include <cstring>

#include "core/request_changes.h"
#include "core/state_changes.h"
#include "state/sqlite_journal.h"

namespace dryx {

namespace {

constexpr size_t kMaxResumedJobs = 16;

}  // namespace

std::vector<Picture::Published> MissingRows(uint32_t width, uint32_t height,
                                            std::vector<Picture::Published> on_disk,
                                            size_t max_jobs) {
  std::vector<uint32_t> first(width, 0);  // each column's first row not on disk
  std::sort(on_disk.begin(), on_disk.end(),
            [](const Picture::Published& a, const Picture::Published& b) { return a.y0 < b.y0; });
  for (const Picture::Published& p : on_disk) {
    for (uint32_t x = p.x0; x < p.x0 + p.columns && x < width; ++x) {
      if (p.y0 <= first[x]) first[x] = std::max(first[x], std::min(height, p.y0 + p.rows));
    }
  }
  std::vector<Picture::Published> jobs;
  for (uint32_t x = 0; x < width; ++x) {
    if (first[x] >= height) continue;
    if (!jobs.empty() && jobs.back().x0 + jobs.back().columns == x && jobs.back().y0 == first[x]) {
      ++jobs.back().columns;
    } else {
      jobs.push_back({x, 1, first[x], height - first[x]});
    }
  }
  // Too many: the narrowest joins its right neighbour (or its left, at the end) from the lower
  // first row of the two, so a few rows on disk are rendered again.
  while (jobs.size() > std::max<size_t>(max_jobs, 1)) {
    size_t narrow = 0;
    for (size_t i = 1; i < jobs.size(); ++i) {
      if (jobs[i].columns < jobs[narrow].columns) narrow = i;
    }
    const size_t a = narrow + 1 < jobs.size() ? narrow : narrow - 1;
    Picture::Published& left = jobs[a];
    const Picture::Published& right = jobs[a + 1];
    if (left.x0 + left.columns != right.x0) {
      // Not neighbours (columns on disk between them): they stay apart; the narrowest is
      // widened over the gap instead.
      left.columns = right.x0 - left.x0;
    }
    left.columns += right.columns;
    left.y0 = std::min(left.y0, right.y0);
    left.rows = height - left.y0;
    jobs.erase(jobs.begin() + static_cast<std::ptrdiff_t>(a) + 1);
  }
  return jobs;
}

int ResumeRequests(Store& store, SqliteJournal& journal) {
  std::vector<KeptRequest> open = journal.Unended();
  int resumed = 0;
  for (KeptRequest& k : open) {
    std::shared_ptr<Picture> picture = journal.ReopenPicture(k);
    if (!picture) continue;
    const std::vector<Picture::Published> missing =
        MissingRows(k.width, k.height, k.on_disk, kMaxResumedJobs);
    // The pixels that are not rendered again (pieces may overlap: each resume records the rows
    // it read back as well).
    uint64_t rows_on_disk = uint64_t{k.width} * k.height;
    for (const Picture::Published& m : missing) rows_on_disk -= uint64_t{m.rows} * m.columns;
    MutexLock lock(store.global);
    RequestRecord rec;
    rec.request_id = k.request_id;
    rec.width = k.width;
    rec.height = k.height;
    std::strncpy(rec.aa_threshold, k.threshold.c_str(), sizeof rec.aa_threshold - 1);
    rec.aa_enabled = k.aa_enabled;
    rec.picture = picture;
    const int slot = store.requests.Take(rec);
    if (slot < 0) break;
    for (const JournalFile& f : k.files) {
      SceneFileRecord file;
      file.path = f.path;
      file.size = f.size;
      file.file_id = store.NextFileId();
      file.request_id = k.request_id;
      file.kept = f.kept;
      (void)RegisterSceneFile(store.scene_files, file);
    }
    RequestRecord& req = store.requests.records[slot];
    ReopenRequest(store, req);
    const uint64_t pixels = uint64_t{k.width} * k.height;
    store.log.Printf(
        "Request %u resumed from the state directory: %llu of %llu pixels on disk, %zu "
        "strips to render.\n",
        k.request_id, static_cast<unsigned long long>(rows_on_disk),
        static_cast<unsigned long long>(pixels), missing.size());
    for (const Picture::Published& m : missing) {
      JobRecord job;
      job.job_id = store.NextJobId();
      job.request_id = k.request_id;
      job.x0 = static_cast<int32_t>(m.x0);
      job.x1 = static_cast<int32_t>(m.x0 + m.columns) - 1;
      job.y0 = static_cast<int32_t>(m.y0);
      job.y1 = static_cast<int32_t>(k.height) - 1;
      job.picture = picture;
      SetJobState(store, job, JobState::kPending);
      (void)StoreJob(store.jobs, job);
    }
    // Every row was on disk: it only had not been retired.
    if (missing.empty()) CompleteRequest(store, k.request_id);
    ++resumed;
  }
  return resumed;
}

}  // namespace dryx
