// What the end-to-end tests share beyond the test kit: the loopback addresses of each test, and
// the kit's recorders, sample requests and slave processes under the names the tests use.
#pragma once

#include <cstdint>
#include <vector>

#include "coordinator/coordinator.h"
#include "testing/addresses.h"
#include "testing/recording_log.h"
#include "testing/recording_observer.h"
#include "testing/sample_requests.h"
#include "testing/slave_process.h"

namespace dryx::e2e {

using testing::Changes;
using testing::HandOverRequest;
using testing::Ip;
using testing::PictureDifference;
using testing::RecordingLog;
using testing::RecordingObserver;
using testing::ReferencePicture;
using testing::RoomScene;
using testing::SampleScene;
using testing::Site;
using testing::SlaveProcess;
using testing::SpheresScene;
using testing::TowersScene;

// The addresses of the test at `site`, its own row of the loopback table: the coordinator binds
// At(site, 1), its slaves are At(site, 4 + k), k from 0 to 3 (four on a boundary of four, so a
// /31 holds slaves 2 and 3). No two tests share an address, so parallel runs never meet.
inline uint32_t CoordinatorAddress(Site site) { return testing::At(site, 1); }
inline uint32_t SlaveAddress(Site site, int k) {
  return testing::At(site, 4 + static_cast<uint32_t>(k));
}

// Rows that no renderer makes, for scripted slaves to send: byte (y, x, c) of the picture.
// `salt` tells two senders apart.
inline std::vector<uint8_t> PatternRow(uint32_t y, uint32_t x0, uint32_t x1, uint8_t salt) {
  std::vector<uint8_t> row;
  for (uint32_t x = x0; x <= x1; ++x) {
    for (uint32_t c = 0; c < 3; ++c) row.push_back(static_cast<uint8_t>(x * 3 + c + y * 7 + salt));
  }
  return row;
}

// The whole width x height picture of PatternRow rows, top row first.
inline std::vector<uint8_t> PatternPicture(uint32_t width, uint32_t height, uint8_t salt) {
  std::vector<uint8_t> picture;
  for (uint32_t y = 0; y < height; ++y) {
    const std::vector<uint8_t> row = PatternRow(y, 0, width - 1, salt);
    picture.insert(picture.end(), row.begin(), row.end());
  }
  return picture;
}

}  // namespace dryx::e2e
