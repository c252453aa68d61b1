// HistoryWindow: "dRyx History", the ended requests a state directory (--state) keeps, newest
// first, with the console's `history` columns (id, size, main scene, outcome with its reason,
// accepted, duration, rows per slave), and "Resubmit" for the selected one: its kept files and
// size handed over as a new request, as the New Request dialog's OK does. Opened from the
// control panel's "History..." button; read again by "Refresh", when opened and after a
// resubmit. Without a state directory the list is empty and says so.
#pragma once

#include <QDialog>
#include <QTimer>
#include <cstdint>

#include "coordinator/front_end_port.h"

class QLabel;
class QPushButton;
class QTreeWidget;

namespace dryx {

class HistoryWindow : public QDialog {
  Q_OBJECT

 public:
  // `port` outlives the window. Create on the UI thread.
  explicit HistoryWindow(FrontEndPort& port, QWidget* parent = nullptr);

  // Reads the history again (the port's History, kShown entries).
  void Refresh();

  [[nodiscard]] QTreeWidget* list() const { return list_; }
  [[nodiscard]] QPushButton* resubmit_button() const { return resubmit_; }
  [[nodiscard]] QPushButton* refresh_button() const { return refresh_; }
  // The last answer: "Request 5 accepted.", a refusal, or the empty-history hint.
  [[nodiscard]] QLabel* note() const { return note_; }

  static constexpr int kShown = 100;

 private:
  void Resubmit();
  void PollHandOver();

  FrontEndPort& port_;
  QTreeWidget* list_ = nullptr;
  QPushButton* refresh_ = nullptr;
  QPushButton* resubmit_ = nullptr;
  QLabel* note_ = nullptr;
  QTimer poll_;  // the hand-over of a resubmit, polled without blocking the event loop
  int polls_ = 0;
};

}  // namespace dryx
