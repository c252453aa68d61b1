#include "ui/qt/hinted_list.h"

#include <QPainter>

namespace dryx {

namespace {

constexpr int kHintMargin = 6;  // pixels between the hint and the list's border

}  // namespace

HintedList::HintedList(QWidget* parent) : QListWidget(parent) {
  // The first line and the last one going repaint the viewport, hint and all.
  connect(model(), &QAbstractItemModel::rowsInserted, viewport(), qOverload<>(&QWidget::update));
  connect(model(), &QAbstractItemModel::rowsRemoved, viewport(), qOverload<>(&QWidget::update));
}

void HintedList::SetHint(const QString& hint) {
  hint_ = hint;
  viewport()->update();
}

void HintedList::paintEvent(QPaintEvent* event) {
  QListWidget::paintEvent(event);
  if (!hint_shown()) return;
  QPainter painter(viewport());
  painter.setPen(palette().color(QPalette::Disabled, QPalette::Text));
  const QRect room =
      viewport()->rect().adjusted(kHintMargin, kHintMargin, -kHintMargin, -kHintMargin);
  painter.drawText(room, Qt::AlignCenter | Qt::TextWordWrap, hint_);
}

}  // namespace dryx
