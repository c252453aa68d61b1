// CoordinatorObserver: how the core reports to a front end (the console or the windows). Every
// call comes from a core thread, often with the Global lock held, so an observer must not block
// and must not call back into the core: it records what it needs and hands it to its own thread
// (the window front end posts queued events). The list changes come through ListObserver.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/operator_lists.h"
#include "core/picture.h"

namespace dryx {

class CoordinatorObserver : public ListObserver {
 public:
  // A request was accepted: its preview opens, showing `picture` (all black at first). The
  // handle stays valid as long as the observer keeps it, whatever the core does.
  virtual void OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                             std::shared_ptr<const Picture> picture) = 0;
  // Rows arrived in the request's picture: repaint when convenient (coalesced by the observer).
  virtual void OnPictureChanged(uint32_t request_id) = 0;
  // The preview's caption changes (the failure caption "Request %d has failed, check files!").
  virtual void OnCaption(uint32_t request_id, const std::string& caption) = 0;
  // Every job of the request is done: the request has left the Requests list.
  virtual void OnRequestFinished(uint32_t request_id) = 0;
};

// An observer that ignores everything (tests that look only at tables and lists).
class NullObserver : public CoordinatorObserver {
 public:
  void OnListChange(const ListChange&) override {}
  void OnPreviewOpen(uint32_t, uint32_t, uint32_t, std::shared_ptr<const Picture>) override {}
  void OnPictureChanged(uint32_t) override {}
  void OnCaption(uint32_t, const std::string&) override {}
  void OnRequestFinished(uint32_t) override {}
};

// Several front ends on one core (the console and the web side): every report goes to each
// observer in turn, the first one first. The list is fixed before the coordinator starts.
class FanOutObserver : public CoordinatorObserver {
 public:
  explicit FanOutObserver(std::vector<CoordinatorObserver*> observers)
      : observers_(std::move(observers)) {}
  void OnListChange(const ListChange& change) override {
    for (CoordinatorObserver* o : observers_) o->OnListChange(change);
  }
  void OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                     std::shared_ptr<const Picture> picture) override {
    for (CoordinatorObserver* o : observers_) o->OnPreviewOpen(request_id, width, height, picture);
  }
  void OnPictureChanged(uint32_t request_id) override {
    for (CoordinatorObserver* o : observers_) o->OnPictureChanged(request_id);
  }
  void OnCaption(uint32_t request_id, const std::string& caption) override {
    for (CoordinatorObserver* o : observers_) o->OnCaption(request_id, caption);
  }
  void OnRequestFinished(uint32_t request_id) override {
    for (CoordinatorObserver* o : observers_) o->OnRequestFinished(request_id);
  }

 private:
  const std::vector<CoordinatorObserver*> observers_;
};

}  // namespace dryx
