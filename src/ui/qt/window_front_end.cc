#include "ui/qt/window_front_end.h"

#include <QApplication>
#include <QMessageBox>
#include <vector>

#include "platform/log.h"
#include "platform/stop_signals.h"
#include "ui/qt/texts.h"
#include "ui/qt/ui_inbox.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

Log& LogOf(const CoordinatorOptions& options) {
  return options.log != nullptr ? *options.log : StdoutLog();
}

Log& ErrorsOf(const CoordinatorOptions& options) {
  return options.errors != nullptr ? *options.errors : StderrLog();
}

CoordinatorOptions WithLogs(CoordinatorOptions options, Log& log, Log& errors) {
  options.log = &log;
  options.errors = &errors;
  return options;
}

std::vector<CoordinatorObserver*> Reports(CoordinatorObserver& first, SideFrontEnd* beside) {
  std::vector<CoordinatorObserver*> all{&first};
  if (beside != nullptr) all.push_back(&beside->observer());
  return all;
}

}  // namespace

void KeptLines::Put(Level level, std::string_view text) {
  {
    MutexLock lock(mu_);
    text_.append(text);
    // A long run's errors must not pile up: the last lines are what a failed start shows.
    if (text_.size() > kKeptBytes) text_.erase(0, text_.size() - kKeptBytes);
  }
  inner_.Put(level, text);
}

std::string KeptLines::Text() const {
  MutexLock lock(mu_);
  std::string text = text_;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void ShowStartFailure(const QString& text) {
  QMessageBox box(QMessageBox::Critical, QString::fromLatin1(ui_text::kStartFailureCaption), text,
                  QMessageBox::Ok);
  box.setTextFormat(Qt::PlainText);
  box.exec();
}

WindowFrontEnd::WindowFrontEnd(const CoordinatorOptions& options, SideFrontEnd* beside)
    : log_(std::make_unique<LogTee>(LogOf(options))),
      errors_(std::make_unique<KeptLines>(ErrorsOf(options))),
      beside_(beside),
      reports_(std::make_unique<FanOutObserver>(Reports(*this, beside))),
      coordinator_(std::make_unique<Coordinator>(WithLogs(options, *log_, *errors_), *reports_)),
      port_(std::make_unique<SharedPort>(*coordinator_)),
      panel_(std::make_unique<ControlPanel>(*port_, *log_)),
      previews_(std::make_unique<PreviewSet>(*port_)) {
  log_->SetPane(panel_->log_pane());
  // One reading of the figures for the panel's status line and every preview.
  previews_->SetProgressFeed(&panel_->progress_feed());
  if (options.adaptive) panel_->SetModeNote(QString::fromLatin1(ui_text::kAdaptiveModeNote));
  QObject::connect(panel_.get(), &ControlPanel::exitRequested, panel_.get(),
                   [this](bool kill_slaves) { OnExitButton(kill_slaves); });
}

WindowFrontEnd::~WindowFrontEnd() {
  Shutdown();  // no core thread calls the observer after this
}

bool WindowFrontEnd::Start() {
  if (!coordinator_->Start()) return false;
  if (beside_ != nullptr && !beside_->Start(*port_, *log_)) {
    beside_ = nullptr;
    return false;
  }
  panel_->show();
  return true;
}

QString WindowFrontEnd::start_failure() const { return QString::fromStdString(errors_->Text()); }

void WindowFrontEnd::Shutdown() {
  if (beside_ != nullptr) beside_->Stop();
  coordinator_->Shutdown();
}

void WindowFrontEnd::OnExitButton(bool kill_slaves) {
  coordinator_->Exit(kill_slaves);
  panel_->hide();
  if (on_exit_) on_exit_();
}

int RunWindowFrontEnd(const CoordinatorOptions& options, int argc, char** argv,
                      SideFrontEnd* beside) {
  if (!HaveDisplay()) {
    ErrorsOf(options).Write(ui_text::kNoDisplay);
    return 2;
  }
  // SIGINT and SIGTERM are read by a watcher thread rather than delivered: blocked here, before
  // Qt starts threads of its own, which inherit the mask.
  BlockStopSignals();
  QApplication app(argc, argv);
  // Only the Exit buttons end the program, not the last preview window closed.
  QApplication::setQuitOnLastWindowClosed(false);
  WindowFrontEnd front_end(options, beside);
  if (!front_end.Start()) {
    ErrorsOf(options).Write("The coordinator could not start.\n");
    ShowStartFailure(front_end.start_failure());
    return 1;
  }
  front_end.SetOnExit([] { QApplication::quit(); });
  int code = 0;
  UiInbox inbox;
  // A stop signal ends the windows' event loops (nested ones too) on the UI thread; the
  // coordinator is then shut down as after Exit, without telling the slaves, as the close box
  // does. A second signal during the shutdown ends the process at once.
  const std::unique_ptr<StopSignals> stop_signals = StopSignals::Start([&](int signo) {
    inbox.Post([&code, &options, signo] {
      LogOf(options).Printf("Signal %d: stopping the coordinator (a second one ends it at once).\n",
                            signo);
      code = StopSignals::ExitCode(signo);
      QApplication::exit(code);
    });
  });
  QApplication::exec();
  front_end.Shutdown();
  if (code != 0) LogOf(options).Write(text::kStopped);
  return code;
}

}  // namespace dryx
