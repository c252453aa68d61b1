// A fixture that runs a SlaveServer in this process on one test's loopback address, with a
// coordinator stand-in beside it, and the verbs of one job: ask for files, upload, render, read
// rows, expect the completion.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_coordinator.h"
#include "slave/server/commands.h"
#include "slave/server/server.h"
#include "slave/tracer/render.h"
#include "slave/tracer/scene.h"
#include "slave_test_support.h"

namespace dryx::slave::testing {

class SlaveServerTest : public ::testing::Test {
 protected:
  // The sample scene every job renders, listed as the coordinator lists it.
  static UploadFile SpheresFile() {
    return UploadFile{"C:\\scenes\\spheres.RYX", ReadFile(kSampleScenes + "/spheres.ryx"), {}};
  }

  void StartSlave(Host host, const std::function<void(ServerOptions&)>& tweak = {}) {
    options_.address = Address(SlaveAddressText(host));
    options_.wildcard_socket = false;  // keep other tests' broadcasts away
    options_.accept_timeout_ms = 10'000;
    options_.render_timeout_ms = 10'000;
    if (tweak) tweak(options_);
    coordinator_ =
        std::make_unique<FakeCoordinator>(Address(CoordinatorAddressText(host)), options_.address);
    std::string error;
    server_ = SlaveServer::Start(options_, output_, hooks(), error);
    ASSERT_NE(server_, nullptr) << error;
  }
  virtual ServerHooks hooks() { return fake_hooks_.hooks(); }

  FakeCoordinator& coordinator() { return *coordinator_; }
  uint32_t NextSerial() { return next_serial_++; }

  // GETFILES and its answer.
  Datagram AskFiles(uint32_t request_id, const std::vector<UploadFile>& files) {
    coordinator_->Send(FakeCoordinator::GetFiles(NextSerial(), request_id, files));
    std::optional<Datagram> reply = coordinator_->Receive();
    EXPECT_TRUE(reply.has_value()) << "GETFILES not answered";
    return reply.value_or(Datagram{});
  }
  // GETFILES, the connection and, after SENDFILES, the upload: a job ready for RENDER.
  std::unique_ptr<JobConnection> OpenJob(uint32_t request_id, const std::vector<UploadFile>& files,
                                         uint32_t expected_answer = 0) {
    const Datagram answer = AskFiles(request_id, files);
    if (expected_answer != 0) {
      EXPECT_EQ(answer.type(), expected_answer);
    }
    auto job = coordinator_->Connect();
    if (job != nullptr && answer.type() == kSendFiles) job->Upload(files);
    return job;
  }
  Datagram SendRender(const std::string& text) {
    Datagram d = FakeCoordinator::Render(NextSerial(), text);
    coordinator_->Send(d);
    return d;
  }

  // The bytes that rows r0..r1, columns c0..c1 (1-based) of the scene in `directory` (the
  // sample scenes by default) must have.
  static std::vector<uint8_t> ExpectedStrip(const std::string& text,
                                            const std::string& directory = kSampleScenes) {
    RenderCommand c;
    std::string error;
    EXPECT_TRUE(ParseRenderCommand(text, c, error)) << error;
    ScenePtr scene = LoadScene(directory, c.scene, error);
    EXPECT_NE(scene, nullptr) << error;
    std::vector<uint8_t> out;
    if (scene == nullptr) return out;
    const RenderSettings settings{c.width, c.height, c.aa_enabled, c.aa_threshold};
    std::vector<uint8_t> row(c.row_bytes());
    for (uint32_t r = c.first_row; r <= c.last_row && c.columns() > 0; ++r) {
      RenderRow(*scene, settings, r - 1, c.first_column - 1,
                static_cast<int64_t>(c.last_column) - 1, row);
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  }

  // A whole job: files, RENDER, every row checked, the completion reply checked.
  void RunJob(uint32_t request_id, const std::string& text, uint32_t expected_answer = 0) {
    auto job = OpenJob(request_id, {SpheresFile()}, expected_answer);
    ASSERT_NE(job, nullptr);
    const Datagram render = SendRender(text);
    const std::vector<uint8_t> expected = ExpectedStrip(text);
    EXPECT_EQ(job->Read(expected.size()), expected);
    const Datagram done = coordinator_->Expect(kCompletion);
    RenderCommand c;
    std::string error;
    ASSERT_TRUE(ParseRenderCommand(text, c, error));
    EXPECT_EQ(done.argument(), c.last_row);
    EXPECT_EQ(done.serial(), render.serial());
  }

  ServerOptions options_;
  RecordingOutput output_{EchoedSlaveLines()};
  FakeHooks fake_hooks_;
  std::unique_ptr<FakeCoordinator> coordinator_;
  std::unique_ptr<SlaveServer> server_;
  uint32_t next_serial_ = 1;
};

// Hooks whose feigned delay returns at once, except for the row rendered `free_rows` + 1st,
// which waits for the job's interrupt (a STOPTHREAD or the end of the job), at most 20 s. A job
// then holds that row in progress until the test stops it.
class BlockingHooks {
 public:
  explicit BlockingHooks(int free_rows) : free_rows_(free_rows) {}
  ServerHooks hooks() {
    ServerHooks h;
    h.sleep = [this](int64_t, Event& interrupt) {
      if (calls_.fetch_add(1) == free_rows_) (void)interrupt.Wait(20'000);
    };
    h.exit_process = [](int) {};
    return h;
  }

 private:
  const int free_rows_;
  std::atomic<int> calls_{0};
};

}  // namespace dryx::slave::testing
