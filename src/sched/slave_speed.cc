#include "sched/slave_speed.h"

#include <algorithm>

namespace dryx {
namespace {

constexpr double kNanosPerSecond = 1e9;
// Weight of a new restart sample in the smoothed costs.
constexpr double kCostWeight = 0.25;

double Smoothed(double old_value, double sample) {
  return old_value + kCostWeight * (sample - old_value);
}

}  // namespace

int SpeedTable::SlaveIndex(uint32_t address) const {
  for (int i = 0; i < kSlaves; ++i) {
    if (slaves_[i].address == address) return i;
  }
  return -1;
}

// The slave's entry, made when new. A full table (more addresses over a run than the Slave
// Table holds at once) gives up the lowest slot's slave, whose job is then no longer followed.
int SpeedTable::TakeSlave(uint32_t address, uint32_t power) {
  int i = SlaveIndex(address);
  if (i < 0) i = SlaveIndex(0);
  if (i < 0) {
    i = 0;
    for (Job& j : jobs_) {
      if (j.slave == 0) j.slave = -1;
    }
  }
  if (slaves_[i].address != address) slaves_[i] = Slave{address, power};
  slaves_[i].power = power;
  return i;
}

void SpeedTable::JobStarted(RunnerId runner, uint32_t address, uint32_t power, int32_t first_row,
                            int32_t columns, int64_t now_ns) {
  if (runner == 0 || address == 0) return;
  const int s = TakeSlave(address, power);
  Slave& slave = slaves_[s];
  slave.past_pixels = (slave.past_pixels + slave.job_pixels) / 2;
  slave.past_seconds = (slave.past_seconds + slave.job_seconds) / 2;
  slave.job_pixels = 0;
  slave.job_seconds = 0;
  auto free = std::find_if(jobs_.begin(), jobs_.end(), [](const Job& j) { return j.runner == 0; });
  if (free == jobs_.end()) return;  // more runners than jobs: cannot happen, nothing followed
  *free = Job{runner, s, columns, first_row, now_ns};
}

void SpeedTable::Observe(RunnerId runner, int32_t next_row, int64_t now_ns) {
  if (runner == 0) return;
  for (Job& j : jobs_) {
    if (j.runner != runner) continue;
    if (j.slave < 0 || next_row <= j.first_row || j.columns <= 0) return;
    if (!j.anchored) {
      j.anchored = true;
      j.anchor_row = next_row;
      j.anchor_ns = now_ns;
      start_s_ = Smoothed(start_s_, static_cast<double>(now_ns - j.started_ns) / kNanosPerSecond);
      return;
    }
    if (next_row <= j.anchor_row || now_ns <= j.anchor_ns) return;
    Slave& slave = slaves_[j.slave];
    slave.job_pixels = static_cast<double>(next_row - j.anchor_row) * j.columns;
    slave.job_seconds = static_cast<double>(now_ns - j.anchor_ns) / kNanosPerSecond;
    return;
  }
}

void SpeedTable::KeepOnly(std::span<const RunnerId> live) {
  for (Job& j : jobs_) {
    if (j.runner != 0 && std::find(live.begin(), live.end(), j.runner) == live.end()) j = Job{};
  }
}

void SpeedTable::RecordStop(int64_t nanos) {
  stop_s_ = Smoothed(stop_s_, static_cast<double>(nanos) / kNanosPerSecond);
}

double SpeedTable::Measured(const Slave& s) {
  const double seconds = s.past_seconds + s.job_seconds;
  const double pixels = s.past_pixels + s.job_pixels;
  return seconds >= kMinMeasuredSeconds && pixels > 0 ? pixels / seconds : 0;
}

double SpeedTable::PixelsPerSecond(uint32_t address) const {
  const int i = address == 0 ? -1 : SlaveIndex(address);
  return i < 0 ? 0 : Measured(slaves_[i]);
}

// A split calls this for every slave not yet measured, so it reads each entry in place: one
// pass over the table, not a lookup by address (another pass) for each entry.
double SpeedTable::PixelsPerPowerUnit() const {
  double speed = 0;
  double power = 0;
  for (const Slave& s : slaves_) {
    if (s.address == 0 || s.power == 0) continue;
    const double pps = Measured(s);
    if (pps <= 0) continue;
    speed += pps;
    power += s.power;
  }
  return power > 0 ? speed / power : 0;
}

double SpeedTable::RestartSeconds() const { return stop_s_ + start_s_; }

}  // namespace dryx
