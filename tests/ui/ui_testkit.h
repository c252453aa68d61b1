// Helpers of the window front end's tests: a fake FrontEndPort, a console that keeps its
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

#include <signal.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "coordinator/front_end_port.h"
#include "platform/console.h"
#include "testing/recording_console.h"

extern char** environ;

namespace dryx::uitest {

// A console that keeps what is written to it (from any thread).
using CaptureConsole = testkit::RecordingConsole;

// The coordinator as the windows see it, scripted by the test. UI thread only.
class FakePort final : public FrontEndPort {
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
  void Exit(bool kill_slaves) override { exits.push_back(kill_slaves); }
  void Shutdown() override { ++shutdowns; }
  std::vector<std::string> Lines(ListId) override { return {}; }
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
  std::vector<bool> exits;
  int shutdowns = 0;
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

// A run of a child program (the test program itself in another mode), its output in files.
// posix_spawn rather than QProcess: the thread sanitizer cannot follow QProcess's clone().
struct ChildRun {
  std::optional<int> exit_code;  // nothing when it did not end in time (it is then killed)
  std::string output;            // standard output
  std::string errors;            // standard error
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `args` (args[0] the program) with this process's environment less the `unset` names and
// with the `set` entries ("NAME=value") added, waiting at most `timeout_ms`.
inline ChildRun RunChild(const std::vector<std::string>& args,
                         const std::vector<std::string>& unset, int timeout_ms,
                         const std::vector<std::string>& set = {}) {
  ChildRun run;
  char dir[] = "/tmp/dryx-ui-child-XXXXXX";
  if (mkdtemp(dir) == nullptr) return run;
  const std::string out = std::string(dir) + "/out";
  const std::string err = std::string(dir) + "/err";
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    bool keep = true;
    for (const std::string& name : unset) keep = keep && entry.rfind(name + "=", 0) != 0;
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), set.begin(), set.end());
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned == 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a child's end
    }
    if (done == pid) {
      run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    } else {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }
  run.output = ReadFile(out);
  run.errors = ReadFile(err);
  std::remove(out.c_str());
  std::remove(err.c_str());
  rmdir(dir);
  return run;
}

}  // namespace dryx::uitest
