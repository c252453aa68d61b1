// dryx-ui-screenshots: takes the README's pictures of the window front end from a real run on
// loopback addresses (127.0.6.30 for the coordinator, 127.0.6.31-33 for three reference slaves
// that announce themselves): the New Request dialog filled in, the control panel
// with lines in its three lists, a preview while the strips arrive and once it is finished.
//
//   dryx-ui-screenshots OUTPUT_DIR [SLAVE_BINARY]
//
// Run it on the offscreen platform (scripts/screenshots does). Exits 1 when a step does not
// happen within its bound.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/window_front_end.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

constexpr int kStepMs = 60000;
constexpr const char* kCoordinator = "127.0.6.30";

// Different row delays, so that the strips grow at visibly different speeds.
struct SlaveSpec {
  const char* address;
  const char* power;
  const char* row_delay_ms;
};
constexpr SlaveSpec kSlaves[] = {
    {"127.0.6.31", "120", "5"}, {"127.0.6.32", "200", "8"}, {"127.0.6.33", "160", "11"}};

uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  (void)ParseDottedAddress(dotted, a);
  return a;
}

// A reference slave with its cache in `dir`, up once it printed its ready line.
std::unique_ptr<testing::ChildProcess> StartSlave(const std::string& binary, const SlaveSpec& setup,
                                                  const QString& dir) {
  const std::string cache =
      QDir(dir).filePath(QString("cache-%1").arg(setup.address)).toStdString();
  std::string error;
  auto slave = testing::ChildProcess::Start(
      {.args = {binary, "--address", setup.address, "--no-wildcard", "--cache", cache, "--power",
                setup.power, "--coordinator", kCoordinator, "--row-delay-ms", setup.row_delay_ms},
       .merge_errors = true,
       .ready_text = "Slave ready on ",
       .ready_timeout = std::chrono::milliseconds(kStepMs)},
      error);
  if (slave == nullptr) std::fprintf(stderr, "dryx-ui-screenshots: %s\n", error.c_str());
  return slave;
}

bool Step(const char* what, const std::function<bool()>& done) {
  if (QTest::qWaitFor(done, kStepMs)) return true;
  std::fprintf(stderr, "dryx-ui-screenshots: %s did not happen\n", what);
  return false;
}

bool Save(QWidget& widget, const QString& dir, const char* name) {
  const QString path = QDir(dir).filePath(QString::fromLatin1(name));
  if (!widget.grab().save(path, "PNG")) {
    std::fprintf(stderr, "dryx-ui-screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("Wrote %s\n", qPrintable(path));
  return true;
}

// The scene of the request, copied where its path reads well in the dialog's label.
bool CopyScene(const QString& to) {
  const QString from = QStringLiteral(DRYX_SOURCE_DIR "/examples/scenes");
  for (const char* name : {"room.ryx", "room-materials.ryx"}) {
    if (!QFile::copy(from + "/" + name, to + "/" + name)) return false;
  }
  return true;
}

bool FillInRequest(ControlPanel& panel, const QString& scenes, const QString& out) {
  QTest::mouseClick(panel.new_request_button(), Qt::LeftButton);
  NewRequestDialog* dialog = panel.new_request_dialog();
  if (dialog == nullptr) return false;
  QStringList picks = {scenes + "/room-materials.ryx", scenes + "/room.ryx"};
  dialog->SetFilePicker(
      [&picks](QWidget*) { return picks.isEmpty() ? QString() : picks.takeFirst(); });
  for (int i = 0; i < 2; ++i) QTest::mouseClick(dialog->add_file_button(), Qt::LeftButton);
  dialog->width_edit()->setText("640");
  dialog->height_edit()->setText("480");
  dialog->antialias_box()->setChecked(true);
  dialog->threshold_edit()->setText("0.3");
  if (!Save(*dialog, out, "new-request-dialog.png")) return false;
  QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
  return Step("the hand-over", [&panel] { return panel.new_request_dialog() == nullptr; });
}

uint64_t Revision(WindowFrontEnd& front_end) {
  PreviewWindow* w = front_end.previews().window(1);
  return w != nullptr && w->picture() != nullptr ? w->picture()->revision() : 0;
}

int Run(const QString& out, const std::string& slave_binary) {
  QTemporaryDir work(QDir::tempPath() + "/scenes-XXXXXX");
  if (!work.isValid() || !CopyScene(work.path())) return 1;
  CoordinatorOptions options;
  options.bind_address = Address(kCoordinator);
  options.broadcast_address = Address(kSlaves[0].address);
  WindowFrontEnd front_end(options);
  if (!front_end.Start()) return 1;
  ControlPanel& panel = front_end.panel();
  std::vector<std::unique_ptr<testing::ChildProcess>> slaves;
  for (const SlaveSpec& setup : kSlaves) {
    slaves.push_back(StartSlave(slave_binary, setup, work.path()));
    if (slaves.back() == nullptr) return 1;
  }
  bool ok = Step("the slaves' announcements",
                 [&panel] { return panel.list(ListId::kSlaves)->count() == 3; });
  ok = ok && FillInRequest(panel, work.path(), out);
  // About 40% of the rows (1440 row writes in all, 480 per strip).
  ok = ok && Step("the first rows", [&] { return Revision(front_end) >= 580; });
  if (ok) {
    panel.RefreshStatus();
    PreviewWindow* preview = front_end.previews().window(1);
    ok = Save(*preview, out, "preview-rendering.png") && Save(panel, out, "control-panel.png");
  }
  ok = ok && Step("the finished request",
                  [&panel] { return panel.list(ListId::kRequests)->count() == 0; });
  if (ok) ok = Save(*front_end.previews().window(1), out, "preview-finished.png");
  QTest::mouseClick(panel.exit_kill_button(), Qt::LeftButton);  // QUITANDKILL ends the slaves
  front_end.Shutdown();
  for (auto& slave : slaves) {
    (void)slave->WaitForExit(std::chrono::seconds(10));  // the destructor ends it otherwise
  }
  return ok ? 0 : 1;
}

}  // namespace
}  // namespace dryx

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: dryx-ui-screenshots OUTPUT_DIR [SLAVE_BINARY]\n");
    return 2;
  }
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  const std::string slave = argc > 2 ? argv[2] : DRYX_SLAVE_BIN;
  return dryx::Run(QString::fromLocal8Bit(argv[1]), slave);
}
