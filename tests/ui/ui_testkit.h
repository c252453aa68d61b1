// Helpers of the window front end's tests: a fake CoordinatorPort, a console that keeps its
// lines, and verbs that find and answer the message boxes the windows open (always without a
// nested event loop).
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QListWidget>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/console.h"
#include "ui/qt/coordinator_port.h"

namespace dryx::uitest {

// A console that keeps what is written to it (from any thread).
class CaptureConsole final : public Console {
 public:
  void Write(std::string_view text) override {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(text);
  }
  [[nodiscard]] std::string text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The coordinator as the windows see it, scripted by the test. UI thread only.
class FakePort final : public CoordinatorPort {
 public:
  void CallForSlaves() override { ++calls_for_slaves; }
  std::string AddFile(const std::string& path) override {
    added_files.push_back(path);
    return add_refusal;
  }
  std::string CheckRequest(const StagedRequest& request) override {
    checked.push_back(request);
    return check_refusal;
  }
  void BeginHandOver(const StagedRequest& request) override { handed_over.push_back(request); }
  bool AwaitHandOver(int) override {
    ++awaits;
    return scheduler_took_it;
  }
  HandOverResult FinishHandOver() override {
    ++finishes;
    return result;
  }
  void ClosePreview(uint32_t request_id) override { closed_previews.push_back(request_id); }
  int SlaveCount() override { return slaves; }

  // The script.
  std::string add_refusal;
  std::string check_refusal;
  bool scheduler_took_it = true;
  HandOverResult result{true, 1, ""};
  int slaves = 0;
  // What the windows did.
  int calls_for_slaves = 0;
  std::vector<std::string> added_files;
  std::vector<StagedRequest> checked;
  std::vector<StagedRequest> handed_over;
  int awaits = 0;
  int finishes = 0;
  std::vector<uint32_t> closed_previews;
};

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
