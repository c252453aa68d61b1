#include "core/request_table.h"

namespace dryx {

namespace {

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, 40> BitmapInfoHeader::Serialize() const {
  std::array<uint8_t, 40> b{};
  Put32(&b[0], biSize);
  Put32(&b[4], static_cast<uint32_t>(biWidth));
  Put32(&b[8], static_cast<uint32_t>(biHeight));
  b[12] = static_cast<uint8_t>(biPlanes);
  b[13] = static_cast<uint8_t>(biPlanes >> 8);
  b[14] = static_cast<uint8_t>(biBitCount);
  b[15] = static_cast<uint8_t>(biBitCount >> 8);
  Put32(&b[16], biCompression);
  Put32(&b[20], biSizeImage);
  Put32(&b[24], static_cast<uint32_t>(biXPelsPerMeter));
  Put32(&b[28], static_cast<uint32_t>(biYPelsPerMeter));
  Put32(&b[32], biClrUsed);
  Put32(&b[36], biClrImportant);
  return b;
}

BitmapInfoHeader MakeBitmapHeader(uint32_t width, uint32_t height) {
  BitmapInfoHeader h;
  h.biSize = 40;
  h.biWidth = static_cast<int32_t>(width);
  h.biHeight = static_cast<int32_t>(height);
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biCompression = 0;  // BI_RGB
  h.biSizeImage = static_cast<uint32_t>(Stride(width) * height);
  return h;
}

int FindRequestSlot(const RequestTable& table, uint32_t request_id) {
  const int slot =
      table.FindFirst([&](const RequestRecord& r) { return r.request_id == request_id; });
  return slot < 0 ? kNoRequestSlot : slot;
}

}  // namespace dryx
