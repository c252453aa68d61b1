// SpeedTable: what the adaptive scheduler has learned of each slave's real speed and of what a
// restart costs, from the rows the jobs deliver. Announced powers are numbers an operator typed;
// the rows say how fast a slave really is.
//
// The scheduler looks at every working job's next row (JobRecord::next_row, which its runner
// moves on after each row) a few dozen times a second and tells the table what it saw
// (Observe). A job's speed is counted from the first look that found a row in: the set-up before
// it (GETFILES, the upload, RENDER, the slave's own start) is a restart's cost, not rendering.
// From there its pixels over its seconds are the job's rate; a slave's speed is that rate pooled
// with its earlier jobs' pixels and seconds, halved at each new job, so it follows a slave that
// changes while one slow row cannot throw it.
//
// A restart costs the wait for the stopped runner (RecordStop) plus the new job's time from its
// start to its first row; both are smoothed over the samples seen, with a fixed guess before
// the first.
//
// Plain fixed tables, no lock of their own: the scheduler keeps one as a member and only its
// thread uses it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/job_table.h"

namespace dryx {

class SpeedTable {
 public:
  static constexpr int kSlaves = 64;
  static constexpr int kJobs = kJobSlots;
  // The guesses before any sample: a stop and a start on a local network.
  static constexpr double kDefaultStopSeconds = 0.02;
  static constexpr double kDefaultStartSeconds = 0.05;

  // A runner was started on the slave at `address` (announced `power`) for `columns` columns
  // from row `first_row`: its progress is followed from now on, and the slave's earlier jobs
  // count half from here.
  void JobStarted(RunnerId runner, uint32_t address, uint32_t power, int32_t first_row,
                  int32_t columns, int64_t now_ns);
  // A look at a working job: its runner's next row at `now_ns`. Unknown runners are ignored.
  void Observe(RunnerId runner, int32_t next_row, int64_t now_ns);
  // Forgets the jobs whose runner is not one of `live` (they ended or were stopped).
  void KeepOnly(std::span<const RunnerId> live);
  // The time the scheduler waited for a stopped runner.
  void RecordStop(int64_t nanos);

  // A slave counts as measured once its rows cover this long: the first few rows of a job say
  // little.
  static constexpr double kMinMeasuredSeconds = 0.1;

  // The slave's speed in pixels per second; 0 while it is not measured.
  [[nodiscard]] double PixelsPerSecond(uint32_t address) const;
  // Pixels per second per unit of announced power over the measured slaves; 0 when none is.
  // What an unmeasured slave is guessed at: its power times this.
  [[nodiscard]] double PixelsPerPowerUnit() const;
  // What stopping a job and starting its parts costs, in seconds.
  [[nodiscard]] double RestartSeconds() const;
  [[nodiscard]] double StopSeconds() const { return stop_s_; }
  [[nodiscard]] double StartSeconds() const { return start_s_; }

  // Everything forgotten (start-up).
  void Clear() { *this = SpeedTable{}; }

 private:
  struct Slave {
    uint32_t address = 0;  // 0: free
    uint32_t power = 0;
    double past_pixels = 0;  // the earlier jobs, halved at each new job
    double past_seconds = 0;
    double job_pixels = 0;  // the current job since its first row
    double job_seconds = 0;
  };
  struct Job {
    RunnerId runner = 0;  // 0: free
    int slave = -1;       // index into slaves_
    int32_t columns = 0;
    int32_t first_row = 0;
    int64_t started_ns = 0;
    bool anchored = false;  // a row has been seen in
    int32_t anchor_row = 0;
    int64_t anchor_ns = 0;
  };

  // The slave's measured pixels per second; 0 until it has been measured long enough.
  [[nodiscard]] static double Measured(const Slave& s);
  [[nodiscard]] int SlaveIndex(uint32_t address) const;
  [[nodiscard]] int TakeSlave(uint32_t address, uint32_t power);

  std::array<Slave, kSlaves> slaves_{};
  std::array<Job, kJobs> jobs_{};
  double stop_s_ = kDefaultStopSeconds;
  double start_s_ = kDefaultStartSeconds;
};

}  // namespace dryx
