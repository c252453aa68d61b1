#include "ui/qt/picture_view.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <utility>

namespace dryx {

namespace {

// The outline: a light line with a dark one inside it, visible on any picture.
const QColor kOutlineLight(255, 214, 0);
const QColor kOutlineDark(0, 0, 0);
const QColor kNameBackground(0, 0, 0, 170);

}  // namespace

PictureView::PictureView(uint32_t width, uint32_t height, std::shared_ptr<const Picture> picture,
                         QWidget* parent)
    : QWidget(parent),
      base_(std::max<int>(static_cast<int>(std::min<uint32_t>(width, 1u << 30)), 1),
            std::max<int>(static_cast<int>(std::min<uint32_t>(height, 1u << 30)), 1)),
      picture_(std::move(picture)) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  if (picture_ != nullptr && picture_->width() > 0 && picture_->height() > 0) {
    pixels_.assign(picture_->stride() * picture_->height(), 0);
    image_ = QImage(pixels_.data(), static_cast<int>(picture_->width()),
                    static_cast<int>(picture_->height()),
                    static_cast<qsizetype>(picture_->stride()), QImage::Format_BGR888);
  }
  resize(base_);
}

bool PictureView::IsWholeZoom(double zoom) {
  return zoom >= 1.0 && std::abs(zoom - std::round(zoom)) < 1e-9;
}

QSize PictureView::ScaledSize(double zoom) const {
  return {std::max(1, static_cast<int>(std::lround(base_.width() * zoom))),
          std::max(1, static_cast<int>(std::lround(base_.height() * zoom)))};
}

void PictureView::SetZoom(double zoom) {
  zoom_ = zoom;
  resize(ScaledSize(zoom));
  update();
}

void PictureView::SetStrips(std::vector<StripOutline> strips) {
  strips_ = std::move(strips);
  if (outlined_) update();
}

void PictureView::SetOutlined(bool on) {
  outlined_ = on;
  update();
}

void PictureView::paintEvent(QPaintEvent* event) {
  ++paint_count_;
  QPainter painter(this);
  if (image_.isNull()) {
    painter.fillRect(event->rect(), Qt::black);
  } else {
    // The revision is read before the copy: a row stored during the copy moves it again, and
    // the next tick repaints.
    painted_revision_ = picture_->revision();
    picture_->CopyRowsTo(pixels_);
    if (zoom_ == 1.0) {
      painter.drawImage(event->rect().topLeft(), image_, event->rect());
    } else {
      // Only the part in need of paint: scrolled at a high zoom, that is a small part.
      painter.setRenderHint(QPainter::SmoothPixmapTransform, !IsWholeZoom(zoom_));
      const QRectF target(event->rect());
      const double sx = image_.width() / static_cast<double>(width());
      const double sy = image_.height() / static_cast<double>(height());
      const QRectF source(target.x() * sx, target.y() * sy, target.width() * sx,
                          target.height() * sy);
      painter.drawImage(target, image_, source);
    }
  }
  if (outlined_) PaintOutlines(painter);
}

void PictureView::PaintOutlines(QPainter& painter) const {
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const QFontMetrics metrics(font());
  for (const StripOutline& strip : strips_) {
    const int left = static_cast<int>(std::lround(strip.x_begin * zoom_));
    const int right = static_cast<int>(std::lround(strip.x_end * zoom_)) - 1;
    const int top = static_cast<int>(std::lround(strip.y_begin * zoom_));
    const int bottom = static_cast<int>(std::lround(strip.y_end * zoom_)) - 1;
    if (right < left || bottom < top) continue;
    const QRect box(QPoint(left, top), QPoint(right, bottom));
    painter.setPen(QPen(kOutlineLight, 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(box.adjusted(0, 0, -1, -1));
    if (box.width() > 2 && box.height() > 2) {
      painter.setPen(QPen(kOutlineDark, 1));
      painter.drawRect(box.adjusted(1, 1, -2, -2));
    }
    // The slave's name at the box's top, cut to its width; a box too low for it goes without.
    const QString name = metrics.elidedText(QString::fromStdString(strip.slave), Qt::ElideRight,
                                            std::max(0, box.width() - 8));
    if (name.isEmpty() || box.height() < metrics.height() + 4) continue;
    const QRect text(box.left() + 2, box.top() + 2, metrics.horizontalAdvance(name) + 4,
                     metrics.height());
    painter.fillRect(text, kNameBackground);
    painter.setPen(kOutlineLight);
    painter.drawText(text, Qt::AlignCenter, name);
  }
}

}  // namespace dryx
