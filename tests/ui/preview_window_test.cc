// Preview windows: caption, size, black until rows arrive, rows shown where the runners put
// them, coalesced repaints, the failure caption, closing, and "Save Picture As...".
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <thread>
#include <vector>

#include "core/picture.h"
#include "ui/qt/preview_set.h"
#include "ui/qt/preview_window.h"
#include "ui_testkit.h"

namespace dryx::uitest {
namespace {

// An upper limit only: the waiting macros return as soon as their condition holds, so the full
// time is spent just in a failing test.
constexpr int kWaitMs = 20000;

// The colour the test writes at column x of row y: blue, green, red bytes.
void PatternRow(uint32_t y, uint32_t x0, uint32_t n, std::vector<uint8_t>& bgr) {
  bgr.resize(3 * n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = x0 + i;
    // The casts keep the low 8 bits: column 100 gives 301, stored as 45.
    bgr[3 * i + 0] = static_cast<uint8_t>(x * 3 + 1);  // blue
    bgr[3 * i + 1] = static_cast<uint8_t>(y * 5 + 2);  // green
    bgr[3 * i + 2] = static_cast<uint8_t>(x + y + 3);  // red
  }
}

// Writes rows y0..y1 of columns x0..x1 of the pattern.
void WriteStrip(Picture& picture, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  std::vector<uint8_t> bgr;
  for (uint32_t y = y0; y <= y1; ++y) {
    // Both ends count: columns 100 to 199 make 100 pixels, 300 bytes.
    PatternRow(y, x0, x1 - x0 + 1, bgr);
    picture.WriteRow(y, x0, bgr);
  }
}

// The first pixel of `image` that differs from the picture's bytes, as text; empty when none.
QString FirstDifference(const QImage& image, const Picture& picture) {
  // The size goes first, as the loops below index the picture's bytes by the image's coordinates
  // and would read past them if the image were larger.
  if (image.width() != static_cast<int>(picture.width()) ||
      image.height() != static_cast<int>(picture.height())) {
    return QStringLiteral("size %1x%2").arg(image.width()).arg(image.height());
  }
  const std::vector<uint8_t> rows = picture.Snapshot();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Rows are stride() bytes apart, which can be more than 3 bytes per pixel times the width,
      // so the offset cannot be worked out from the width.
      const uint8_t* p = rows.data() + y * picture.stride() + 3 * x;
      // Stored as blue, green, red, while qRgb takes red first.
      const QRgb want = qRgb(p[2], p[1], p[0]);
      const QRgb got = image.pixel(x, y) | 0xFF000000u;
      if (got != want) {
        return QStringLiteral("(%1,%2): %3 instead of %4")
            .arg(x)
            .arg(y)
            .arg(got, 8, 16)
            .arg(want, 8, 16);
      }
    }
  }
  return {};
}

// Grabbing renders the widget and so makes it paint again, whether or not a repaint was pending.
QImage Grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }

}  // namespace

