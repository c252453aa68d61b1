// PictureView: the drawing surface of a preview window. It shows a request's picture at a zoom
// factor (its size is the picture's times the zoom, so a scroll area around it scrolls) and, on
// request, the outline of each part of the picture with the name of the slave that renders or
// delivered it.
//
// It reads the pixels only through its Picture handle (Picture::CopyRowsTo, the picture's own
// lock): each paint copies the rows into the view's buffer first, so a paint never waits for the
// Global lock. At a whole zoom factor (100%, 200%, ...) every picture pixel becomes a square of
// screen pixels, without smoothing; other factors are smoothed so that a picture shrunk to fit
// stays readable. The outlines are drawn over the picture on screen only: nothing here writes
// into the picture, so a saved PNG never carries them. UI thread only.
#pragma once

#include <QImage>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/picture.h"

namespace dryx {

// One box of the outlines, in picture pixels: columns [x_begin, x_end) of rows [y_begin, y_end),
// the slave's name at its top.
struct StripOutline {
  int x_begin = 0;
  int x_end = 0;
  int y_begin = 0;
  int y_end = 0;
  std::string slave;
};

class PictureView : public QWidget {
  Q_OBJECT

 public:
  // `width` x `height` is the request's size; `picture` may be null (nothing to show: black).
  PictureView(uint32_t width, uint32_t height, std::shared_ptr<const Picture> picture,
              QWidget* parent = nullptr);

  // The zoom factor (1: one screen pixel per picture pixel); the view resizes to match.
  void SetZoom(double zoom);
  [[nodiscard]] double zoom() const { return zoom_; }
  // The request's size in picture pixels (a 0-pixel side counts as 1, as a window cannot be
  // empty) and that size times `zoom`, rounded.
  [[nodiscard]] QSize picture_size() const { return base_; }
  [[nodiscard]] QSize ScaledSize(double zoom) const;

  // The boxes to outline and whether to draw them.
  void SetStrips(std::vector<StripOutline> strips);
  void SetOutlined(bool on);
  [[nodiscard]] bool outlined() const { return outlined_; }
  [[nodiscard]] const std::vector<StripOutline>& strips() const { return strips_; }

  [[nodiscard]] const Picture* picture() const { return picture_.get(); }
  // Paints done so far, and the picture's revision that the last paint showed.
  [[nodiscard]] int paint_count() const { return paint_count_; }
  [[nodiscard]] uint64_t painted_revision() const { return painted_revision_; }
  // True when a paint at this zoom maps picture pixels to screen pixels without smoothing.
  [[nodiscard]] static bool IsWholeZoom(double zoom);

  [[nodiscard]] QSize sizeHint() const override { return size(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void PaintOutlines(QPainter& painter) const;

  const QSize base_;
  const std::shared_ptr<const Picture> picture_;
  std::vector<uint8_t> pixels_;  // the copy the paint draws from
  QImage image_;                 // wraps pixels_ (blue, green, red; rows `stride` apart)
  double zoom_ = 1.0;
  bool outlined_ = false;
  std::vector<StripOutline> strips_;
  uint64_t painted_revision_ = 0;
  int paint_count_ = 0;
};

}  // namespace dryx
