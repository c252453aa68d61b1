// What the end-to-end tests share beyond the test kit: the loopback addresses of each test, and
// the kit's recorders, sample requests and slave processes under the names the tests use.
#pragma once

#include <cstdint>

#include "coordinator/coordinator.h"
#include "testing/addresses.h"
#include "testing/recording_console.h"
#include "testing/recording_observer.h"
#include "testing/sample_requests.h"
#include "testing/slave_process.h"

namespace dryx::e2e {

using testing::Changes;
using testing::HandOverRequest;
using testing::Ip;
using testing::PictureDifference;
using testing::RecordingConsole;
using testing::RecordingObserver;
using testing::ReferencePicture;
using testing::RoomScene;
using testing::SampleScene;
using testing::SlaveProcess;
using testing::SpheresScene;
using testing::TowersScene;

// The addresses of test number `n` (1 to 63): the coordinator binds 127.0.7.n, its slaves are
// 127.0.8.(4n + k), k from 0 to 3. No two tests share an address, so parallel runs never meet.
inline uint32_t CoordinatorAddress(int n) { return Ip(127, 0, 7, n); }
inline uint32_t SlaveAddress(int n, int k) { return Ip(127, 0, 8, 4 * n + k); }

}  // namespace dryx::e2e