// Qt Test runs each private slot as a test of its own. Rows reach an open window in two steps: a
// write moves the picture's revision on, and a later paint in the event loop catches up with it.
// Tests that write rows to a shown window therefore wait until painted_revision equals the
// picture's revision before they look at pixels or counts.
class PreviewWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void opensBlackWithItsCaptionAndExactSize() {
    auto picture = Picture::Allocate(640, 480);
    PreviewWindow window(1, 640, 480, picture);
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("Request 1 (640x480)"));
    QCOMPARE(window.size(), QSize(640, 480));
    QCOMPARE(window.minimumSize(), window.maximumSize());  // no sizing
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    const QImage image = Grab(window);
    QCOMPARE(image.size(), QSize(640, 480));
    QCOMPARE(FirstDifference(image, *picture), QString());  // all black
    // Compared with a constant, because the comparison above would also pass for a picture that
    // did not start black.
    QCOMPARE(image.pixel(639, 479) | 0xFF000000u, qRgb(0, 0, 0));
  }

  void captionIsCutToItsBuffer() {
    // Uncut, the caption would have 42 characters and end in x4000000000).
    QCOMPARE(PreviewWindow::Caption(4000000000u, 4000000000u, 4000000000u),
             QStringLiteral("Request 4000000000 (4000000000x"));  // 31 characters
  }

  void showsTheRowsOfAStripAtTheTop() {
    auto picture = Picture::Allocate(300, 200);
    PreviewWindow window(2, 300, 200, picture);
    window.show();
    WriteStrip(*picture, 100, 199, 0, 9);  // a strip starting at row 0 got rows 0 to 9
    QTRY_COMPARE_WITH_TIMEOUT(window.painted_revision(), picture->revision(), kWaitMs);
    const QImage image = Grab(window);
    QCOMPARE(FirstDifference(image, *picture), QString());
    QVERIFY(image.pixel(150, 0) != qRgb(0, 0, 0));                // row 0 at the top
    QCOMPARE(image.pixel(150, 10) | 0xFF000000u, qRgb(0, 0, 0));  // below: still black
    QCOMPARE(image.pixel(99, 5) | 0xFF000000u, qRgb(0, 0, 0));    // other columns: black
    std::vector<uint8_t> bgr;
    PatternRow(9, 199, 1, bgr);
    // The last pixel of the strip: column 199 and row 9 give blue 86, green 47 and red 211.
    QCOMPARE(image.pixel(199, 9) | 0xFF000000u, qRgb(bgr[2], bgr[1], bgr[0]));
  }

  void repaintsOnceForManyRows() {
    auto picture = Picture::Allocate(64, 1000);
    PreviewWindow window(3, 64, 1000, picture);
    window.show();
    // The window's first paint has to be over before the count is taken, or it would be mistaken
    // for the one the rows cause.
    QTRY_VERIFY_WITH_TIMEOUT(window.paint_count() > 0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window.painted_revision(), picture->revision(), kWaitMs);
    const int before = window.paint_count();
    // A runner stores 1000 rows while the UI thread is busy: the window repaints once.
    std::thread runner([&picture] { WriteStrip(*picture, 0, 63, 0, 999); });
    // The join holds the UI thread, so no paint can run until the last row is stored.
    runner.join();
    QTRY_COMPARE_WITH_TIMEOUT(window.painted_revision(), picture->revision(), kWaitMs);
    // Checked before the grab below, which paints the window once more.
    QCOMPARE(window.paint_count(), before + 1);
    QCOMPARE(FirstDifference(Grab(window), *picture), QString());
  }

  void setOpensWindowsCaptionsAndReportsClosing() {
    testing::FakeFrontEndPort port;
    PreviewSet set(port);
    auto picture = Picture::Allocate(40, 30);
    std::thread scheduler([&] {  // the core announces from its own threads
      set.PostOpen(7, 40, 30, picture);
      set.PostCaption(7, "Request 7 has failed, check files!");
      set.PostCaption(99, "Request 99 has failed, check files!");  // no window: ignored
      set.PostFinished(7);
    });
    // After the join all four announcements are made, yet no window can exist until the waits
    // below run the event loop.
    scheduler.join();
    QTRY_VERIFY_WITH_TIMEOUT(set.window(7) != nullptr, kWaitMs);
    PreviewWindow* window = set.window(7);
    QTRY_COMPARE_WITH_TIMEOUT(window->windowTitle(),
                              QStringLiteral("Request 7 has failed, check files!"), kWaitMs);
    QVERIFY(window->isVisible());
    QCOMPARE(window->size(), QSize(40, 30));
    QVERIFY(window->close());
    // Closing tells the port without a turn of the event loop, and once only.
    QCOMPARE(port.closed_previews, std::vector<uint32_t>{7});
    QVERIFY(set.window(7) == nullptr);
    QTRY_VERIFY_WITH_TIMEOUT(set.open_ids().empty(), kWaitMs);
  }

  void savesThePictureAsPng() {
    auto picture = Picture::Allocate(33, 17);  // an odd width: rows carry padding
    WriteStrip(*picture, 0, 32, 0, 16);
    PreviewWindow window(4, 33, 17, picture);
    QCOMPARE(window.contextMenuPolicy(), Qt::ActionsContextMenu);
    QVERIFY(window.actions().contains(window.save_action()));
    QCOMPARE(window.save_action()->text(), QStringLiteral("Save Picture As..."));
    QCOMPARE(window.save_action()->shortcut(), QKeySequence(QKeySequence::Save));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("request_4.png");
    QString error;
    QVERIFY2(window.SavePng(path, error), qPrintable(error));
    // Reading the file back checks the colour order and the row order of what was written. The
    // window was never shown, so saving does not depend on a paint.
    QImage saved(path);
    QVERIFY(!saved.isNull());
    QCOMPARE(FirstDifference(saved.convertToFormat(QImage::Format_RGB32), *picture), QString());

    // The directory does not exist, so the save must fail and say why.
    QVERIFY(!window.SavePng(dir.filePath("missing/dir/x.png"), error));
    QVERIFY(!error.isEmpty());
  }

  void windowWithoutPictureStaysBlack() {
    PreviewWindow window(5, 20, 10, nullptr);
    window.show();
    const QImage image = Grab(window);
    QCOMPARE(image.size(), QSize(20, 10));
    QCOMPARE(image.pixel(19, 9) | 0xFF000000u, qRgb(0, 0, 0));
  }
};

}  // namespace dryx::uitest

// Supplies main with a QApplication and runs the slots. The .moc file below is needed because the
// Q_OBJECT class is defined in a .cc file.
QTEST_MAIN(dryx::uitest::PreviewWindowTest)
#include "preview_window_test.moc"
