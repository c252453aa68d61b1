#include "ui/qt/progress_feed.h"

#include <algorithm>

namespace dryx {

ProgressFeed::ProgressFeed(FrontEndPort& port, QObject* parent) : QObject(parent), port_(port) {
  connect(&timer_, &QTimer::timeout, this, &ProgressFeed::Read);
  timer_.start(kIntervalMs);
}

void ProgressFeed::Read() {
  latest_ = port_.Progress();
  emit updated();
}

const RequestProgress* ProgressFeed::Find(uint32_t request_id) const {
  const auto it =
      std::find_if(latest_.requests.begin(), latest_.requests.end(),
                   [request_id](const RequestProgress& r) { return r.request_id == request_id; });
  return it == latest_.requests.end() ? nullptr : &*it;
}

}  // namespace dryx
