// The scheduler's test bench: a Store with no network, a console and an observer that record
// what they are told, a created Slave Table, stand-in runners (fake_runner.h), and a Scheduler
// whose services the tests call from their own thread. Helper verbs build the situations
// (slaves arriving, requests staged and taken, runners finishing or failing) the way the
// listener, the New Request dialog and the runners would, and read the tables back as text.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "sched/fake_runner.h"
#include "sched/scheduler.h"
#include "testing/fake_net.h"
#include "testing/recording_log.h"
#include "testing/test_clock.h"

namespace dryx::schedtest {

using testing::NoNet;  // the scheduler never asks for a socket

// Records the requests the core reports as opened and finished. It keeps no picture handle, so
// a test can see when the core lets a picture go.
class CapturingObserver final : public CoordinatorObserver {
 public:
  void OnListChange(const ListChange&) override {}
  void OnPreviewOpen(uint32_t request_id, uint32_t, uint32_t,
                     std::shared_ptr<const Picture>) override;
  void OnPictureChanged(uint32_t) override {}
  void OnCaption(uint32_t, const std::string&) override {}
  void OnRequestFinished(uint32_t request_id) override;
  [[nodiscard]] std::vector<uint32_t> opened() const;
  [[nodiscard]] std::vector<uint32_t> finished() const;
  // Waits, within kWaitBound, until `request_id` has been reported finished.
  [[nodiscard]] bool WaitFinished(uint32_t request_id);

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint32_t> opened_;
  std::vector<uint32_t> finished_;
};

class SchedulerTest : public ::testing::Test {
 protected:
  SchedulerTest();
  ~SchedulerTest() override;

  // Slave n (1, 2, ...) lives at 127.0.0.(10 + n), network order.
  [[nodiscard]] static uint32_t Addr(int n);
  // Slave n announces itself with `power`: listed and entered idle, as the listener does, and
  // NewSlave set.
  void Admit(int n, uint32_t power);

  // The New Request dialog's side: the staging record and NewRequest, and a picked file.
  void Stage(uint32_t width, uint32_t height);
  void AddPendingFile(const std::string& path);
  // Fills the JobTable's lowest `n` slots with done jobs of a request that is not live, so that
  // only kJobSlots - n slots stay free.
  void FillJobTable(int n);
  // Stage + the intake service + every started runner registered.
  void Intake(uint32_t width, uint32_t height);

  // The services, each followed by Settle() and ServeStops().
  void ServeNewRequest();
  void ServeJobStopped();
  void ServeJobFailed();
  void ServeNewSlave();
  // Waits until the runner of every working job has registered.
  void Settle();
  // The scheduler asks a stop and goes on; the stand-ins obey it at once. Waits (bounded) until
  // every runner asked to stop has ended, then serves their ends as the loop would
  // (JobStopped_Event), until no stop is left to serve.
  void ServeStops();
  [[nodiscard]] bool StopsAsked();
  [[nodiscard]] bool StoppedEndsWaiting();

  // The runners' side.
  void Finish(uint32_t job_id);
  void Fail(uint32_t job_id);
  void SetEstimate(uint32_t job_id, int32_t estimate);
  // The job's next row, as its runner moves it on after each row.
  void SetNextRow(uint32_t job_id, int32_t row);
  // Joins every runner that has ended, so nothing of theirs (their record copies) is left.
  void JoinEndedRunners();

  // Reading back, under the Global lock.
  // Every live job in slot order: "Job 2 (10,0)->(29,19) WORKING on 127.0.0.12"; the slave is
  // named for working jobs only.
  [[nodiscard]] std::vector<std::string> Jobs();
  [[nodiscard]] JobRecord JobById(uint32_t job_id);
  [[nodiscard]] std::vector<std::string> Lines(ListId list) const;
  // The request's record in the RequestTable; request_id 0 when it is not there.
  [[nodiscard]] RequestRecord Request(uint32_t request_id);
  [[nodiscard]] int LiveRequests();
  [[nodiscard]] int LiveJobs();
  // The runners the fake has seen start, as "Job 1 (0,0)->(9,19) on 127.0.0.11".
  [[nodiscard]] std::vector<std::string> StartedRunners() const;

  NoNet net_;
  testing::TestClock clock_;  // runs with the monotonic clock until a test freezes it
  testing::RecordingLog console_;
  CapturingObserver observer_;
  FakeRunners runners_;
  Store store_;
  std::unique_ptr<Scheduler> sched_;
};

// "Job 1 (0,0)->(9,19) WORKING on 127.0.0.11", "Job 3 (0,0)->(49,19) PENDING".
[[nodiscard]] std::string Describe(const JobRecord& job);

}  // namespace dryx::schedtest
