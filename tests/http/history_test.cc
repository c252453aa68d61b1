// The history through the API: the ended requests of earlier runs, as a state directory (--state)
// keeps them, and their kept pictures, from a real coordinator started again on that directory.
#include <unistd.h>

#include <filesystem>

#include "http/http_fixture.h"

namespace dryx::http_test {
namespace {

TEST_F(WebTest, EarlierRunsEndedRequestsAndTheirKeptPicturesAreServed) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("dryx_http_history_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  StartFarm(Site::kHttpHistory, {}, dir.string());
  EXPECT_EQ(GetJson("/api/v1/history"), json({{"history", json::array()}}));
  StartSlave(0, 1);
  const e2e::SampleScene scene = e2e::RoomScene();
  constexpr uint32_t kW = 64;
  constexpr uint32_t kH = 48;
  const uint32_t id = SubmitScene(scene, kW, kH, "0.3");
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitOutcome(id, "finished"));
  StopFarm();

  // A new run on the same directory: the request ended in the first one.
  StartFarm(Site::kHttpHistory, {}, dir.string());
  const json history = GetJson("/api/v1/history");
  ASSERT_TRUE(history.is_object()) << history;
  ASSERT_EQ(history["history"].size(), 1u) << history;
  const json& entry = history["history"][0];
  EXPECT_EQ(entry["id"], id);
  EXPECT_EQ(entry["width"], kW);
  EXPECT_EQ(entry["height"], kH);
  EXPECT_EQ(entry["outcome"], "finished");
  EXPECT_EQ(entry["reason"], "");
  EXPECT_EQ(std::filesystem::path(entry["main_scene"].get<std::string>()).filename(), "room.ryx");
  EXPECT_GT(entry["accepted_ms"].get<int64_t>(), 0);
  EXPECT_GE(entry["duration_ms"].get<int64_t>(), 0);
  ASSERT_EQ(entry["rows_by_slave"].size(), 1u) << entry;
  EXPECT_EQ(entry["rows_by_slave"][0]["address"], DottedAddress(SlaveAddress(site_, 0)));

  // Its kept picture is the slave's own render, byte for byte.
  const httplib::Result png =
      Client()->Get("/api/v1/history/" + std::to_string(id) + "/picture.png");
  ASSERT_TRUE(png);
  ASSERT_EQ(png->status, 200) << png->body;
  EXPECT_EQ(png->get_header_value("Content-Type"), "image/png");
  std::string error;
  const std::vector<uint8_t> reference = e2e::ReferencePicture(scene, kW, kH, "0.3", error);
  ASSERT_EQ(error, "");
  uint32_t w = 0;
  uint32_t h = 0;
  EXPECT_TRUE(DecodePngToBgr(png->body, w, h) == reference) << "the kept PNG differs";

  // What is not kept, and a count out of range.
  struct Case {
    std::string path;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"/api/v1/history/" + std::to_string(id + 1) + "/picture.png", 404, "no_kept_picture"},
      {"/api/v1/history?n=0", 400, "bad_count"},
      {"/api/v1/history?n=1001", 400, "bad_count"},
  };
  for (const Case& c : cases) {
    const httplib::Result r = Client()->Get(c.path);
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path << ": " << r->body;
    EXPECT_EQ(json::parse(r->body, nullptr, false).value("error", ""), c.error) << c.path;
  }
  EXPECT_EQ(GetJson("/api/v1/history?n=1")["history"].size(), 1u);
  StopFarm();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dryx::http_test
