// Requests from the New Request dialog to the preview window, against reference slaves run as
// child processes on loopback addresses of this test's own (its row of testing/addresses.h: the
// coordinator at 0, slaves from 1 up). The slaves announce themselves to the coordinator.
#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#if __has_include("testing/slave_process.h")
#include "testing/slave_process.h"
#define DRYX_HAVE_SLAVE_PROCESS 1
#endif

#include "slave/tracer/local_render.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/window_front_end.h"
#include "ui_testkit.h"
#include "wire/protocol.h"

namespace dryx::uitest {

#ifdef DRYX_HAVE_SLAVE_PROCESS
namespace {

constexpr int kWaitMs = 60000;  // the slaves render in sanitizer builds too
const std::string kCoordinator = testing::DottedAt(testing::Site::kWindowFullRequest, 0);
// Slave i, from 0.
std::string SlaveAt(size_t i) {
  return testing::DottedAt(testing::Site::kWindowFullRequest, 1 + static_cast<uint32_t>(i));
}

uint32_t Address(const char* dotted) {
  uint32_t a = 0;
  (void)ParseDottedAddress(dotted, a);
  return a;
}

// The first pixel where the grabbed window differs from the reference rows (3 x width bytes
// each, no padding), as text; empty when none.
QString DifferenceFromReference(const QImage& image, const std::vector<uint8_t>& rows,
                                uint32_t width, uint32_t height) {
  if (image.size() != QSize(static_cast<int>(width), static_cast<int>(height))) {
    return QStringLiteral("size %1x%2").arg(image.width()).arg(image.height());
  }
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const uint8_t* p = rows.data() + (static_cast<size_t>(y) * width + x) * 3;
      const QRgb got = image.pixel(static_cast<int>(x), static_cast<int>(y)) | 0xFF000000u;
      if (got != qRgb(p[2], p[1], p[0])) return QStringLiteral("pixel (%1,%2)").arg(x).arg(y);
    }
  }
  return {};
}

// The coordinator behind its windows and the slaves, for one test.
class Farm {
 public:
  ~Farm() {
    if (QTest::currentTestFailed() && console_ != nullptr) {
      std::printf("---- the coordinator printed:\n%s----\n", console_->text().c_str());
    }
    if (front_end_ != nullptr) {
      QTest::mouseClick(front_end_->panel().exit_kill_button(), Qt::LeftButton);
      front_end_.reset();
    }
    slaves_.clear();
  }

  WindowFrontEnd& front_end() { return *front_end_; }
  ControlPanel& panel() { return front_end_->panel(); }
  PreviewSet& previews() { return front_end_->previews(); }
  QString ScenePath(const char* name) const { return scenes_.filePath(name); }

  // The coordinator, then slaves 0, 1, ... with `args` each.
  bool Start(const std::vector<std::vector<std::string>>& slave_args) {
    console_ = std::make_unique<CaptureLog>();
    CoordinatorOptions options;
    options.bind_address = Address(kCoordinator.c_str());
    options.broadcast_address = Address(SlaveAt(0).c_str());  // never the default broadcast
    options.log = console_.get();
    options.errors = console_.get();
    front_end_ = std::make_unique<WindowFrontEnd>(options);
    if (!front_end_->Start()) return false;
    for (size_t i = 0; i < slave_args.size(); ++i) {
      testing::SlaveProcess::Options slave;
      slave.address = SlaveAt(i);
      slave.args = {"--coordinator", kCoordinator};
      slave.args.insert(slave.args.end(), slave_args[i].begin(), slave_args[i].end());
      std::string error;
      auto p = testing::SlaveProcess::Start(slave, error);
      if (p == nullptr) {
        qWarning("%s", error.c_str());
        return false;
      }
      slaves_.push_back(std::move(p));
    }
    const int count = static_cast<int>(slave_args.size());
    return QTest::qWaitFor([&] { return panel().list(ListId::kSlaves)->count() == count; },
                           kWaitMs);
  }

  // Through the dialog: the scene's files, then the size, then OK; waits for the hand-over.
  bool Submit(const std::vector<QString>& files, const char* width, const char* height) {
    QTest::mouseClick(panel().new_request_button(), Qt::LeftButton);
    NewRequestDialog* dialog = panel().new_request_dialog();
    if (dialog == nullptr) return false;
    std::vector<QString> picks = files;
    dialog->SetFilePicker([&picks](QWidget*) {
      QString next = picks.empty() ? QString() : picks.front();
      if (!picks.empty()) picks.erase(picks.begin());
      return next;
    });
    for (size_t i = 0; i < files.size(); ++i) {
      QTest::mouseClick(dialog->add_file_button(), Qt::LeftButton);
    }
    dialog->width_edit()->setText(width);
    dialog->height_edit()->setText(height);
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    return QTest::qWaitFor([&] { return panel().new_request_dialog() == nullptr; }, kWaitMs);
  }

  // Copies a sample scene file into the farm's own directory; returns its new path.
  QString CopyScene(const char* name) {
    const QString to = scenes_.filePath(name);
    std::filesystem::copy_file(std::string(DRYX_SOURCE_DIR "/examples/scenes/") + name,
                               to.toStdString(), std::filesystem::copy_options::overwrite_existing);
    return to;
  }

 private:
  QTemporaryDir scenes_;
  std::unique_ptr<CaptureLog> console_;
  std::unique_ptr<WindowFrontEnd> front_end_;
  std::vector<std::unique_ptr<testing::SlaveProcess>> slaves_;
};

}  // namespace
#endif  // DRYX_HAVE_SLAVE_PROCESS

// One class whatever the tree holds, so that moc sees the same slots either way.
class FullRequestTest : public QObject {
  Q_OBJECT

