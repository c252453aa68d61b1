#include "core/job_table.h"

#include <limits>

namespace dryx {

int StoreJob(JobTable& table, const JobRecord& record) {
  const int same = FindJobSlot(table, record.job_id);
  if (same >= 0) {
    table.records[same] = record;
    return same;
  }
  return table.Take(record);
}

int FindJobSlot(const JobTable& table, uint32_t job_id) {
  return table.FindFirst([&](const JobRecord& j) { return j.job_id == job_id; });
}

int FindWorkingJobBySlave(const JobTable& table, uint32_t address) {
  return table.FindFirst([&](const JobRecord& j) {
    return j.state == JobState::kWorking && j.slave.address == address;
  });
}

int FindLongestJob(const JobTable& table) {
  int best = -1;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!table.live(i) || table.records[i].state != JobState::kWorking) continue;
    if (best < 0 || table.records[i].estimate.load() > table.records[best].estimate.load()) {
      best = i;
    }
  }
  return best;
}

int32_t AverageEstimate(const JobTable& table) {
  int64_t sum = 0;
  int64_t n = 0;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (!table.live(i) || table.records[i].state != JobState::kWorking) continue;
    sum += table.records[i].estimate.load();
    ++n;
  }
  return n == 0 ? 0 : static_cast<int32_t>(sum / n);
}

int CountJobs(const JobTable& table, JobState state) {
  int n = 0;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (table.live(i) && table.records[i].state == state) ++n;
  }
  return n;
}

int32_t InitialEstimate(const JobRecord& job, uint32_t power) {
  if (power == 0) return 0;
  const int64_t work = static_cast<int64_t>(job.y1 - job.y0) * (job.x1 - job.x0);
  const int64_t e = work / static_cast<int64_t>(power);
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(e > kMax ? kMax : (e < kMin ? kMin : e));
}

}  // namespace dryx
