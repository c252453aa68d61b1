#include "ui/qt/window_front_end.h"

#include <QApplication>

#include "platform/console.h"
#include "ui/qt/texts.h"

namespace dryx {

namespace {

Console& ConsoleOf(const CoordinatorOptions& options) {
  return options.console != nullptr ? *options.console : StdoutConsole();
}

Console& ErrorsOf(const CoordinatorOptions& options) {
  return options.errors != nullptr ? *options.errors : StderrConsole();
}

}  // namespace

WindowFrontEnd::WindowFrontEnd(const CoordinatorOptions& options)
    : coordinator_(std::make_unique<Coordinator>(options, *this)),
      panel_(std::make_unique<ControlPanel>(*coordinator_, ConsoleOf(options))),
      previews_(std::make_unique<PreviewSet>(*coordinator_)) {
  QObject::connect(panel_.get(), &ControlPanel::exitRequested, panel_.get(),
                   [this](bool kill_slaves) { OnExitButton(kill_slaves); });
}

WindowFrontEnd::~WindowFrontEnd() {
  Shutdown();  // no core thread calls the observer after this
}

bool WindowFrontEnd::Start() {
  if (!coordinator_->Start()) return false;
  panel_->show();
  return true;
}

void WindowFrontEnd::Shutdown() { coordinator_->Shutdown(); }

void WindowFrontEnd::OnExitButton(bool kill_slaves) {
  coordinator_->Exit(kill_slaves);
  panel_->hide();
  if (on_exit_) on_exit_();
}

int RunWindowFrontEnd(const CoordinatorOptions& options, int argc, char** argv) {
  if (!HaveDisplay()) {
    ErrorsOf(options).Write(ui_text::kNoDisplay);
    return 2;
  }
  QApplication app(argc, argv);
  // Only the Exit buttons end the program, not the last preview window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  WindowFrontEnd front_end(options);
  if (!front_end.Start()) {
    ErrorsOf(options).Write("The coordinator could not start its scheduler thread.\n");
    return 1;
  }
  front_end.SetOnExit([] { QApplication::quit(); });
  QApplication::exec();
  front_end.Shutdown();
  return 0;
}

}  // namespace dryx
