#include "sched/scheduler_fixture.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/operator_lists.h"
#include "platform/clock.h"
#include "wire/protocol.h"

namespace dryx::schedtest {

void CapturingObserver::OnPreviewOpen(uint32_t request_id, uint32_t, uint32_t,
                                      std::shared_ptr<const Picture>) {
  std::lock_guard<std::mutex> lock(mu_);
  opened_.push_back(request_id);
}

void CapturingObserver::OnRequestFinished(uint32_t request_id) {
  std::lock_guard<std::mutex> lock(mu_);
  finished_.push_back(request_id);
  cv_.notify_all();
}

bool CapturingObserver::WaitFinished(uint32_t request_id) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kWaitBound, [&] {
    return std::find(finished_.begin(), finished_.end(), request_id) != finished_.end();
  });
}

std::vector<uint32_t> CapturingObserver::opened() const {
  std::lock_guard<std::mutex> lock(mu_);
  return opened_;
}

std::vector<uint32_t> CapturingObserver::finished() const {
  std::lock_guard<std::mutex> lock(mu_);
  return finished_;
}

std::string Describe(const JobRecord& job) {
  static const char* const kStates[] = {"?", "WORKING", "FAILED", "PENDING", "DONE"};
  const char* state = job.state >= JobState::kWorking && job.state <= JobState::kDone
                          ? kStates[static_cast<int>(job.state)]
                          : "?";
  std::string out = "Job " + std::to_string(job.job_id) + " (" + std::to_string(job.x0) + "," +
                    std::to_string(job.y0) + ")->(" + std::to_string(job.x1) + "," +
                    std::to_string(job.y1) + ") " + state;
  if (job.state == JobState::kWorking) out += " on " + DottedAddress(job.slave.address);
  return out;
}

SchedulerTest::SchedulerTest()
    : store_(net_, clock_, console_, observer_), sched_(std::make_unique<Scheduler>(store_)) {
  store_.slaves.Create();
  store_.runner_routine = runners_.Routine();
}

SchedulerTest::~SchedulerTest() {
  sched_.reset();
  store_.runners.CancelAndJoinAll();  // before the store's events and tables go
}

uint32_t SchedulerTest::Addr(int n) {
  return HostToNetworkAddress(0x7F00000Au + static_cast<uint32_t>(n));
}

void SchedulerTest::Admit(int n, uint32_t power) {
  MutexLock lock(store_.global);
  SlaveRecord rec{Addr(n), power, SlaveState::kIdle, 0};
  rec.list_index = store_.lists.Add(ListId::kSlaves, NewSlaveLine(rec.address, power));
  ASSERT_TRUE(store_.slaves.Upsert(rec));
  store_.new_slave.Set();
}

void SchedulerTest::Stage(uint32_t width, uint32_t height) {
  store_.staging = RequestRecord{};
  store_.staging.width = width;
  store_.staging.height = height;
  store_.new_request.Set();
}

void SchedulerTest::AddPendingFile(const std::string& path) {
  SceneFileRecord file;
  file.path = path;
  ASSERT_GE(store_.pending_files.Take(file), 0);
}

void SchedulerTest::FillJobTable(int n) {
  MutexLock lock(store_.global);
  for (int i = 0; i < n; ++i) {
    JobRecord job;
    job.job_id = 10000 + static_cast<uint32_t>(i);
    job.request_id = 9999;
    job.state = JobState::kDone;
    ASSERT_GE(store_.jobs.Take(job), 0);
  }
}

void SchedulerTest::Intake(uint32_t width, uint32_t height) {
  Stage(width, height);
  ServeNewRequest();
}

void SchedulerTest::ServeNewRequest() {
  sched_->ServeNewRequest();
  Settle();
  ServeStops();
}

void SchedulerTest::ServeJobStopped() {
  sched_->ServeJobStopped();
  Settle();
  ServeStops();
}

void SchedulerTest::ServeJobFailed() {
  sched_->ServeJobFailed();
  Settle();
  ServeStops();
}

void SchedulerTest::ServeNewSlave() {
  sched_->ServeNewSlave();
  Settle();
  ServeStops();
}

