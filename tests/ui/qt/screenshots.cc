// dryx-ui-screenshots: takes the pictures of docs/usage.md of the window front end from a real run
// on loopback addresses (127.0.6.30 for the coordinator, 127.0.6.31-33 for three reference slaves
// that announce themselves): the New Request dialog filled in, the control panel with lines in
// its three lists and its log pane open, a preview while the strips arrive (strips outlined)
// and once it is finished, and six frames of the preview growing, tiled into one picture.
//
//   dryx-ui-screenshots OUTPUT_DIR [SLAVE_BINARY]
//
// Run it on the offscreen platform (scripts/screenshots does). Exits 1 when a step does not
// happen within its bound.
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/addresses.h"
#include "testing/child_process.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/window_front_end.h"
#include "wire/protocol.h"

namespace dryx {
namespace {

constexpr int kStepMs = 60000;
const std::string kCoordinator = testing::DottedAt(testing::Site::kScreenshots, 0);

// Different row delays, so that the strips grow at visibly different speeds (one thread each,
// whatever the machine's CPUs).
struct SlaveSpec {
  std::string address;
  const char* power;
  const char* row_delay_ms;
};
const SlaveSpec kSlaves[] = {{testing::DottedAt(testing::Site::kScreenshots, 1), "120", "5"},
                             {testing::DottedAt(testing::Site::kScreenshots, 2), "200", "8"},
                             {testing::DottedAt(testing::Site::kScreenshots, 3), "160", "11"}};

uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  (void)ParseDottedAddress(dotted, a);
  return a;
}

// A reference slave with its cache in `dir`, up once it printed its ready line.
std::unique_ptr<testing::ChildProcess> StartSlave(const std::string& binary, const SlaveSpec& setup,
                                                  const QString& dir) {
  const std::string cache =
      QDir(dir)
          .filePath(QString("cache-%1").arg(QString::fromStdString(setup.address)))
          .toStdString();
  std::string error;
  auto slave = testing::ChildProcess::Start(
      {.args = {binary, "--address", setup.address, "--no-wildcard", "--cache", cache, "--power",
                setup.power, "--threads", "1", "--coordinator", kCoordinator, "--row-delay-ms",
                setup.row_delay_ms},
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

bool SaveImage(const QImage& image, const QString& dir, const char* name) {
  const QString path = QDir(dir).filePath(QString::fromLatin1(name));
  if (!image.save(path, "PNG")) {
    std::fprintf(stderr, "dryx-ui-screenshots: cannot write %s\n", qPrintable(path));
    return false;
  }
  std::printf("Wrote %s\n", qPrintable(path));
  return true;
}

bool Save(QWidget& widget, const QString& dir, const char* name) {
  return SaveImage(widget.grab().toImage(), dir, name);
}

// The frames side by side, `columns` to a row, each scaled to half its size.
QImage Tile(const std::vector<QImage>& frames, int columns) {
  constexpr int kGap = 6;
  const QSize cell = frames.front().size() / 2;
  const int rows = (static_cast<int>(frames.size()) + columns - 1) / columns;
  QImage sheet(columns * cell.width() + (columns + 1) * kGap,
               rows * cell.height() + (rows + 1) * kGap, QImage::Format_RGB32);
  sheet.fill(QColor(64, 64, 64));
  QPainter painter(&sheet);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  for (size_t i = 0; i < frames.size(); ++i) {
    const int col = static_cast<int>(i) % columns;
    const int row = static_cast<int>(i) / columns;
    const QRect at(kGap + col * (cell.width() + kGap), kGap + row * (cell.height() + kGap),
                   cell.width(), cell.height());
    painter.drawImage(at, frames[i]);
  }
  return sheet;
}

// The scene of the request (room.ryx and the files it includes, room*), copied where its path
// reads well in the dialog's label. The paths to pick: the included files, then the main scene.
QStringList CopyScene(const QString& to) {
  const QDir from(QStringLiteral(DRYX_SOURCE_DIR "/examples/scenes"));
  QStringList picks;
  for (const QString& name : from.entryList({QStringLiteral("room*")}, QDir::Files)) {
    if (!QFile::copy(from.filePath(name), to + "/" + name)) return {};
    if (name != QStringLiteral("room.ryx")) picks << to + "/" + name;
  }
  picks << to + "/room.ryx";
  return picks;
}

bool FillInRequest(ControlPanel& panel, QStringList picks, const QString& out) {
  QTest::mouseClick(panel.new_request_button(), Qt::LeftButton);
  NewRequestDialog* dialog = panel.new_request_dialog();
  if (dialog == nullptr) return false;
  const auto count = picks.size();
  dialog->SetFilePicker(
      [&picks](QWidget*) { return picks.isEmpty() ? QString() : picks.takeFirst(); });
  for (qsizetype i = 0; i < count; ++i) {
    QTest::mouseClick(dialog->add_file_button(), Qt::LeftButton);
  }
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

// The preview as it looks now: its figures read afresh.
QImage Frame(PreviewWindow& preview) {
  preview.RefreshProgress();
  return preview.grab().toImage();
}

int Run(const QString& out, const std::string& slave_binary) {
  QTemporaryDir work(QDir::tempPath() + "/dryx-XXXXXX");
  if (!work.isValid() || !QDir(work.path()).mkdir(QStringLiteral("scenes"))) return 1;
  const QStringList picks = CopyScene(work.path() + "/scenes");
  if (picks.size() < 2) return 1;
  CoordinatorOptions options;
  options.bind_address = Address(kCoordinator.c_str());
  options.broadcast_address = Address(kSlaves[0].address.c_str());
  WindowFrontEnd front_end(options);
  if (!front_end.Start()) return 1;
  ControlPanel& panel = front_end.panel();
  panel.log_toggle()->click();  // the log pane open in the panel's picture
  std::vector<std::unique_ptr<testing::ChildProcess>> slaves;
  for (const SlaveSpec& setup : kSlaves) {
    slaves.push_back(StartSlave(slave_binary, setup, work.path()));
    if (slaves.back() == nullptr) return 1;
  }
  bool ok = Step("the slaves' announcements",
                 [&panel] { return panel.list(ListId::kSlaves)->count() == 3; });
  ok = ok && FillInRequest(panel, picks, out);
  ok = ok && Step("the preview", [&] { return front_end.previews().window(1) != nullptr; });
  PreviewWindow* preview = ok ? front_end.previews().window(1) : nullptr;
  if (preview != nullptr) preview->outline_action()->setChecked(true);
  // Frames at every fifth of the 1440 row writes (480 rows in each of three strips), the first
  // one black; the picture of the rendering preview at about 40%.
  std::vector<QImage> frames;
  for (uint64_t revision : {0, 288, 576, 864, 1152}) {
    ok = ok && Step("the next rows", [&] { return Revision(front_end) >= revision; });
    if (!ok) break;
    frames.push_back(Frame(*preview));
    if (revision == 576) {
      panel.RefreshStatus();
      ok = SaveImage(frames.back(), out, "preview-rendering.png") &&
           Save(panel, out, "control-panel.png");
    }
  }
  ok = ok && Step("the finished request",
                  [&panel] { return panel.list(ListId::kRequests)->count() == 0; });
  ok = ok && Step("the last paint", [&] {
         return preview->finished() && preview->painted_revision() == Revision(front_end);
       });
  if (ok) {
    frames.push_back(Frame(*preview));
    preview->outline_action()->setChecked(false);
    ok = Save(*preview, out, "preview-finished.png") &&
         SaveImage(Tile(frames, 3), out, "preview-growing.png");
  }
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
