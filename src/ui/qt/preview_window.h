// PreviewWindow: the window of one request, captioned "Request %d (%dx%d)", whose client area is
// exactly the picture's width x height and shows the picture as the job runners fill it in
// (black until rows arrive, row 0 at the top), then the finished picture until it is closed.
//
// It lives on the UI thread and reads the pixels only through its Picture handle
// (Picture::CopyRowsTo, the picture's own lock), never through the Global lock. Repaints are
// coalesced: a 16 ms timer compares the picture's revision with the one last painted and
// repaints when it moved, so a window repaints at most about 60 times a second however many rows
// arrive, and no job runner ever waits for a paint.
//
// Its context menu and Ctrl+S offer "Save Picture As...", which writes the picture as PNG.
// Closing the window emits closed(id); the window then deletes itself.
#pragma once

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/picture.h"

class QAction;

namespace dryx {

class PreviewWindow : public QWidget {
  Q_OBJECT

 public:
  PreviewWindow(uint32_t request_id, uint32_t width, uint32_t height,
                std::shared_ptr<const Picture> picture, QWidget* parent = nullptr);
  ~PreviewWindow() override;

  [[nodiscard]] uint32_t request_id() const { return request_id_; }
  // The picture shown (null for a request without one).
  [[nodiscard]] const Picture* picture() const { return picture_.get(); }
  // Every job is done: a last repaint once the final rows are in, then the timer stops.
  void SetFinished();
  // True once every job of the request is done.
  [[nodiscard]] bool finished() const { return finished_; }
  // Writes the picture as PNG; on failure `error` says why.
  [[nodiscard]] bool SavePng(const QString& path, QString& error) const;
  // Paints done so far (tests check the coalescing).
  [[nodiscard]] int paint_count() const { return paint_count_; }
  // The revision of the picture that the last paint showed.
  [[nodiscard]] uint64_t painted_revision() const { return painted_revision_; }
  [[nodiscard]] QAction* save_action() const { return save_action_; }

  // "Request %d (%dx%d)" as the caption's 32-byte buffer holds it (at most 31 characters).
  [[nodiscard]] static QString Caption(uint32_t request_id, uint32_t width, uint32_t height);

 signals:
  void closed(uint32_t request_id);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Tick();
  void SaveAs();

  const uint32_t request_id_;
  const std::shared_ptr<const Picture> picture_;
  std::vector<uint8_t> pixels_;  // the copy the paint draws from
  QImage image_;                 // wraps pixels_ (blue, green, red; rows `stride` apart)
  QTimer repaint_timer_;
  uint64_t painted_revision_ = 0;
  bool finished_ = false;
  bool closed_ = false;
  int paint_count_ = 0;
  QAction* save_action_ = nullptr;
};

}  // namespace dryx
