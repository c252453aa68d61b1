// LogPane: the control panel's collapsible pane of console lines. LogTee is the Log that the
// window front end gives the coordinator: every line goes to the program's console as before
// and, queued, to the pane, both levels alike.
//
// LogTee::Put is called from any thread, often under the Global lock: it forwards the text and
// posts a copy to the UI thread (UiInbox, never blocking). The pane keeps the last kMaxLines
// lines. Create both on the UI thread.
//
// The pane scrolls as a terminal does: it opens at the left, and while its view is at the
// bottom it follows the new lines, also after it was shown, hidden or resized; scrolled up by
// the user, it stays where the user put it until the user scrolls back to the bottom.
#pragma once

#include <QPlainTextEdit>
#include <QPointer>
#include <QString>

#include <string_view>

#include "platform/log.h"
#include "ui/qt/ui_inbox.h"

namespace dryx {

class LogPane : public QPlainTextEdit {
  Q_OBJECT

 public:
  static constexpr int kMaxLines = 2000;
  explicit LogPane(QWidget* parent = nullptr);
  // Appends `text` (whole lines, each ending in "\n"; a line cut across calls is joined).
  void AppendText(const QString& text);
  // True while the view follows the new lines (it is at the bottom).
  [[nodiscard]] bool following() const { return follow_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void ScrolledTo(int value);  // the vertical scroll bar moved
  void ScrollToEnd();

  QString partial_;         // the start of a line whose end has not come yet
  bool follow_ = true;      // the view is at the bottom, so it goes on following
  bool scrolling_ = false;  // the pane itself moves the view: not the user's choice
};

class LogTee final : public Log {
 public:
  explicit LogTee(Log& inner) : inner_(inner) {}
  // UI thread: where the lines go from now on; lines written before wait for it.
  void SetPane(LogPane* pane);

  void Put(Level level, std::string_view text) override;
  [[nodiscard]] bool Flush(int timeout_ms) override { return inner_.Flush(timeout_ms); }

 private:
  void Deliver(const QString& text);  // UI thread

  Log& inner_;
  UiInbox inbox_;
  QPointer<LogPane> pane_;  // UI thread only
  QString waiting_;         // UI thread only: lines delivered before a pane was set
};

}  // namespace dryx
