// The window front end: the control panel, the New Request dialog and the preview windows over
// one Coordinator.
//
// RunWindowFrontEnd is what the program's main calls when it is not asked for the console: it
// checks that there is a display (HaveDisplay; with none it prints how to use --console and
// returns 2), makes
// the QApplication and the WindowFrontEnd, starts the coordinator (main has printed the banner),
// and runs the control panel. "Exit" and "Exit && Kill Slaves" tell the slaves (Coordinator::Exit)
// and end the panel; the coordinator is shut down and 0 returned. A confirmed close of the panel
// ends the process at once with exit code 1. SIGINT or SIGTERM ends the windows and shuts the
// coordinator down cleanly (runners stopped, their connections closed, so the slaves stop at
// once; the slaves are not told QUIT), returning 130 or 143; a second signal ends it at once.
#pragma once

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "coordinator/coordinator.h"
#include "coordinator/shared_port.h"
#include "core/observer.h"
#include "platform/log.h"
#include "platform/mutex.h"
#include "ui/qt/control_panel.h"
#include "ui/qt/display_probe.h"
#include "ui/qt/log_pane.h"
#include "ui/qt/preview_set.h"

namespace dryx {

// Runs the window front end (with `beside`, the web side of --http, on the same core when it is
// not null); returns the process's exit code.
int RunWindowFrontEnd(const CoordinatorOptions& options, int argc, char** argv,
                      SideFrontEnd* beside = nullptr);

// A start that failed, told in a modal message box (critical, "OK" only) with `text`, the
// coordinator's line saying why ("Cannot listen on 10.0.0.5, UDP port 14896: Address already
// in use."); returns once the operator has closed it. RunWindowFrontEnd calls it before it
// returns 1.
void ShowStartFailure(const QString& text);

// The errors log of a front end: every line goes on to `inner`, and the lines are kept, so a
// start that fails can show them.
class KeptLines final : public Log {
 public:
  explicit KeptLines(Log& inner) : inner_(inner) {}
  void Put(Level level, std::string_view text) override EXCLUDES(mu_);
  [[nodiscard]] bool Flush(int timeout_ms) override { return inner_.Flush(timeout_ms); }
  // What was written so far (its last kKeptBytes), without its last line end.
  [[nodiscard]] std::string Text() const EXCLUDES(mu_);
  static constexpr size_t kKeptBytes = 4096;

 private:
  Log& inner_;
  mutable Mutex mu_;
  std::string text_ GUARDED_BY(mu_);
};

// The windows and the coordinator, wired together. Needs a QApplication; lives on the UI thread.
//
// The front end is the coordinator's observer. It is made first, so the coordinator gets its
// observer at construction and the windows get the coordinator as their port; the core calls
// the observer only between Start() and Shutdown(), while every window exists. The observer is
// called on the core's threads, often with the Global lock held, and only queues: list changes
// go to the control panel's mirror, previews and captions to the PreviewSet; a changed picture
// only counts a row (the preview's own timer notices the new revision). Nothing here blocks or
// calls back into the core.
class WindowFrontEnd final : public CoordinatorObserver {
 public:
  // `options.log` (or standard output) receives the coordinator's and the dialog's lines,
  // and the control panel's log pane a copy of them.
  // With `beside` (the web side), the core's reports go to it too, and the windows and it share
  // the core through one SharedPort; it starts after the coordinator and stops before it.
  explicit WindowFrontEnd(const CoordinatorOptions& options, SideFrontEnd* beside = nullptr);
  ~WindowFrontEnd() override;  // shuts the coordinator down before the windows go
  WindowFrontEnd(const WindowFrontEnd&) = delete;
  WindowFrontEnd& operator=(const WindowFrontEnd&) = delete;

  // Starts the coordinator (and the front end beside it) and shows the control panel. False when
  // either cannot start; start_failure() then says why the coordinator could not.
  [[nodiscard]] bool Start();
  // The lines the coordinator wrote on its errors log (the failed start's reason), as one text.
  [[nodiscard]] QString start_failure() const;
  // Called after an Exit button has told the slaves (the program ends its event loop here).
  void SetOnExit(std::function<void()> on_exit) { on_exit_ = std::move(on_exit); }
  // Stops the coordinator's threads (idempotent).
  void Shutdown();

  [[nodiscard]] ControlPanel& panel() { return *panel_; }
  [[nodiscard]] PreviewSet& previews() { return *previews_; }
  [[nodiscard]] Coordinator& coordinator() { return *coordinator_; }

  // CoordinatorObserver (core threads).
  void OnListChange(const ListChange& change) override { panel_->OnListChange(change); }
  void OnPreviewOpen(uint32_t request_id, uint32_t width, uint32_t height,
                     std::shared_ptr<const Picture> picture) override {
    previews_->PostOpen(request_id, width, height, std::move(picture));
  }
  void OnPictureChanged(uint32_t) override { panel_->CountRow(); }
  void OnCaption(uint32_t request_id, const std::string& caption) override {
    previews_->PostCaption(request_id, caption);
  }
  void OnRequestFinished(uint32_t request_id) override { previews_->PostFinished(request_id); }

 private:
  void OnExitButton(bool kill_slaves);

  // The console lines, to `options.log` and to the panel's log pane; outlives the rest.
  std::unique_ptr<LogTee> log_;
  // The errors log's lines, to `options.errors` (or standard error), kept for start_failure().
  std::unique_ptr<KeptLines> errors_;
  SideFrontEnd* beside_ = nullptr;
  std::unique_ptr<FanOutObserver> reports_;   // this front end, then the one beside
  std::unique_ptr<Coordinator> coordinator_;  // shut down before the windows are destroyed
  std::unique_ptr<SharedPort> port_;          // what the windows (and the web side) call
  std::unique_ptr<ControlPanel> panel_;
  std::unique_ptr<PreviewSet> previews_;
  std::function<void()> on_exit_;
};

}  // namespace dryx
