// Requests: one picture to be rendered, from the scheduler's intake until its preview is closed.
// The RequestTable holds every live request; CompleteRequest (core/request_changes.h) moves a
// request whose jobs are all done into the FinishedRequestTable, where it stays, picture and all,
// while its preview window is open. Every field is guarded by the Global lock (the tables are the
// store's).
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "core/picture.h"
#include "core/table.h"

namespace dryx {

inline constexpr int kRequestSlots = 16;
inline constexpr int kFinishedSlots = 16;
// FindRequestSlot's "no such request": one past the last slot.
inline constexpr int kNoRequestSlot = kRequestSlots;

// Where a request stands, changed only by the request changes (core/request_changes.h).
enum class RequestState : int32_t {
  kStaging = 0,     // the staging record, or a request taken in and not yet listed
  kPending = 1,     // waiting for a slave
  kWorking = 2,     // slaves work on it
  kFailed = 3,      // it cannot be rendered: it gets no more slaves and ends when its jobs do
  kCancelling = 4,  // the operator cancelled it: its jobs are being stopped
};

// The 40-byte BITMAPINFOHEADER describing the pixel buffer (bottom-up 24-bit, no compression).
struct BitmapInfoHeader {
  uint32_t biSize = 0;
  int32_t biWidth = 0;
  int32_t biHeight = 0;
  uint16_t biPlanes = 0;
  uint16_t biBitCount = 0;
  uint32_t biCompression = 0;
  uint32_t biSizeImage = 0;
  int32_t biXPelsPerMeter = 0;
  int32_t biYPelsPerMeter = 0;
  uint32_t biClrUsed = 0;
  uint32_t biClrImportant = 0;

  // The 40 bytes, little-endian, as the bitmap format stores them.
  [[nodiscard]] std::array<uint8_t, 40> Serialize() const;
};

// The header for a width x height picture: size 40, the height positive, 1 plane, 24 bits,
// BI_RGB, image size stride x height (cut to 32 bits, as the field is).
[[nodiscard]] BitmapInfoHeader MakeBitmapHeader(uint32_t width, uint32_t height);

struct RequestRecord {
  uint32_t request_id = 0;  // from the RequestId counter at intake; 0 in the staging record
  uint32_t width = 0;
  uint32_t height = 0;
  char aa_threshold[5] = {};  // the threshold text as typed (at most 3 characters), NUL-padded
  bool aa_enabled = false;
  std::shared_ptr<Picture> picture;  // null in the staging record
  BitmapInfoHeader header;
  RequestState state = RequestState::kStaging;
  // True while the request's preview is open. The front end closes it through the coordinator;
  // a request whose preview is closed holds no finished slot.
  bool preview_open = false;
  int32_t list_index = 0;  // informational: lines are found again by their text
};

using RequestTable = FixedTable<RequestRecord, kRequestSlots>;
using FinishedRequestTable = FixedTable<RequestRecord, kFinishedSlots>;

// The lowest live slot holding `request_id`, or kNoRequestSlot (16).
[[nodiscard]] int FindRequestSlot(const RequestTable& table, uint32_t request_id);

}  // namespace dryx