bool SchedulerTest::StopsAsked() {
  MutexLock lock(store_.global);
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    const JobRecord& j = store_.jobs.records[i];
    if (store_.jobs.live(i) && j.state == JobState::kWorking && j.stop_flag.load()) return true;
  }
  return false;
}

bool SchedulerTest::StoppedEndsWaiting() {
  MutexLock lock(store_.global);
  for (const EndedJob& e : store_.ended_jobs) {
    if (e.stopped) return true;
  }
  return false;
}

void SchedulerTest::ServeStops() {
  // Each round serves the ends of the runners stopped in the round before; a split may stop
  // more, so a bounded number of rounds.
  for (int round = 0; round < 16; ++round) {
    const auto deadline = std::chrono::steady_clock::now() + kWaitBound;
    while (StopsAsked() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_FALSE(StopsAsked()) << "a stopped runner did not end";
    if (!StoppedEndsWaiting()) return;
    sched_->ServeJobStopped();
    Settle();
  }
}

void SchedulerTest::Settle() {
  std::vector<RunnerId> working;
  {
    MutexLock lock(store_.global);
    for (int i = 0; i < JobTable::kCapacity; ++i) {
      const JobRecord& j = store_.jobs.records[i];
      if (store_.jobs.live(i) && j.state == JobState::kWorking) working.push_back(j.runner);
    }
  }
  EXPECT_TRUE(runners_.WaitRegistered(working)) << "a started runner never found its job";
}

void SchedulerTest::Finish(uint32_t job_id) {
  EXPECT_TRUE(runners_.Finish(job_id)) << "no parked runner of job " << job_id;
}

void SchedulerTest::Fail(uint32_t job_id) {
  EXPECT_TRUE(runners_.Fail(job_id)) << "no parked runner of job " << job_id;
}

void SchedulerTest::SetEstimate(uint32_t job_id, int32_t estimate) {
  MutexLock lock(store_.global);
  const int slot = FindJobSlot(store_.jobs, job_id);
  ASSERT_GE(slot, 0) << "job " << job_id;
  JobEstimate(store_, slot) = estimate;
}

void SchedulerTest::SetNextRow(uint32_t job_id, int32_t row) {
  MutexLock lock(store_.global);
  const int slot = FindJobSlot(store_.jobs, job_id);
  ASSERT_GE(slot, 0) << "job " << job_id;
  JobNextRow(store_, slot) = row;
}

void SchedulerTest::JoinEndedRunners() {
  for (RunnerId id : runners_.ended()) (void)store_.runners.Join(id);
}

std::vector<std::string> SchedulerTest::Jobs() {
  MutexLock lock(store_.global);
  std::vector<std::string> out;
  for (int i = 0; i < JobTable::kCapacity; ++i) {
    if (store_.jobs.live(i)) out.push_back(Describe(store_.jobs.records[i]));
  }
  return out;
}

JobRecord SchedulerTest::JobById(uint32_t job_id) {
  MutexLock lock(store_.global);
  const int slot = FindJobSlot(store_.jobs, job_id);
  return slot < 0 ? JobRecord{} : store_.jobs.records[slot];
}

std::vector<std::string> SchedulerTest::Lines(ListId list) const {
  return store_.lists.Lines(list);
}

RequestRecord SchedulerTest::Request(uint32_t request_id) {
  MutexLock lock(store_.global);
  const int slot = FindRequestSlot(store_.requests, request_id);
  return slot == kNoRequestSlot ? RequestRecord{} : store_.requests.records[slot];
}

int SchedulerTest::LiveRequests() {
  MutexLock lock(store_.global);
  return store_.requests.CountLive();
}

int SchedulerTest::LiveJobs() {
  MutexLock lock(store_.global);
  return store_.jobs.CountLive();
}

std::vector<std::string> SchedulerTest::StartedRunners() const {
  std::vector<std::string> out;
  for (const StartedRunner& r : runners_.started()) {
    out.push_back("Job " + std::to_string(r.job_id) + " (" + std::to_string(r.x0) + "," +
                  std::to_string(r.y0) + ")->(" + std::to_string(r.x1) + "," +
                  std::to_string(r.y1) + ") on " + DottedAddress(r.slave.address));
  }
  return out;
}

}  // namespace dryx::schedtest
