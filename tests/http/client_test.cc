// The one-shot client, `dryx-coordinator submit`, as a child process against a coordinator's web
// side: it writes the finished picture and ends with 0, ends with 1 and the reason when the
// scene is broken, and with 130 after cancelling on Ctrl-C.
#include <csignal>
#include <filesystem>
#include <fstream>

#include "http/http_fixture.h"
#include "testing/child_process.h"

namespace dryx::http_test {
namespace {

class ClientTest : public WebTest {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("dryx-client-test-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "token") << kToken << "\n";
  }
  void TearDown() override {
    WebTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::unique_ptr<testing::ChildProcess> Launch(const std::string& size,
                                                const std::vector<std::string>& files,
                                                const std::string& out) {
    testing::ChildProcess::Options o;
    o.args = {DRYX_COORDINATOR_BIN,      "submit", Base(), "--token-file",
              (dir_ / "token").string(), "--size", size};
    o.args.insert(o.args.end(), files.begin(), files.end());
    o.args.insert(o.args.end(), {"-o", out});
    std::string error;
    auto child = testing::ChildProcess::Start(o, error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }
  std::filesystem::path dir_;
};

TEST_F(ClientTest, ExitsZeroWithThePictureOneWithTheReasonAndOneThirtyAfterCancelling) {
  StartFarm(Site::kHttpClient);
  StartSlave(0, 1, {"--row-delay-ms", "5"});
  StartSlave(1, 1, {"--row-delay-ms", "5"});

  // Finished: the PNG is the slave's own render; progress in plain lines (no terminal here).
  const e2e::SampleScene room = e2e::RoomScene();
  const std::string out = (dir_ / "room.png").string();
  auto finished = Launch("64x48", room.files, out);
  ASSERT_NE(finished, nullptr);
  EXPECT_EQ(finished->WaitForExit(std::chrono::seconds(60)), 0) << finished->errors();
  EXPECT_NE(finished->output().find("Request 1: 100%"), std::string::npos) << finished->output();
  std::ifstream in(out, std::ios::binary);
  std::stringstream png;
  png << in.rdbuf();
  uint32_t w = 0;
  uint32_t h = 0;
  std::string error;
  EXPECT_TRUE(DecodePngToBgr(png.str(), w, h) == e2e::ReferencePicture(room, 64, 48, "", error))
      << error;

  // Failed: a scene the slaves cannot read; the reason names the request and the failure.
  const std::string broken = (dir_ / "broken.ryx").string();
  std::ofstream(broken) << "this is not a scene {\n";
  auto failed = Launch("64x48", {broken}, (dir_ / "broken.png").string());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->WaitForExit(std::chrono::seconds(60)), 1) << failed->output();
  EXPECT_NE(failed->errors().find("Request 2 failed"), std::string::npos) << failed->errors();
  EXPECT_FALSE(std::filesystem::exists(dir_ / "broken.png"));

  // Ctrl-C while it renders: the request is cancelled, then the client ends with 130.
  auto interrupted = Launch("64x8000", e2e::SpheresScene().files, (dir_ / "slow.png").string());
  ASSERT_NE(interrupted, nullptr);
  ASSERT_TRUE(interrupted->WaitForOutput("Request 3 accepted.", std::chrono::seconds(20)));
  ASSERT_TRUE(Eventually([&] { return RequestView(3).value("rows_received", 0) > 0; }, 30'000));
  interrupted->Signal(SIGINT);
  EXPECT_EQ(interrupted->WaitForExit(std::chrono::seconds(30)), 130) << interrupted->errors();
  EXPECT_NE(interrupted->output().find("Request 3 cancelled."), std::string::npos);
  EXPECT_EQ(RequestView(3).value("outcome", ""), "cancelled");
}

}  // namespace
}  // namespace dryx::http_test
