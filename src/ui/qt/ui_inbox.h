// UiInbox: how core threads hand work to the UI thread without ever waiting for it.
//
// Post() appends a task under the inbox's own lock (innermost: callers may hold the Global lock,
// the Slave Table lock and the operator lists' lock) and, when the inbox was empty, wakes the UI
// thread with a bare QEvent. The UI thread runs every queued task, in the order they were posted,
// from its event loop. All the data a task carries travels through the inbox's lock, never inside
// a Qt event, so the hand-over is ordered for the thread sanitizer too (Qt's own locks are
// invisible to it).
#pragma once

#include <QObject>

#include <functional>
#include <vector>

#include "platform/mutex.h"

namespace dryx {

class UiInbox : public QObject {
 public:
  // The inbox belongs to the thread that creates it (the UI thread); its tasks run there.
  explicit UiInbox(QObject* parent = nullptr);
  ~UiInbox() override;

  // Queues `task` for the UI thread. Safe from any thread; never blocks beyond the inner lock.
  void Post(std::function<void()> task);
  // Runs the queued tasks now, in order (UI thread only). Tasks posted while they run wait for
  // the next wake-up.
  void Drain();

 protected:
  // Every event the inbox receives drains it; the wake-up event itself is never inspected.
  bool event(QEvent* e) override;

 private:
  Mutex mu_;
  std::vector<std::function<void()>> tasks_ GUARDED_BY(mu_);
  bool wake_pending_ GUARDED_BY(mu_) = false;
};

}  // namespace dryx
