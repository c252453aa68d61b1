// Preview windows: caption, size, black until rows arrive, rows shown where the runners put
// them, coalesced repaints, the failure caption, closing, "Save Picture As...", the zoom and
// scaling to the screen, the toolbar, strip outlines through re-splits, the progress line (one
// reading with the control panel's, the whole of it in its tool tip) and "Cancel request".
#include <QAction>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolBar>

#include <memory>
#include <thread>
#include <vector>

#include "core/picture.h"
#include "ui/qt/control_panel.h"
#include "ui/qt/preview_set.h"
#include "ui/qt/preview_window.h"
#include "ui/qt/progress_text.h"
#include "ui_testkit.h"

namespace dryx::uitest {
namespace {

// Checks real preview windows by comparing what they paint and say with data the test itself
// supplies. Helpers write a position-dependent pattern into a Picture, grab the painted view and
// compare it with the picture's own bytes. Request figures and outcomes come from a fake port,
// which also records what the windows ask of it. Each test builds its own picture, port and
// windows, so no state passes between tests. Painting and posted calls need the event loop, so
// tests wait with QTRY macros, which run events and return once the condition holds; this limit in
// milliseconds is reached only on failure.
constexpr int kWaitMs = 20000;

// The colour the test writes at column x of row y: blue, green, red bytes.
void PatternRow(uint32_t y, uint32_t x0, uint32_t n, std::vector<uint8_t>& bgr) {
  // Resizing here lets a caller reuse one buffer for many rows.
  bgr.resize(3 * n);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t x = x0 + i;
    // The casts keep the low eight bits, so the colours wrap: at x = 199, y = 9 blue is 598 - 512
    // = 86, green 47 and red 211. Neighbouring columns and rows differ, so a shifted or swapped
    // row shows up.
    bgr[3 * i + 0] = static_cast<uint8_t>(x * 3 + 1);  // blue
    bgr[3 * i + 1] = static_cast<uint8_t>(y * 5 + 2);  // green
    bgr[3 * i + 2] = static_cast<uint8_t>(x + y + 3);  // red
  }
}

// Writes rows y0..y1 of columns x0..x1 of the pattern.
void WriteStrip(Picture& picture, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  // Both ends of both ranges are included, hence the + 1 in the width: columns 100 to 199 are 100
  // pixels. The strips in RequestProgress differ, as their x_end is one past the last column.
  std::vector<uint8_t> bgr;
  for (uint32_t y = y0; y <= y1; ++y) {
    PatternRow(y, x0, x1 - x0 + 1, bgr);
    picture.WriteRow(y, x0, bgr);
  }
}

// The first pixel of `image` that differs from the picture's bytes, as text; empty when none.
QString FirstDifference(const QImage& image, const Picture& picture) {
  // The sizes are compared first because the loops below index the picture's bytes with the
  // image's coordinates.
  if (image.width() != static_cast<int>(picture.width()) ||
      image.height() != static_cast<int>(picture.height())) {
    return QStringLiteral("size %1x%2").arg(image.width()).arg(image.height());
  }
  // The loops read one local snapshot, so all pixels are judged against the same state of the
  // picture.
  const std::vector<uint8_t> rows = picture.Snapshot();
  for (int y = 0; y < image.height(); ++y) {
    for (int x = 0; x < image.width(); ++x) {
      // Rows are stride() bytes apart, which can be more than three bytes per pixel, and each
      // pixel is stored blue, green, red. That is why p[2] goes first into qRgb.
      const uint8_t* p = rows.data() + y * picture.stride() + 3 * x;
      const QRgb want = qRgb(p[2], p[1], p[0]);
      // qRgb gives an alpha of 255, so the same alpha is forced on the pixel read and only the
      // colours decide.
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

QImage Grab(QWidget& w) { return w.grab().toImage().convertToFormat(QImage::Format_RGB32); }
// For a preview window only the picture view is grabbed, without toolbar, status line or scroll
// bars, so image coordinates are view coordinates. At 100% they are also picture coordinates.
QImage Grab(PreviewWindow& w) { return Grab(*w.view()); }

QRgb Pixel(const QImage& image, int x, int y) { return image.pixel(x, y) | 0xFF000000u; }

// The figures of one live request with two strips, as the port reports them.
RequestProgress TwoStrips(uint32_t id) {
  // The fractions are there to be rounded by the texts: 42.4 shows as 42%, 8.2 as 8 s and 11.6 as
  // 12 s. The strips meet at column 100, which belongs to the second one because x_end is
  // exclusive. Fields not named here, such as y_begin, keep their defaults.
  return RequestProgress{.request_id = id,
                         .width = 300,
                         .height = 200,
                         .rows_received = 84,
                         .rows_total = 200,
                         .percent = 42.4,
                         .elapsed_s = 8.2,
                         .eta_s = 11.6,
                         .state = "WORKING",
                         .strips = {{.job_id = 1,
                                     .x_begin = 0,
                                     .x_end = 100,
                                     .rows_received = 90,
                                     .rows_total = 200,
                                     .slave = "127.0.0.11"},
                                    {.job_id = 2,
                                     .x_begin = 100,
                                     .x_end = 300,
                                     .rows_received = 80,
                                     .rows_total = 200,
                                     .slave = "127.0.0.12"}}};
}

// True when some pixel of `area` in `image` is not black.
bool AnyLight(const QImage& image, const QRect& area) {
  // QRect's bottom() and right() are the last row and column inside the rectangle, so <= covers it
  // exactly: QRect(104, 3, 60, 10) is columns 104 to 163 and rows 3 to 12. The area must lie
  // inside the image.
  for (int y = area.top(); y <= area.bottom(); ++y) {
    for (int x = area.left(); x <= area.right(); ++x) {
      if (Pixel(image, x, y) != qRgb(0, 0, 0)) return true;
    }
  }
  return false;
}

}  // namespace

// Qt Test runs each private slot as a test; a slot whose name ends in _data fills the table for
// the test of the same name, which then runs once per row.
class PreviewWindowTest : public QObject {
  Q_OBJECT

 private slots:
  void opensBlackWithItsCaptionAndExactSize() {
    auto picture = Picture::Allocate(640, 480);
    PreviewWindow window(1, 640, 480, picture);
    window.show();
    QCOMPARE(window.windowTitle(), QStringLiteral("Request 1 (640x480)"));
    // It fits the screen: 100%, and the picture area is exactly the picture.
    QCOMPARE(window.zoom(), 1.0);
    QCOMPARE(window.view()->size(), QSize(640, 480));
    // The viewport being as large as the view means that no scroll bar takes room from the
    // picture.
    QCOMPARE(window.scroll_area()->viewport()->size(), QSize(640, 480));
    const Qt::WindowFlags flags = window.windowFlags();
    QVERIFY(flags & Qt::WindowTitleHint);
    QVERIFY(flags & Qt::WindowCloseButtonHint);
    QVERIFY(!(flags & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    const QImage image = Grab(window);
    QCOMPARE(image.size(), QSize(640, 480));
    QCOMPARE(FirstDifference(image, *picture), QString());  // all black
    // The comparison above only shows that view and picture agree; this pins the colour itself, at
    // the far corner.
    QCOMPARE(image.pixel(639, 479) | 0xFF000000u, qRgb(0, 0, 0));
  }

  void captionIsCutToItsBuffer() {
    // The full caption would have 42 characters. The cut comes after 8 + 10 + 2 + 10 + 1 = 31 of
    // them, just behind the "x", with the largest part of the numbers still readable.
    QCOMPARE(PreviewWindow::Caption(4000000000u, 4000000000u, 4000000000u),
             QStringLiteral("Request 4000000000 (4000000000x"));  // 31 characters
  }

  void showsTheRowsOfAStripAtTheTop() {
    auto picture = Picture::Allocate(300, 200);
    PreviewWindow window(2, 300, 200, picture);
    window.show();
    WriteStrip(*picture, 100, 199, 0, 9);  // a strip starting at row 0 got rows 0 to 9
    // The view has caught up once the revision it last painted equals the picture's current one.
    // The wait runs the event loop, which the repaint needs.
    QTRY_COMPARE_WITH_TIMEOUT(window.painted_revision(), picture->revision(), kWaitMs);
    const QImage image = Grab(window);
    QCOMPARE(FirstDifference(image, *picture), QString());
    QVERIFY(image.pixel(150, 0) != qRgb(0, 0, 0));                // row 0 at the top
    QCOMPARE(image.pixel(150, 10) | 0xFF000000u, qRgb(0, 0, 0));  // below: still black
    QCOMPARE(image.pixel(99, 5) | 0xFF000000u, qRgb(0, 0, 0));    // other columns: black
    std::vector<uint8_t> bgr;
    // The expected colour is computed again from the pattern, not read from the picture, so the
    // last pixel of the strip is also checked independently of Picture's storage.
    PatternRow(9, 199, 1, bgr);
    QCOMPARE(image.pixel(199, 9) | 0xFF000000u, qRgb(bgr[2], bgr[1], bgr[0]));
  }

  void repaintsOnceForManyRows() {
    auto picture = Picture::Allocate(64, 1000);
    PreviewWindow window(3, 64, 1000, picture);
    window.show();
    // The window must have painted and caught up before the count is taken; otherwise the first
    // paint on opening would be counted with the repaint under test.
    QTRY_VERIFY_WITH_TIMEOUT(window.paint_count() > 0, kWaitMs);
    QTRY_COMPARE_WITH_TIMEOUT(window.painted_revision(), picture->revision(), kWaitMs);
    const int before = window.paint_count();
    // A runner stores 1000 rows while the UI thread is busy: the window repaints once.
    std::thread runner([&picture] { WriteStrip(*picture, 0, 63, 0, 999); });
    // join() blocks this thread without running events, so all 1000 rows are stored before the
    // window can react. The wait below then lets the repaint happen.
    runner.join();
    QTRY_COMPARE_WITH_TIMEOUT(window.painted_revision(), picture->revision(), kWaitMs);
    QCOMPARE(window.paint_count(), before + 1);
    window.ZoomTo(1.0);  // taller than the screen, it opened scaled down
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
    scheduler.join();
    // The posts were made on another thread, while widgets belong to the GUI thread, so the window
    // appears only when this wait runs the events.
    QTRY_VERIFY_WITH_TIMEOUT(set.window(7) != nullptr, kWaitMs);
    PreviewWindow* window = set.window(7);
    // The failure caption must still stand although PostFinished came after it.
    QTRY_COMPARE_WITH_TIMEOUT(window->windowTitle(),
                              QStringLiteral("Request 7 has failed, check files!"), kWaitMs);
    QVERIFY(window->isVisible());
    QCOMPARE(window->view()->size(), QSize(40, 30));
    QVERIFY(window->close());
    // Closing reports the id to the port before close() returns, so no wait is needed. The braces
    // make a vector holding the single value 7, not seven elements.
    QCOMPARE(port.closed_previews, std::vector<uint32_t>{7});
    QVERIFY(set.window(7) == nullptr);
    // The list of open ids may lag behind window(7), which is null at once, so this check waits.
    QTRY_VERIFY_WITH_TIMEOUT(set.open_ids().empty(), kWaitMs);
  }

  void savesThePictureAsPng() {
    auto picture = Picture::Allocate(33, 17);  // an odd width: rows carry padding
    WriteStrip(*picture, 0, 32, 0, 16);
    // The window is never shown: saving must work from the picture's data without any paint.
    PreviewWindow window(4, 33, 17, picture);
    // With this policy Qt builds the context menu from the widget's own actions(), so an action
    // has to be added to the window itself to appear there.
    QCOMPARE(window.contextMenuPolicy(), Qt::ActionsContextMenu);
    QVERIFY(window.actions().contains(window.save_action()));
    QCOMPARE(window.save_action()->text(), QStringLiteral("Save Picture As..."));
    QCOMPARE(window.save_action()->shortcut(), QKeySequence(QKeySequence::Save));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("request_4.png");
    QString error;
    QVERIFY2(window.SavePng(path, error), qPrintable(error));
    QImage saved(path);
    QVERIFY(!saved.isNull());
    QCOMPARE(FirstDifference(saved.convertToFormat(QImage::Format_RGB32), *picture), QString());

    // A missing folder is not created; the save returns false and leaves a reason in error.
    QVERIFY(!window.SavePng(dir.filePath("missing/dir/x.png"), error));
    QVERIFY(!error.isEmpty());
  }

  void fitZoomShrinksToTheRoom_data() {
    QTest::addColumn<QSize>("picture");
    QTest::addColumn<QSize>("room");
    QTest::addColumn<bool>("enlarge");
    QTest::addColumn<double>("zoom");
    // The zoom is the smaller of the two ratios room/picture, capped at 1 unless enlarging is
    // asked for. Here 800/640 = 1.25 is cut to 1.
    QTest::newRow("fits: 100%") << QSize(640, 480) << QSize(800, 600) << false << 1.0;
    QTest::newRow("exactly the room") << QSize(800, 600) << QSize(800, 600) << false << 1.0;
    // Width decides: 960/1920 = 0.5 is less than 1000/1080, about 0.93.
    QTest::newRow("too wide") << QSize(1920, 1080) << QSize(960, 1000) << false << 0.5;
    // Height decides: 500/2000 = 0.25 is less than 800/100 = 8.
    QTest::newRow("too high") << QSize(100, 2000) << QSize(800, 500) << false << 0.25;
    // With enlarge set the cap is gone: 400/40 = 10 is less than 600/30 = 20.
    QTest::newRow("small, enlarged") << QSize(40, 30) << QSize(400, 600) << true << 10.0;
    // An empty room gives 100% and not a zoom of 0, which would leave nothing to draw.
    QTest::newRow("no room") << QSize(40, 30) << QSize(0, 0) << false << 1.0;
  }

  void fitZoomShrinksToTheRoom() {
    QFETCH(QSize, picture);
    QFETCH(QSize, room);
    QFETCH(bool, enlarge);
    QFETCH(double, zoom);
    // QCOMPARE compares doubles with a small tolerance, so a ratio need not match to the last bit.
    QCOMPARE(PreviewWindow::FitZoom(picture, room, enlarge), zoom);
  }

  void largePictureOpensScaledToTheScreenAndZooms() {
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    // Twice the screen plus a few pixels keeps the fitted zoom below 0.5: for a screen 1920 wide
    // the picture is 3871 wide, and 1920/3871 is about 0.496.
    const int width = screen.width() * 2 + 31;  // larger than the screen whatever its size
    const int height = screen.height() * 2 + 17;
    auto picture = Picture::Allocate(width, height);
    WriteStrip(*picture, 0, width - 1, 0, 63);
    PreviewWindow window(8, width, height, picture);
    window.show();
    window.activateWindow();
    // The shortcuts tested below reach the window only while it is active, so the test stops here
    // if activation fails.
    QVERIFY(QTest::qWaitForWindowActive(&window));
    QVERIFY(window.fitting());
    QVERIFY(window.zoom() < 0.5);
    QVERIFY(window.width() <= screen.width());
    QVERIFY(window.height() <= screen.height());
    // The whole picture, scaled, is in view: no scroll bar.
    QCOMPARE(window.view()->size(), window.view()->ScaledSize(window.zoom()));
    QCOMPARE(window.scroll_area()->horizontalScrollBar()->maximum(), 0);
    QCOMPARE(window.scroll_area()->verticalScrollBar()->maximum(), 0);

    QVERIFY(window.zoom_text()->text().startsWith(QStringLiteral("Fit ")));
    // The keyboard: Ctrl+1, Ctrl++, Ctrl+-, Ctrl+0.
    QTest::keyClick(&window, Qt::Key_1, Qt::ControlModifier);
    // A chosen zoom ends fitting: the view takes the picture's full size, and scroll bars appear
    // because that is larger than the screen.
    QCOMPARE(window.zoom(), 1.0);
    QCOMPARE(window.zoom_text()->text(), QStringLiteral("100%"));
    QVERIFY(!window.fitting());
    QCOMPARE(window.view()->size(), QSize(width, height));
    QVERIFY(window.scroll_area()->horizontalScrollBar()->maximum() > 0);
    // Zooming moves along fixed steps: from 1.0 up to 1.5, then twice down, through 1.0 to 0.75.
    QTest::keyClick(&window, Qt::Key_Plus, Qt::ControlModifier);
    QCOMPARE(window.zoom(), 1.5);
    QCOMPARE(window.zoom_text()->text(), QStringLiteral("150%"));
    QTest::keyClick(&window, Qt::Key_Minus, Qt::ControlModifier);
    QTest::keyClick(&window, Qt::Key_Minus, Qt::ControlModifier);
    QCOMPARE(window.zoom(), 0.75);
    QTest::keyClick(&window, Qt::Key_0, Qt::ControlModifier);
    QVERIFY(window.fitting());
    QVERIFY(window.zoom() < 0.5);
    QCOMPARE(window.scroll_area()->horizontalScrollBar()->maximum(), 0);
    // A fitted picture follows the window's size.
    const double before = window.zoom();
    window.resize(window.size() / 2);
    // The limit asks for a clear shrink and not for exactly half, since the bars around the
    // picture do not halve with the window. The wait allows for a resize that arrives later as an
    // event.
    QTRY_VERIFY_WITH_TIMEOUT(window.zoom() < before * 0.75, kWaitMs);
    QVERIFY(window.view()->width() <= window.scroll_area()->viewport()->width());
    QVERIFY(window.view()->height() <= window.scroll_area()->viewport()->height());
  }

  void wholeZoomsShowSharpPixelBlocks() {
    auto picture = Picture::Allocate(30, 20);
    WriteStrip(*picture, 0, 29, 0, 19);
    PreviewWindow window(9, 30, 20, picture);
    window.show();
    for (double zoom : {1.0, 2.0, 3.0}) {
      window.ZoomTo(zoom);
      const QImage image = Grab(window);
      // The view must have exactly zoom times the picture's size, which also keeps the divided
      // indices below inside the picture.
      QCOMPARE(image.size(), QSize(30, 20) * zoom);
      const std::vector<uint8_t> rows = picture->Snapshot();
      const int z = static_cast<int>(zoom);
      for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
          // Integer division finds the source pixel of each screen pixel: at zoom 3, (7, 4) comes
          // from (2, 1). Smoothing would blend neighbours and break the equality at block edges.
          const uint8_t* p = rows.data() + (y / z) * picture->stride() + 3 * (x / z);
          if (Pixel(image, x, y) != qRgb(p[2], p[1], p[0])) {
            QFAIL(qPrintable(QStringLiteral("zoom %1: (%2,%3) smoothed").arg(zoom).arg(x).arg(y)));
          }
        }
      }
    }
    // Steps from 100% walk the ladder and come back.
    window.ZoomTo(1.0);
    window.ZoomOut();
    QCOMPARE(window.zoom(), 0.75);
    window.ZoomIn();
    QCOMPARE(window.zoom(), 1.0);
  }

  void toolbarAndMenuHoldTheCommands() {
    testing::FakeFrontEndPort port;
    PreviewWindow window(6, 300, 200, Picture::Allocate(300, 200), &port);
    QToolBar* bar = window.findChild<QToolBar*>();
    QVERIFY(bar != nullptr);
    QStringList texts;
    for (QAction* a : bar->actions()) {
      // Separators are actions too, without a command, so they are left out before the order is
      // compared.
      if (!a->isSeparator()) texts << a->text();
    }
    QCOMPARE(texts, (QStringList{"Save Picture As...", "Cancel request", "Outline strips", "Fit",
                                 "100%", "Zoom In", "Zoom Out"}));
    for (QAction* a : {window.save_action(), window.cancel_action(), window.outline_action()}) {
      QVERIFY(window.actions().contains(a));  // the context menu over the picture
    }
    QVERIFY(window.outline_action()->isCheckable());
    QVERIFY(!window.outline_action()->isChecked());
    // The command is enabled because a port was given; a window without one has it disabled.
    QVERIFY(window.cancel_action()->isEnabled());
  }

  void outlinesShowOnScreenButNeverInTheSavedPicture() {
    testing::FakeFrontEndPort port;
    // RefreshProgress takes the figures from the port, so they must be in place before it is
    // called.
    port.progress.requests = {TwoStrips(6)};
    auto picture = Picture::Allocate(300, 200);  // black
    PreviewWindow window(6, 300, 200, picture, &port);
    window.show();
    window.RefreshProgress();
    // The view holds the strips even while outlines are off; the action only decides whether they
    // are drawn.
    QCOMPARE(window.view()->strips().size(), size_t{2});
    const QImage plain = Grab(window);
    QCOMPARE(FirstDifference(plain, *picture), QString());  // off: the picture only

    window.outline_action()->trigger();
    QVERIFY(window.view()->outlined());
    const QImage outlined = Grab(window);
    const QRgb light = qRgb(255, 214, 0);
    // Edges are drawn inside each strip: columns 0 to 100, end exclusive, have their lines at 0
    // and 99, and the next strip starts its own at 100.
    QCOMPARE(Pixel(outlined, 0, 150), light);            // the first strip's left edge
    QCOMPARE(Pixel(outlined, 99, 150), light);           // its right edge
    QCOMPARE(Pixel(outlined, 100, 150), light);          // the second strip's left edge
    QCOMPARE(Pixel(outlined, 299, 150), light);          // its right edge
    QCOMPARE(Pixel(outlined, 50, 199), light);           // the bottom
    QCOMPARE(Pixel(outlined, 50, 150), qRgb(0, 0, 0));   // inside: the picture
    QVERIFY(AnyLight(outlined, QRect(104, 3, 60, 10)));  // the second slave's name
    // Columns 50 to 89 and rows 60 to 159 lie well inside the first strip, away from its name and
    // edges, so nothing may be drawn there.
    QVERIFY(!AnyLight(outlined, QRect(50, 60, 40, 100)));

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString error;
    // Saved while the outlines are on, which is the case that matters; the file must still equal
    // the picture's bytes.
    QVERIFY2(window.SavePng(dir.filePath("outlined.png"), error), qPrintable(error));
    const QImage saved(dir.filePath("outlined.png"));
    QCOMPARE(FirstDifference(saved.convertToFormat(QImage::Format_RGB32), *picture), QString());

    // Zoomed, the outlines follow the scaled strips.
    window.ZoomTo(2.0);
    // At zoom 2 the point (200, 300) is (100, 150) in the picture, the second strip's left edge.
    QCOMPARE(Pixel(Grab(window), 200, 300), light);
    window.outline_action()->trigger();
    // The grab is 600x400 here, and FirstDifference needs the picture's size, so it is scaled back
    // first.
    QCOMPARE(FirstDifference(Grab(window).scaled(300, 200), *picture), QString());
  }

  // The outlines are the board's parts and live strips: after a re-split each part shows with
  // the slave that delivered its rows, and the strips that took the rest start below it; once
  // the request has ended, the outcome's parts.
  void outlinesFollowEveryResplitWithTheSlaveOfEachPart() {
    testing::FakeFrontEndPort port;
    RequestProgress request = TwoStrips(6);
    // Job 2 (127.0.0.12) was stopped at row 80; job 2 on .13 and job 3 on .12 share the rest.
    request.parts = {{.job_id = 1,
                      .x_begin = 0,
                      .x_end = 100,
                      .rows_received = 200,
                      .rows_total = 200,
                      .slave = "127.0.0.11"},
                     {.job_id = 2,
                      .x_begin = 100,
                      .x_end = 300,
                      .rows_received = 80,
                      .rows_total = 200,
                      .slave = "127.0.0.12"}};
    // Job 2 appears among both the parts and the live strips, with different slaves and rows, so a
    // job id alone does not tell the boxes apart.
    request.strips = {{.job_id = 2,
                       .x_begin = 100,
                       .x_end = 200,
                       .rows_received = 90,
                       .rows_total = 200,
                       .slave = "127.0.0.13",
                       .y_begin = 80},
                      {.job_id = 3,
                       .x_begin = 200,
                       .x_end = 300,
                       .rows_received = 85,
                       .rows_total = 200,
                       .slave = "127.0.0.12",
                       .y_begin = 80}};
    port.progress.requests = {request};
    auto picture = Picture::Allocate(300, 200);  // black
    PreviewWindow window(6, 300, 200, picture, &port);
    window.show();
    window.outline_action()->trigger();
    window.RefreshProgress();
    // Turns each outline into one line of text, so that a failed comparison shows the box. Both
    // ends are exclusive, as in the strips.
    auto boxes = [&window] {
      QStringList out;
      for (const StripOutline& b : window.view()->strips()) {
        out << QStringLiteral("%1-%2 x %3-%4 %5")
                   .arg(b.x_begin)
                   .arg(b.x_end)
                   .arg(b.y_begin)
                   .arg(b.y_end)
                   .arg(QString::fromStdString(b.slave));
      }
      return out;
    };
    // Parts come first, then live strips. A part ends at the rows it received, so job 2 on .12
    // stops at 80 although its total is 200; a live strip reaches down to its total.
    QCOMPARE(boxes(), (QStringList{"0-100 x 0-200 127.0.0.11", "100-300 x 0-80 127.0.0.12",
                                   "100-200 x 80-200 127.0.0.13", "200-300 x 80-200 127.0.0.12"}));
    const QImage image = Grab(window);
    const QRgb light = qRgb(255, 214, 0);
    // The end row 80 is exclusive, so the upper box has its bottom line on row 79 and the lower
    // one its top line on row 80.
    QCOMPARE(Pixel(image, 250, 79), light);            // the bottom of .12's first part
    QCOMPARE(Pixel(image, 250, 80), light);            // the top of its second
    QCOMPARE(Pixel(image, 200, 150), light);           // the new strips' boundary
    QCOMPARE(Pixel(image, 200, 40), qRgb(0, 0, 0));    // none above the re-split
    QVERIFY(AnyLight(image, QRect(104, 3, 60, 10)));   // .12 names its rows at the top
    QVERIFY(AnyLight(image, QRect(104, 83, 60, 10)));  // .13 its own, under them
    QVERIFY(!AnyLight(image, QRect(104, 30, 60, 40)));

    // Ended: the outcome's parts, whatever the last reading showed.
    port.progress.requests.clear();
    port.outcomes[6] = {RequestOutcome::kFinished,
                        "Request 6 finished.",
                        {request.parts[0],
                         request.parts[1],
                         {.job_id = 2,
                          .x_begin = 100,
                          .x_end = 200,
                          .rows_received = 200,
                          .rows_total = 200,
                          .slave = "127.0.0.13",
                          .y_begin = 80},
                         {.job_id = 3,
                          .x_begin = 200,
                          .x_end = 300,
                          .rows_received = 200,
                          .rows_total = 200,
                          .slave = "127.0.0.12",
                          .y_begin = 80}}};
    window.SetFinished();
    QCOMPARE(boxes(), (QStringList{"0-100 x 0-200 127.0.0.11", "100-300 x 0-80 127.0.0.12",
                                   "100-200 x 80-200 127.0.0.13", "200-300 x 80-200 127.0.0.12"}));
    // The boxes above would look the same if the window had merely kept its last reading. Removing
    // a part and seeing three boxes shows that they come from the outcome, read again on refresh.
    port.outcomes[6].parts.pop_back();
    window.RefreshProgress();
    QCOMPARE(boxes().size(), 3);
  }

  // The control panel's status line and every preview show one reading of the figures, however
  // the figures move between reads.
  void panelAndPreviewsShowTheSameReading() {
    testing::FakeFrontEndPort port;
    port.progress.requests = {TwoStrips(6), TwoStrips(7)};
    // From 42.4% and 11.6 s, successive moves give 51.4% without an estimate, then 60.4% with 14
    // s; past 90 the percentage drops to 5. Two separate readings would therefore not agree.
    port.progress_moves = [](FarmProgress& farm) {
      for (RequestProgress& r : farm.requests) {
        r.percent = r.percent >= 90 ? 5 : r.percent + 9;
        r.eta_s = r.eta_s < 0 ? 14 : -1;  // known and unknown in turn
      }
    };
    CaptureLog log;
    ControlPanel panel(port, log);
    PreviewSet set(port);
    // The set shares the panel's feed and does not own it. The panel is declared first and so
    // destroyed last, which keeps the feed alive as long as the set. The feed is set before any
    // window opens.
    set.SetProgressFeed(&panel.progress_feed());
    set.PostOpen(6, 300, 200, Picture::Allocate(300, 200));
    set.PostOpen(7, 300, 200, Picture::Allocate(300, 200));
    QTRY_VERIFY_WITH_TIMEOUT(set.window(6) != nullptr && set.window(7) != nullptr, kWaitMs);
    // "Request 6: 51%, ETA 14 s" on the panel; "WORKING   51%   ...   ETA 14 s" in the preview.
    auto panel_part = [&panel](uint32_t id) {
      // The panel's line covers several requests, so the id selects one. Only percentage and ETA
      // are captured, joined as "60% ETA 14 s" to compare with the preview's part.
      const QRegularExpression re(
          QStringLiteral("Request %1: (\\d+%), (ETA (unknown|\\d+ s))").arg(id));
      const QRegularExpressionMatch m = re.match(panel.status_line()->text());
      return m.hasMatch() ? m.captured(1) + " " + m.captured(2) : QStringLiteral("no match");
    };
    auto preview_part = [&set](uint32_t id) {
      static const QRegularExpression re(
          QStringLiteral("^WORKING   (\\d+%)   .*   (ETA (unknown|\\d+ s))$"));
      const QRegularExpressionMatch m = re.match(set.window(id)->status_text()->text());
      return m.hasMatch() ? m.captured(1) + " " + m.captured(2) : QStringLiteral("no match");
    };
    // Each window shows figures from its start, the same as the panel's.
    QTRY_VERIFY_WITH_TIMEOUT(preview_part(6) != "no match" && preview_part(7) != "no match",
                             kWaitMs);
    // "no match" on both sides would also compare equal, which is why the wait above first
    // requires real figures from the previews.
    QCOMPARE(preview_part(6), panel_part(6));
    QSet<QString> seen;
    for (int round = 0; round < 4; ++round) {
      // One refresh must update the panel and both previews before it returns, since no events run
      // inside this loop.
      panel.RefreshStatus();
      for (uint32_t id : {6u, 7u}) {
        QCOMPARE(preview_part(id), panel_part(id));
        seen.insert(panel_part(id));
      }
    }
    // Both requests start from the same figures and move alike, so a round adds at most one new
    // text. Four texts mean that each of the four rounds showed a new reading.
    QVERIFY(seen.size() >= 4);  // the figures did move
    // The feed's own readings, twice a second.
    QSignalSpy readings(&panel.progress_feed(), &ProgressFeed::updated);
    QTRY_VERIFY_WITH_TIMEOUT(readings.count() >= 2, kWaitMs);
    QCOMPARE(preview_part(6), panel_part(6));
    QCOMPARE(preview_part(7), panel_part(7));
  }

  // A failure's line is longer than any window: the status bar's tool tip holds it whole.
  void failedRequestsWholeLineIsInTheToolTip() {
    testing::FakeFrontEndPort port;
    const std::string line =
        "Request 6 failed: slave 127.0.0.12 answered REQUESTFAILED; missing rows 80-199 of "
        "columns 100-299; " +
        std::string(kRenderAloneHint) + ".";
    // No parts are given, only the kind and the text, which SetFinished then puts into the status
    // line.
    port.outcomes[6] = {RequestOutcome::kFailed, line};
    PreviewWindow window(6, 120, 40, Picture::Allocate(120, 40), &port);
    window.show();
    window.SetFinished();
    QCOMPARE(window.status_text()->text(), QString::fromStdString(line));
    QCOMPARE(window.status_text()->toolTip(), QString::fromStdString(line));
    // Confirms that the text really is wider than its label, without which the tool tip would not
    // be needed to read it.
    QVERIFY(window.status_text()->width() <
            window.status_text()->fontMetrics().horizontalAdvance(QString::fromStdString(line)));
  }

  void statusBarShowsTheFiguresThenTheOutcome() {
    testing::FakeFrontEndPort port;
    port.progress.requests = {TwoStrips(6)};
    PreviewWindow window(6, 300, 200, Picture::Allocate(300, 200), &port);
    window.RefreshProgress();
    // Percentage, elapsed time and ETA come out as whole numbers: 42.4, 8.2 and 11.6 become 42, 8
    // and 12.
    QCOMPARE(window.status_text()->text(),
             QStringLiteral("WORKING   42%   84/200 rows   elapsed 8 s   ETA 12 s"));
    port.progress.requests.clear();  // it has left the tables
    port.outcomes[6] = {RequestOutcome::kFinished, "Request 6 finished."};
    window.SetFinished();
    QCOMPARE(window.status_text()->text(), QStringLiteral("Request 6 finished."));
    QVERIFY(!window.cancel_action()->isEnabled());
    // This outcome carries no parts, so the strips of the last reading stay; an outcome with parts
    // replaces them.
    QCOMPARE(window.view()->strips().size(), size_t{2});  // the last strips stay outlined
  }

  void progressTexts_data() {
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("duration");
    QTest::addColumn<QString>("eta");
    // A negative time means unknown: the ETA says so, while a plain duration is shown as 0 s.
    QTest::newRow("unknown") << -1.0 << "0 s"
                             << "ETA unknown";
    QTest::newRow("zero") << 0.0 << "0 s"
                          << "ETA 0 s";
    QTest::newRow("rounded") << 59.4 << "59 s"
                             << "ETA 59 s";
    // Rounding comes before the split into minutes: 59.6 becomes 60 and so 1 min 00 s, never "60
    // s".
    QTest::newRow("a minute") << 59.6 << "1 min 00 s"
                              << "ETA 1 min 00 s";
    QTest::newRow("minutes") << 185.0 << "3 min 05 s"
                             << "ETA 3 min 05 s";
    // 7620 s is 2 x 3600 + 7 x 60. From an hour on, the text gives hours and minutes without
    // seconds.
    QTest::newRow("hours") << 7620.0 << "2 h 07 min"
                           << "ETA 2 h 07 min";
  }

  void progressTexts() {
    QFETCH(double, seconds);
    QFETCH(QString, duration);
    QFETCH(QString, eta);
    QCOMPARE(DurationText(seconds), duration);
    QCOMPARE(EtaText(seconds), eta);
  }

  void percentNeverShowsDoneTooEarly() {
    RequestProgress r = TwoStrips(3);
    r.percent = 99.7;
    // The percentage is cut down, not rounded, so 99.7 stays at 99%; the ETA beside it is rounded,
    // 11.6 to 12.
    QCOMPARE(PanelProgressText(r), QStringLiteral("Request 3: 99%, ETA 12 s"));
    r.percent = 100;
    r.eta_s = -1;
    QCOMPARE(PanelProgressText(r), QStringLiteral("Request 3: 100%, ETA unknown"));
    // A live request that failed says why, in the panel and in its preview's status bar.
    r.failure = "slave 127.0.0.12 answered REQUESTFAILED: /s/room.ryx:3: no file \"m.inc\"";
    const QString why = QStringLiteral(
        "failed: slave 127.0.0.12 answered REQUESTFAILED: /s/room.ryx:3: no file \"m.inc\"");
    // The same reason follows a comma on the panel and three spaces in the preview, matching how
    // each separates its figures.
    QCOMPARE(PanelProgressText(r), QStringLiteral("Request 3: 100%, ETA unknown, ") + why);
    QVERIFY(PreviewProgressText(r).endsWith(QStringLiteral("ETA unknown   ") + why));
  }

  void cancelAsksThePortOnceAndShowsARefusal() {
    testing::FakeFrontEndPort port;
    PreviewWindow window(6, 300, 200, Picture::Allocate(300, 200), &port);
    window.show();
    window.cancel_action()->trigger();
    QCOMPARE(port.cancelled, std::vector<uint32_t>{6});
    // The command is disabled as soon as the port has been asked, before any outcome is known.
    QVERIFY(!window.cancel_action()->isEnabled());
    QCOMPARE(window.status_text()->text(), QStringLiteral("Cancelling..."));
    window.CancelRequest();  // asked already
    QCOMPARE(port.cancelled.size(), size_t{1});

    // A text in cancel_answer makes the fake port refuse; the request is still recorded, so 9
    // joins 6 in the list below.
    port.cancel_answer = "No request 9 is working.";
    PreviewWindow other(9, 30, 20, Picture::Allocate(30, 20), &port);
    other.show();
    other.cancel_action()->trigger();
    QCOMPARE(port.cancelled, (std::vector<uint32_t>{6, 9}));
    // trigger() has returned while the box is still open, so the message does not block the caller
    // and the test can answer it afterwards.
    QMessageBox* box = OpenMessageBox(other);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("No request 9 is working."));
    Answer(*box, QMessageBox::Ok);
    // After a refusal the command is available again, so the user can ask once more.
    QVERIFY(other.cancel_action()->isEnabled());
  }

  void windowWithoutPictureStaysBlack() {
    // A null picture is allowed: the view still takes the size given and paints black.
    PreviewWindow window(5, 20, 10, nullptr);
    window.show();
    QVERIFY(!window.cancel_action()->isEnabled());  // no port to ask
    const QImage image = Grab(window);
    QCOMPARE(image.size(), QSize(20, 10));
    QCOMPARE(image.pixel(19, 9) | 0xFF000000u, qRgb(0, 0, 0));
  }
};

}  // namespace dryx::uitest

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(dryx::uitest::PreviewWindowTest)
#include "preview_window_test.moc"