 private slots:
  void init() {
#ifndef DRYX_HAVE_SLAVE_PROCESS
    QSKIP("needs tests/testing/slave_process.h (the reference slave's fixture)");
#else
    if (!std::filesystem::exists(DRYX_SLAVE_BIN)) QSKIP("needs the reference slave program");
#endif
  }

  void requestRendersIntoItsWindowAndClosing() {
#ifdef DRYX_HAVE_SLAVE_PROCESS
    Farm farm;
    QVERIFY(farm.Start({{"--power", "100"}, { "--power", "300" }}));
    const QString main_file = farm.CopyScene("room.ryx");
    farm.CopyScene("room-materials.inc");
    QVERIFY(farm.Submit({farm.ScenePath("room-materials.inc"), main_file}, "160", "120"));

    PreviewSet& previews = farm.previews();
    QTRY_VERIFY_WITH_TIMEOUT(previews.window(1) != nullptr, kWaitMs);
    PreviewWindow* window = previews.window(1);
    QCOMPARE(window->windowTitle(), QStringLiteral("Request 1 (160x120)"));
    QCOMPARE(window->view()->size(), QSize(160, 120));
    // Every job done: the request and its jobs have left the lists. (The window opens before
    // the request's line reaches the panel, so an empty Requests list alone proves nothing.)
    QTRY_VERIFY_WITH_TIMEOUT(window->finished(), kWaitMs);
    ControlPanel& panel = farm.panel();
    QTRY_COMPARE_WITH_TIMEOUT(panel.list(ListId::kRequests)->count(), 0, kWaitMs);
    QCOMPARE(panel.list(ListId::kJobs)->count(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(window->painted_revision(), window->picture()->revision(), kWaitMs);

    // The window shows exactly what one render of the whole picture gives.
    std::string error;
    auto scene = slave::LoadScene(farm.ScenePath("").toStdString(), "room.ryx", error);
    QVERIFY2(scene != nullptr, error.c_str());
    const std::vector<uint8_t> reference =
        slave::RenderWholePicture(*scene, slave::RenderSettings{160, 120, false, 0});
    const QImage grabbed = window->view()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QCOMPARE(DifferenceFromReference(grabbed, reference, 160, 120), QString());
    QCOMPARE(window->windowTitle(), QStringLiteral("Request 1 (160x120)"));

    QVERIFY(window->close());
    QVERIFY(previews.window(1) == nullptr);
    // The slaves are idle again and a second request renders too.
    QTRY_COMPARE_WITH_TIMEOUT(
        Lines(*panel.list(ListId::kSlaves)),
        (QStringList{QString::fromStdString(SlaveAt(0) + " power = 100 [IDLE]"),
                     QString::fromStdString(SlaveAt(1) + " power = 300 [IDLE]")}),
        kWaitMs);
    QVERIFY(farm.Submit({main_file}, "40", "30"));
    QTRY_VERIFY_WITH_TIMEOUT(previews.window(2) != nullptr, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(previews.window(2)->finished(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(panel.list(ListId::kRequests)->count(), 0, kWaitMs);
#endif
  }

  void failedRequestShowsTheFailureCaption() {
#ifdef DRYX_HAVE_SLAVE_PROCESS
    Farm farm;
    QVERIFY(farm.Start({{ "--request-failed" }}));
    QVERIFY(farm.Submit({farm.CopyScene("spheres.ryx")}, "64", "48"));
    QTRY_VERIFY_WITH_TIMEOUT(farm.previews().window(1) != nullptr, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(farm.previews().window(1)->windowTitle(),
                              QStringLiteral("Request 1 has failed, check files!"), kWaitMs);
    // The status bar tells how it ended, once it has.
    QTRY_VERIFY_WITH_TIMEOUT(
        farm.previews().window(1)->status_text()->text().startsWith("Request 1 failed"), kWaitMs);
#endif
  }

  void cancelInThePreviewStopsTheRequestAndKeepsItsPicture() {
#ifdef DRYX_HAVE_SLAVE_PROCESS
    Farm farm;
    QVERIFY(farm.Start({{ "--power", "100", "--row-delay-ms", "20" }}));  // 120 rows: 2.4 s or more
    QVERIFY(farm.Submit({farm.CopyScene("spheres.ryx")}, "64", "120"));
    QTRY_VERIFY_WITH_TIMEOUT(farm.previews().window(1) != nullptr, kWaitMs);
    PreviewWindow* window = farm.previews().window(1);
    QTRY_VERIFY_WITH_TIMEOUT(window->picture()->revision() >= 5, kWaitMs);
    QVERIFY(window->cancel_action()->isEnabled());
    window->cancel_action()->trigger();
    ControlPanel& panel = farm.panel();
    QTRY_VERIFY_WITH_TIMEOUT(window->finished(), kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window->status_text()->text(), QStringLiteral("Request 1 cancelled."),
                              kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(panel.list(ListId::kRequests)->count(), 0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(
        Lines(*panel.list(ListId::kSlaves)),
        QStringList{QString::fromStdString(SlaveAt(0) + " power = 100 [IDLE]")}, kWaitMs);
    QCOMPARE(panel.list(ListId::kJobs)->count(), 0);
    QVERIFY(!window->cancel_action()->isEnabled());
    // The rows that came stay; the rest never comes.
    const uint64_t kept = window->picture()->revision();
    QVERIFY(kept >= 5 && kept < 120);
    QVERIFY(window->isVisible());
#endif
  }
};

}  // namespace dryx::uitest

QTEST_MAIN(dryx::uitest::FullRequestTest)
#include "full_request_test.moc"
