// PreviewSet: the preview windows of the requests, by request id. The core's threads announce a
// new request, a caption and a finished request with the Post calls (any thread, never
// blocking); the windows are made and changed on the UI thread, in the order of the calls.
// A closed window is forgotten and reported to the coordinator (ClosePreview), which frees the
// picture and the finished slot as it decides. The windows follow the set's ProgressFeed (the
// control panel's), so that they show the figures the panel shows.
#pragma once

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "coordinator/front_end_port.h"
#include "core/picture.h"
#include "ui/qt/preview_window.h"
#include "ui/qt/progress_feed.h"
#include "ui/qt/ui_inbox.h"

namespace dryx {

class PreviewSet : public QObject {
  Q_OBJECT

 public:
  // `port` outlives the set. Create on the UI thread.
  explicit PreviewSet(FrontEndPort& port, QObject* parent = nullptr);
  // Deletes the windows still open (at exit), without reporting them closed.
  ~PreviewSet() override;

  // From any thread.
  void PostOpen(uint32_t request_id, uint32_t width, uint32_t height,
                std::shared_ptr<const Picture> picture);
  void PostCaption(uint32_t request_id, const std::string& caption);
  void PostFinished(uint32_t request_id);

  // UI thread: the open window of a request, or null; the ids of the open windows.
  [[nodiscard]] PreviewWindow* window(uint32_t request_id) const;
  [[nodiscard]] std::vector<uint32_t> open_ids() const;
  // UI thread: the feed the windows take their figures from, the open ones and those to come.
  void SetProgressFeed(ProgressFeed* feed);

 signals:
  // A window was opened (on the UI thread).
  void opened(uint32_t request_id);

 private:
  void Open(uint32_t request_id, uint32_t width, uint32_t height,
            std::shared_ptr<const Picture> picture);
  void Closed(uint32_t request_id);

  FrontEndPort& port_;
  UiInbox inbox_;
  std::map<uint32_t, QPointer<PreviewWindow>> windows_;  // UI thread only
  QPointer<ProgressFeed> feed_;                          // UI thread only
};

}  // namespace dryx
