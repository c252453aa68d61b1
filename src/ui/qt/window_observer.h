// WindowObserver: the coordinator's observer in the window front end. It is called on the core's
// threads, often with the Global lock held, and only queues: list changes go to the control
// panel's mirror, previews and captions to the PreviewSet; a changed picture only counts a row
// (the preview's own timer notices the new revision). Nothing here blocks or calls back into the
// core.
#pragma once

#include "core/observer.h"
#include "ui/qt/control_panel.h"
#include "ui/qt/preview_set.h"

namespace dryx {

class WindowObserver final : public CoordinatorObserver {
 public:
  // Both outlive the observer's use: detach it (shut the coordinator down) before they go.
  WindowObserver(ControlPanel& panel, PreviewSet& previews) : panel_(panel), previews_(previews) {}

  void OnListChange(const ListChange& change) override { panel_.OnListChange(change); }
  void OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                     std::shared_ptr<const Picture> picture) override {
    previews_.PostOpen(request_id, width, height, std::move(picture));
  }
  void OnPictureChanged(uint32_t) override { panel_.CountRow(); }
  void OnCaption(uint32_t request_id, const std::string& caption) override {
    previews_.PostCaption(request_id, caption);
  }
  void OnRequestFinished(uint32_t request_id) override { previews_.PostFinished(request_id); }

 private:
  ControlPanel& panel_;
  PreviewSet& previews_;
};

}  // namespace dryx
