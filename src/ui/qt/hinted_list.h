// HintedList: a list box that shows a greyed hint while it has no line, such as the control
// panel's Slaves list telling how to bring the first slave in. The hint is drawn over the empty
// viewport, never inserted as an item: the list's lines stay exactly the core's. UI thread only.
#pragma once

#include <QListWidget>
#include <QString>

namespace dryx {

class HintedList : public QListWidget {
  Q_OBJECT

 public:
  explicit HintedList(QWidget* parent = nullptr);

  void SetHint(const QString& hint);
  [[nodiscard]] const QString& hint() const { return hint_; }
  // True while the hint is drawn: the list is empty and has a hint.
  [[nodiscard]] bool hint_shown() const { return count() == 0 && !hint_.isEmpty(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString hint_;
};

}  // namespace dryx
