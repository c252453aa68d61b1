// Requests the coordinator itself cannot serve: refused at OK when it can tell, else failed with a
// message to the operator, and never blamed on a slave, which stays listed and idle and renders
// the next request exactly. And the files Add File refuses.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "e2e/e2e_fixture.h"

namespace dryx::e2e {
namespace {

// A scene directory of the test's own, with copies of the sample scenes that it may change.
class ScratchScenes {
 public:
  explicit ScratchScenes(const std::string& tag) {
    dir_ = std::filesystem::temp_directory_path() /
           ("dryx_intake_" + tag + "_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~ScratchScenes() { std::filesystem::remove_all(dir_); }
  // A copy of towers.ryx under `name`.
  SampleScene Towers(const std::string& name) const {
    std::filesystem::copy_file(testing::ScenesDir() + "/towers.ryx", dir_ / name,
                               std::filesystem::copy_options::overwrite_existing);
    return {{(dir_ / name).string()}, "towers.ryx"};
  }
  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

 private:
  std::filesystem::path dir_;
};

StagedRequest Staged(uint32_t width, uint32_t height, const char* aa) {
  StagedRequest r;
  r.width = width;
  r.height = height;
  r.aa_enabled = true;
  std::memcpy(r.aa_threshold, aa, std::strlen(aa));
  return r;
}

constexpr uint32_t kSmallWidth = 192;
constexpr uint32_t kSmallHeight = 108;

// At 1920x1080 with anti-aliasing a restarted strip's line is longer than 63 characters: OK
// refuses the request with one line, and no slave is touched.
TEST_F(CoordinatorTest, TowersAt1920x1080AntiAliasedIsRefusedAtOkAndNoSlaveIsRemoved) {
  REQUIRE_SLAVE_BINARY();
  StartCoordinator(Site::kIntakeRefused);
  StartSlave(0, 100);
  StartSlave(1, 100);
  std::string error;
  EXPECT_EQ(HandOverRequest(coordinator(), TowersScene(), 1920, 1080, "0.3", kAdmitMs, error), 0u);
  EXPECT_NE(error.find("Render command too long"), std::string::npos) << error;
  EXPECT_EQ(error.find('\n'), std::string::npos);
  EXPECT_TRUE(observer_.Added(ListId::kRequests).empty()) << "the refused request was listed";

  const uint32_t id = Submit(TowersScene(), kSmallWidth, kSmallHeight, "0.3");
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, TowersScene(), kSmallWidth, kSmallHeight, "0.3");
  ExpectQuiet(
      {{SlaveAddress(Site::kIntakeRefused, 0), 100}, {SlaveAddress(Site::kIntakeRefused, 1), 100}});
}

// A line that cannot be built when the job is built (here handed over past OK's check): the
// request fails with the operator told, the slave stays listed and idle and serves the next one.
TEST_F(CoordinatorTest, ALineTooLongAtJobBuildFailsTheRequestAndKeepsTheSlave) {
  REQUIRE_SLAVE_BINARY();
  ScratchScenes scratch("line");
  StartCoordinator(Site::kIntakeLongLine);
  StartSlave(0, 100);
  const SampleScene long_name = scratch.Towers("towers-seen-from-far-away.ryx");
  ASSERT_EQ(coordinator().AddFile(long_name.files[0]), "");
  coordinator().BeginHandOver(Staged(1920, 1080, "0.3"));
  ASSERT_TRUE(coordinator().AwaitHandOver(kAdmitMs));
  const HandOverResult taken = coordinator().FinishHandOver();
  ASSERT_TRUE(taken.accepted) << taken.refusal;
  ASSERT_TRUE(WaitFinished(taken.request_id));
  EXPECT_TRUE(
      WaitConsole("Request 1 has failed: the render command \"+Itowers-seen-from-far-"
                  "away.RYX +W1920 +H1080 +SC1 +EC1920 +SR1 +ER1080 +AA0.3\" is longer "
                  "than 63 characters.",
                  kQuietMs));
  EXPECT_EQ(observer_.captions(taken.request_id),
            std::vector<std::string>{"Request 1 has failed, check files!"});
  EXPECT_FALSE(console_.HasLine("Slave " + DottedAddress(SlaveAddress(Site::kIntakeLongLine, 0)) +
                                " has failed!"));

  const uint32_t id = Submit(scratch.Towers("towers.ryx"), kSmallWidth, kSmallHeight, "0.3");
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, TowersScene(), kSmallWidth, kSmallHeight, "0.3");
  ExpectQuiet({{SlaveAddress(Site::kIntakeLongLine, 0), 100}});
}

struct ChangedFileCase {
  const char* name;
  Site test;  // the test's loopback addresses
  void (*change)(const std::string& path);
  const char* console;  // how the line after "Request 1 has failed: scene file PATH" begins
};

void PrintTo(const ChangedFileCase& c, std::ostream* os) { *os << c.name; }

void Shorten(const std::string& path) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}
void Remove(const std::string& path) { std::filesystem::remove(path); }
void ReplaceByAFifo(const std::string& path) {
  std::filesystem::remove(path);
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
}

class ChangedSceneFileTest : public CoordinatorTest,
                             public ::testing::WithParamInterface<ChangedFileCase> {};

// The file changes between intake (no slave yet: the request waits) and the upload to the slave
// that then arrives. The upload sends nothing that disagrees with GETFILES: the request fails
// with the operator told, and the slave, not at fault, stays and renders the next request.
TEST_P(ChangedSceneFileTest, TheRequestFailsAndTheSlaveStays) {
  REQUIRE_SLAVE_BINARY();
  const ChangedFileCase& c = GetParam();
  ScratchScenes scratch(c.name);
  StartCoordinator(c.test);
  const SampleScene scene = scratch.Towers("towers.ryx");
  const uint32_t first = Submit(scene, kSmallWidth, kSmallHeight);
  ASSERT_NE(first, 0u);
  ASSERT_TRUE(WaitAdded(ListId::kJobs, "Job 1 (0,0)->(191,107) of Request 1 [PENDING]"));
  c.change(scene.files[0]);
  StartSlave(0, 100);
  ASSERT_TRUE(WaitFinished(first));
  const std::string told = "Request 1 has failed: scene file " + scene.files[0] + c.console;
  EXPECT_TRUE(Until(
      [&] {
        for (const std::string& l : console_.Lines()) {
          if (l.rfind(told, 0) == 0) return true;
        }
        return false;
      },
      kQuietMs))
      << told;
  EXPECT_TRUE(console_.HasLine("Warning: File size mismatch in file " + scene.files[0]));
  EXPECT_EQ(observer_.captions(first),
            std::vector<std::string>{"Request 1 has failed, check files!"});

  std::filesystem::remove(scene.files[0]);
  const uint32_t id = Submit(scratch.Towers("towers.ryx"), kSmallWidth, kSmallHeight);
  ASSERT_TRUE(WaitFinished(id));
  ExpectPictureExact(id, TowersScene(), kSmallWidth, kSmallHeight);
  ExpectQuiet({{SlaveAddress(c.test, 0), 100}});
}

const ChangedFileCase kChanges[] = {
    {"Shortened", Site::kIntakeShortened, Shorten,
     " has changed: 589 bytes now, 1179 when the request was taken."},
    {"Removed", Site::kIntakeRemoved, Remove, ": no such file."},
    {"ReplacedByAFifo", Site::kIntakeFifo, ReplaceByAFifo,
     ": not a regular file (a pipe, a device or a socket)."},
};

INSTANTIATE_TEST_SUITE_P(Changes, ChangedSceneFileTest, ::testing::ValuesIn(kChanges),
                         [](const ::testing::TestParamInfo<ChangedFileCase>& info) {
                           return std::string(info.param.name);
                         });

// Add File takes only readable regular files (checked on the caller's thread; the coordinator
// needs no network for it). Each refusal is one line and leaves the pending files as they were.
TEST(AddFileTest, RefusesWhatIsNotAReadableRegularFile) {
  ScratchScenes scratch("add");
  const std::string scene = scratch.Towers("towers.ryx").files[0];
  std::filesystem::create_directory(scratch.Path("dir.ryx"));
  ASSERT_EQ(mkfifo(scratch.Path("pipe.ryx").c_str(), 0600), 0);
  RecordingLog console;
  Changes changes;
  RecordingObserver observer{changes};
  CoordinatorOptions o;
  o.log = &console;
  Coordinator coordinator(o, observer);
  for (const std::string& path : {scratch.Path("missing.ryx"), scratch.Path("dir.ryx"),
                                  scratch.Path("pipe.ryx"), std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    const std::string refusal = coordinator.AddFile(path);
    EXPECT_EQ(refusal.rfind("Cannot add " + path + ": ", 0), 0u) << refusal;
    EXPECT_EQ(refusal.find('\n'), std::string::npos);
  }
  EXPECT_EQ(coordinator.store().pending_files.CountLive(), 0);
  EXPECT_EQ(coordinator.AddFile(scene), "");
  EXPECT_EQ(coordinator.store().pending_files.CountLive(), 1);
}

}  // namespace
}  // namespace dryx::e2e
