// The window front end: the control panel, the New Request dialog and the preview windows over
// one Coordinator.
//
// RunWindowFrontEnd is what the program's main calls when it is not asked for the console: it
// checks that there is a display (HaveDisplay; with none it prints how to use --console and
// returns 2), makes
// the QApplication and the WindowFrontEnd, starts the coordinator (main has printed the banner),
// and runs the control panel. "Exit" and "Exit && Kill Slaves" tell the slaves (Coordinator::Exit)
// and end the panel; the coordinator is shut down and 0 returned. A confirmed close of the panel
// ends the process at once with exit code 1.
#pragma once

#include <functional>
#include <memory>

#include "coordinator/coordinator.h"
#include "ui/qt/control_panel.h"
#include "ui/qt/coordinator_port.h"
#include "ui/qt/display_probe.h"
#include "ui/qt/preview_set.h"
#include "ui/qt/window_observer.h"

namespace dryx {

// Runs the window front end; returns the process's exit code.
int RunWindowFrontEnd(const CoordinatorOptions& options, int argc, char** argv);

// The windows and the coordinator, wired together. Needs a QApplication; lives on the UI thread.
// Members are destroyed coordinator first, so no core thread calls the observer once the windows
// start to go.
class WindowFrontEnd {
 public:
  // `options.console` (or standard output) receives the dialog's lines.
  explicit WindowFrontEnd(const CoordinatorOptions& options);
  ~WindowFrontEnd();  // shuts the coordinator down
  WindowFrontEnd(const WindowFrontEnd&) = delete;
  WindowFrontEnd& operator=(const WindowFrontEnd&) = delete;

  // Starts the coordinator and shows the control panel. False when the coordinator cannot start.
  [[nodiscard]] bool Start();
  // Called after an Exit button has told the slaves (the program ends its event loop here).
  void SetOnExit(std::function<void()> on_exit) { on_exit_ = std::move(on_exit); }
  // Stops the coordinator's threads (idempotent).
  void Shutdown();

  [[nodiscard]] ControlPanel& panel() { return *panel_; }
  [[nodiscard]] PreviewSet& previews() { return *previews_; }
  [[nodiscard]] Coordinator& coordinator() { return *coordinator_; }

 private:
  void OnExitButton(bool kill_slaves);

  CoordinatorAdapter port_;
  std::unique_ptr<ControlPanel> panel_;
  std::unique_ptr<PreviewSet> previews_;
  std::unique_ptr<WindowObserver> observer_;
  std::unique_ptr<Coordinator> coordinator_;
  std::function<void()> on_exit_;
};

}  // namespace dryx
