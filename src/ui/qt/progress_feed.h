// ProgressFeed: the one reading of the farm's figures (FrontEndPort::Progress, the progress
// board's) that every window shows. The control panel's status line and each preview's status
// bar and outlines all take a request's percent, ETA and strips from the same reading and format
// them with progress_text.h, so no two windows disagree at the same moment, as they did when
// each read the board on its own clock.
//
// It reads twice a second, and whenever Read is called; every reading is announced by updated(),
// which the followers handle at once (the next reading waits for the event loop). UI thread
// only.
#pragma once

#include <QObject>
#include <QTimer>

#include "coordinator/front_end_port.h"
#include "core/progress.h"

namespace dryx {

class ProgressFeed : public QObject {
  Q_OBJECT

 public:
  static constexpr int kIntervalMs = 500;  // the figures change slowly; a reading is a snapshot

  // `port` outlives the feed. The timer starts here.
  explicit ProgressFeed(FrontEndPort& port, QObject* parent = nullptr);

  // Reads the figures now and announces them.
  void Read();
  // The last reading (empty before the first).
  [[nodiscard]] const FarmProgress& latest() const { return latest_; }

 signals:
  void updated();

 private:
  FrontEndPort& port_;
  QTimer timer_;
  FarmProgress latest_;
};

}  // namespace dryx
