// ControlPanel: the operator's main window, "dRyx Control". Two commands at the top
// ("NewRequest..." and "Call for slaves..."), the Requests, Jobs and Slaves lists, the two Exit
// buttons, a status line with the number of known slaves, the rows received per second and each
// live request's percent and ETA (from its ProgressFeed, whose readings the previews share), and
// under it a collapsible pane of
// the console's lines ("Log", closed at first; opening it grows the window downwards, so the
// lists and the status line keep their places).
//
// While no slave is known, the empty Slaves list shows a greyed hint (press "Call for slaves..."
// or start slaves with --coordinator); the hint is drawn, not a line.
//
// The panel never writes a list line. It mirrors the core's operator lists: it is their
// ListObserver, and every change the core makes (from the scheduler, the listener and the job
// runners, under the Global lock) is queued to the UI thread and applied there in the same order
// at the same index, so each widget holds exactly the core's list. The UI thread never waits for
// the Global lock.
//
// "NewRequest..." opens the New Request dialog filled in as the last accepted request was (size,
// threshold, anti-aliasing), so a series of requests is not typed again.
//
// Exits: the two Exit buttons emit exitRequested (the front end tells the slaves and shuts the
// coordinator down), after a confirmation while the Requests list holds a line (a request is
// still rendering or waiting); neither is a default button, so Enter never exits. The window's
// close button asks for confirmation and, on Yes, ends the process at once with exit code 1;
// Escape does nothing.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPointer>

#include <atomic>
#include <cstdint>

#include "coordinator/front_end_port.h"
#include "core/operator_lists.h"
#include "platform/log.h"
#include "ui/qt/hinted_list.h"
#include "ui/qt/history_window.h"
#include "ui/qt/log_pane.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/progress_feed.h"
#include "ui/qt/ui_inbox.h"

class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace dryx {

class ControlPanel : public QDialog, public ListObserver {
  Q_OBJECT

 public:
  // `port` and `log` outlive the panel. Create on the UI thread.
  ControlPanel(FrontEndPort& port, Log& log, QWidget* parent = nullptr);
  ~ControlPanel() override;

  // ListObserver: from any thread, usually with the Global lock held. Queues the change.
  void OnListChange(const ListChange& change) override;
  // One row reached a picture: from any thread, an atomic count only.
  void CountRow() { rows_.fetch_add(1, std::memory_order_relaxed); }

  // The widgets, for the front end and the tests.
  [[nodiscard]] QListWidget* list(ListId id) const;
  [[nodiscard]] QPushButton* new_request_button() const { return new_request_; }
  [[nodiscard]] QPushButton* call_button() const { return call_; }
  // The slaves that "Call for slaves..." calls by name besides its broadcast (Enter in it presses
  // the button); empty: the broadcast alone.
  [[nodiscard]] QLineEdit* call_names_field() const { return call_names_; }
  [[nodiscard]] QPushButton* exit_button() const { return exit_; }
  [[nodiscard]] QPushButton* exit_kill_button() const { return exit_kill_; }
  [[nodiscard]] QLabel* status_line() const { return status_; }
  [[nodiscard]] QToolButton* log_toggle() const { return log_toggle_; }
  [[nodiscard]] LogPane* log_pane() const { return log_pane_; }
  // "History...", beside the log's toggle: opens the History window (history_window.h), or
  // raises it with its list read again.
  [[nodiscard]] QToolButton* history_button() const { return history_button_; }
  [[nodiscard]] HistoryWindow* history_window() const { return history_window_; }
  // The open New Request dialog, or null.
  [[nodiscard]] NewRequestDialog* new_request_dialog() const { return dialog_; }
  // The open close confirmation, or null.
  [[nodiscard]] QMessageBox* close_confirmation() const { return confirm_; }
  // The open "exit while a request works" confirmation, or null.
  [[nodiscard]] QMessageBox* exit_confirmation() const { return exit_confirm_; }

  // The figures' one reading for every window: the status line shows each of its readings, and
  // the previews follow it too (PreviewSet::SetProgressFeed).
  [[nodiscard]] ProgressFeed& progress_feed() { return feed_; }
  // Reads the figures now (ProgressFeed::Read, as its timer does twice a second): the status
  // line shows the slave count, the rows counted since the last reading and the requests'
  // progress, and every preview that follows the feed the same reading.
  void RefreshStatus();
  // A note that ends the status line for good, e.g. the scheduling mode when it is not the
  // plain one ("" by default: the line as it always was).
  void SetModeNote(const QString& note);

 signals:
  // "Exit" (false) or "Exit && Kill Slaves" (true) was pressed.
  void exitRequested(bool kill_slaves);

 public slots:
  // Escape: does nothing (the panel ends only through its Exit buttons or a confirmed close).
  void reject() override;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildWidgets();
  void BuildLayout();
  void SetTabOrder();
  void Connect();
  void OpenNewRequest();
  void CallForSlaves();
  void ConfirmClose();
  void AskExit(bool kill_slaves);
  void Apply(const ListChange& change);
  void ShowLog(bool on);
  void ShowHistory();
  void ShowStatus();  // the feed's last reading into the status line

  FrontEndPort& port_;
  Log& log_;
  UiInbox inbox_;  // list changes from the core's threads
  std::atomic<uint64_t> rows_{0};
  QElapsedTimer since_refresh_;
  ProgressFeed feed_;
  QString mode_note_;

  QToolButton* history_button_ = nullptr;
  HistoryWindow* history_window_ = nullptr;  // made on the first press, a child of the panel
  QPushButton* new_request_ = nullptr;
  QPushButton* call_ = nullptr;
  QLineEdit* call_names_ = nullptr;
  QPushButton* exit_ = nullptr;
  QPushButton* exit_kill_ = nullptr;
  QListWidget* requests_ = nullptr;
  QListWidget* jobs_ = nullptr;
  HintedList* slaves_ = nullptr;  // greyed "No slaves yet: ..." while empty
  QLabel* requests_label_ = nullptr;
  QLabel* jobs_label_ = nullptr;
  QLabel* slaves_label_ = nullptr;
  QLabel* status_ = nullptr;
  QToolButton* log_toggle_ = nullptr;
  LogPane* log_pane_ = nullptr;
  QPointer<NewRequestDialog> dialog_;
  RequestForm last_form_;  // the last accepted request's, for the next dialog
  QPointer<QMessageBox> confirm_;
  QPointer<QMessageBox> exit_confirm_;
};

// Ends the process at once with `code`, flushing standard output and error first; nothing else
// runs (the close confirmation's Yes).
[[noreturn]] void EndProcessAtOnce(int code);

}  // namespace dryx
