#include "ui/qt/preview_set.h"

#include <utility>

namespace dryx {

PreviewSet::PreviewSet(FrontEndPort& port, QObject* parent) : QObject(parent), port_(port) {}

PreviewSet::~PreviewSet() {
  for (auto& [id, window] : windows_) delete window.data();
}

void PreviewSet::PostOpen(uint32_t request_id, uint32_t width, uint32_t height,
                          std::shared_ptr<const Picture> picture) {
  inbox_.Post([this, request_id, width, height, picture = std::move(picture)]() mutable {
    Open(request_id, width, height, std::move(picture));
  });
}

void PreviewSet::PostCaption(uint32_t request_id, const std::string& caption) {
  inbox_.Post([this, request_id, caption] {
    if (PreviewWindow* w = window(request_id)) w->setWindowTitle(QString::fromStdString(caption));
  });
}

void PreviewSet::PostFinished(uint32_t request_id) {
  inbox_.Post([this, request_id] {
    if (PreviewWindow* w = window(request_id)) w->SetFinished();
  });
}

PreviewWindow* PreviewSet::window(uint32_t request_id) const {
  const auto it = windows_.find(request_id);
  return it == windows_.end() ? nullptr : it->second.data();
}

std::vector<uint32_t> PreviewSet::open_ids() const {
  std::vector<uint32_t> ids;
  for (const auto& [id, window] : windows_) {
    if (window != nullptr) ids.push_back(id);
  }
  return ids;
}

void PreviewSet::SetProgressFeed(ProgressFeed* feed) {
  feed_ = feed;
  for (auto& [id, window] : windows_) {
    if (window != nullptr) window->FollowFeed(feed);
  }
}

void PreviewSet::Open(uint32_t request_id, uint32_t width, uint32_t height,
                      std::shared_ptr<const Picture> picture) {
  if (window(request_id) != nullptr) return;  // request ids are never reused
  auto* w = new PreviewWindow(request_id, width, height, std::move(picture), &port_);
  connect(w, &PreviewWindow::closed, this, &PreviewSet::Closed);
  if (feed_ != nullptr) w->FollowFeed(feed_);
  windows_[request_id] = w;
  w->show();
  emit opened(request_id);
}

void PreviewSet::Closed(uint32_t request_id) {
  windows_.erase(request_id);
  port_.ClosePreview(request_id);
}

}  // namespace dryx
