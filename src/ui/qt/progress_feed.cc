/*
 * Each timer tick stores the port's figures in latest_ before emitting updated(), so followers
 * find the new reading there.
 */
#include "ui/qt/progress_feed.h"

namespace dryx {

ProgressFeed::ProgressFeed(FrontEndPort& port, QObject* parent) : QObject(parent), port_(port) {
  connect(&timer_, &QTimer::timeout, this, &ProgressFeed::Read);
  timer_.start(kIntervalMs);
}

void ProgressFeed::Read() {
  latest_ = port_.Progress();
  emit updated();
}

}  // namespace dryx
