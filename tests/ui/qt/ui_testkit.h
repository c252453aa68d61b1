// Helpers of the window front end's tests: verbs that find and answer the message boxes the
// windows open (always without a nested event loop), read list widgets and follow the focus
// chain. The fake FrontEndPort, the recording console and the child-process launcher are the
// test kit's (tests/testing/). Child processes are started with posix_spawn rather than
// QProcess: the thread sanitizer cannot follow QProcess's clone().
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <string>
#include <vector>

#include "testing/addresses.h"
#include "testing/child_process.h"
#include "testing/fake_front_end_port.h"
#include "testing/recording_log.h"

namespace dryx::uitest {

// The test kit's recorders, launcher and fake port, under the names these tests use.
using CaptureLog = testing::RecordingLog;
using testing::ChildRun;
using testing::RunChild;

// The visible message box among `owner`'s children, or null.
inline QMessageBox* OpenMessageBox(const QWidget& owner) {
  for (QMessageBox* box : owner.findChildren<QMessageBox*>()) {
    if (box->isVisible()) return box;
  }
  return nullptr;
}

// Presses `which` on a message box.
inline void Answer(QMessageBox& box, QMessageBox::StandardButton which) {
  QAbstractButton* button = box.button(which);
  if (button != nullptr) button->click();
}

// The lines of a list widget, top to bottom.
inline QStringList Lines(const QListWidget& list) {
  QStringList lines;
  for (int i = 0; i < list.count(); ++i) lines << list.item(i)->text();
  return lines;
}

inline QStringList ToQt(const std::vector<std::string>& lines) {
  QStringList out;
  for (const std::string& line : lines) out << QString::fromStdString(line);
  return out;
}

// The widgets that take the focus, in the order Tab visits them, starting at `first`.
inline std::vector<QWidget*> FocusChain(QWidget* first, int count) {
  std::vector<QWidget*> chain;
  QWidget* w = first;
  for (int guard = 0; w != nullptr && static_cast<int>(chain.size()) < count && guard < 200;
       ++guard) {
    if ((w->focusPolicy() & Qt::TabFocus) && w->isEnabled()) chain.push_back(w);
    w = w->nextInFocusChain();
    if (w == first) break;
  }
  return chain;
}

}  // namespace dryx::uitest
