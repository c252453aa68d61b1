#include "ui/qt/ui_inbox.h"

#include <QCoreApplication>
#include <QEvent>

#include <utility>

namespace dryx {

UiInbox::UiInbox(QObject* parent) : QObject(parent) {}

UiInbox::~UiInbox() = default;

void UiInbox::Post(std::function<void()> task) {
  bool wake = false;
  {
    MutexLock lock(mu_);
    tasks_.push_back(std::move(task));
    wake = !wake_pending_;
    wake_pending_ = true;
  }
  // postEvent is safe from any thread; one wake-up serves every task queued until the drain.
  if (wake) QCoreApplication::postEvent(this, new QEvent(QEvent::User));
}

void UiInbox::Drain() {
  std::vector<std::function<void()>> tasks;
  {
    MutexLock lock(mu_);
    tasks.swap(tasks_);
    wake_pending_ = false;
  }
  for (auto& task : tasks) task();
}

bool UiInbox::event(QEvent* e) {
  // Looking at the event's type would read memory that the posting thread wrote under Qt's
  // locks; draining on any event is harmless, so the event is not inspected.
  Drain();
  return QObject::event(e);
}

}  // namespace dryx
