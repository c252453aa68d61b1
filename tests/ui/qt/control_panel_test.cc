// The control panel: its controls, the live mirror of the operator lists, the commands and the
// two ways out.
#include <QApplication>
#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QToolButton>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "core/operator_lists.h"
#include "ui/qt/control_panel.h"
#include "ui/qt/hinted_list.h"
#include "ui/qt/log_pane.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/texts.h"
#include "ui_testkit.h"

namespace dryx::uitest {
namespace {

constexpr int kWaitMs = 20000;  // generous for the sanitizer builds
// The program starts itself again with this argument, and main then runs CloseAndAnswerYes in
// place of the tests.
constexpr const char* kCloseYesChild = "--close-and-answer-yes";

// A deterministic stream of list operations, as the core's threads make them: adds of every line
// format, line updates (find, delete, add) and removals.
void DriveLists(OperatorLists& lists, int operations, uint32_t seed) {
  uint32_t state = seed;
  auto next = [&state](uint32_t bound) {
    // Unsigned arithmetic wraps, so the same seed gives the same operations in every run, and a
    // failure can be repeated.
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after a short cycle, so the lowest 8 are dropped.
    // The bound must not be 0.
    return (state >> 8) % bound;
  };
  for (int i = 0; i < operations; ++i) {
    // Only 40 ids for thousands of operations, so adds, updates and removals keep meeting the same
    // lines.
    const uint32_t id = 1 + next(40);
    switch (next(6)) {
      case 0:
        lists.Add(ListId::kRequests, RequestLine(id, 640, 480, next(2) ? "WORKING" : "PENDING"));
        break;
      case 1:
        ReplaceListLine(lists, ListId::kJobs, id,
                        JobLine(id, 0, 0, 19, 479, 1 + next(3), "WORKING"));
        break;
      case 2:
        lists.Add(ListId::kSlaves, NewSlaveLine(0x0B00007Fu + (id << 24), 100 + id));
        break;
      case 3:
        RemoveListLine(lists, ListId::kJobs, id);
        break;
      case 4:
        // The index runs from 0 to 7 whatever the list holds, so it can lie past the end; the
        // panel's copy has to match the source then too.
        lists.Delete(ListId::kRequests, static_cast<int>(next(8)));
        break;
      default:
        lists.Delete(ListId::kSlaves, static_cast<int>(next(4)) - 1);  // -1 deletes nothing
        break;
    }
  }
}

}  // namespace

// Every test gets a new panel on a fake port and a captured console. Clicks and keys go in through
// QTest, and the results are read from the widgets, the calls the port recorded, the console text
// or the exitRequested signal. The panel is set as the observer of a test's lists, and their
// changes can show up later than they are made, so the tests wait for them with the QTRY macros
// before they compare.
class ControlPanelTest : public QObject {
  Q_OBJECT

 private:
  // The panel is built on the port and the console, so both have to outlive it.
  std::unique_ptr<testing::FakeFrontEndPort> port_;
  std::unique_ptr<CaptureLog> console_;
  std::unique_ptr<ControlPanel> panel_;

 private slots:
  // Qt Test calls init before each test and cleanup after it, so no state of one panel reaches the
  // next test.
  void init() {
    port_ = std::make_unique<testing::FakeFrontEndPort>();
    console_ = std::make_unique<CaptureLog>();
    panel_ = std::make_unique<ControlPanel>(*port_, *console_);
    panel_->show();
  }
  void cleanup() {
    // The panel goes first, while the console it was given still exists. The port stays until the
    // next init replaces it.
    panel_.reset();
    console_.reset();
  }

  void showsTheControlsWithTheirTextsAndTabOrder() {
    QCOMPARE(panel_->windowTitle(), QStringLiteral("dRyx Control"));
    QCOMPARE(panel_->new_request_button()->text(), QStringLiteral("NewRequest..."));
    QCOMPARE(panel_->call_button()->text(), QStringLiteral("Call for slaves..."));
    QCOMPARE(panel_->exit_button()->text(), QStringLiteral("Exit"));
    // "&&" is how a button shows one ampersand.
    QCOMPARE(panel_->exit_kill_button()->text(), QStringLiteral("Exit && Kill Slaves"));
    QStringList labels;
    for (QLabel* label : panel_->findChildren<QLabel*>()) {
      // The status line is a label too, but its text changes with the state.
      if (label != panel_->status_line()) labels << label->text();
    }
    labels.sort();
    QCOMPARE(labels, (QStringList{"Jobs", "Requests", "Slaves"}));
    // Neither Exit is a default button, nor takes Enter when it has the focus.
    QVERIFY(!panel_->exit_button()->isDefault());
    QVERIFY(!panel_->exit_kill_button()->isDefault());
    // isDefault alone does not tell this: in a dialog an auto-default button takes Enter while it
    // has the focus, even if another one is the default.
    QVERIFY(!panel_->exit_button()->autoDefault());
    QVERIFY(!panel_->exit_kill_button()->autoDefault());

    const std::vector<QWidget*> expected = {
        panel_->exit_button(),         panel_->list(ListId::kRequests), panel_->list(ListId::kJobs),
        panel_->new_request_button(),  panel_->call_button(),           panel_->call_names_field(),
        panel_->list(ListId::kSlaves), panel_->exit_kill_button()};
    // 8 is the number of widgets expected; the chain is followed from Exit, so Exit stands first.
    QCOMPARE(FocusChain(panel_->exit_button(), 8), expected);
  }

  void mirrorsTheListsAsAnotherThreadChangesThem() {
    OperatorLists lists;
    lists.SetObserver(panel_.get());
    std::thread writer([&lists] { DriveLists(lists, 4000, 7); });
    // The UI thread blocks here, so the observer must not wait for it, or neither would ever
    // finish. The waits in the loop below run the event loop and let the changes arrive.
    writer.join();
    for (ListId id : {ListId::kRequests, ListId::kJobs, ListId::kSlaves}) {
      // Whole lists are compared, line order included, so a change that was lost or applied out of
      // turn can show up.
      QTRY_COMPARE_WITH_TIMEOUT(Lines(*panel_->list(id)), ToQt(lists.Lines(id)), kWaitMs);
    }
    lists.SetObserver(nullptr);
  }

  void mirrorsChangesFromSeveralThreadsInTheirOrder() {
    // Each thread holds a "Global lock" around its find, delete and add, as the core does.
    OperatorLists lists;
    lists.SetObserver(panel_.get());
    // Replacing a line takes several steps. Without one lock around them, another thread could
    // move the lines between the find and the delete, and the wrong line would go.
    std::mutex global;
    std::vector<std::thread> writers;
    for (uint32_t t = 0; t < 3; ++t) {
      writers.emplace_back([&lists, &global, t] {
        for (uint32_t i = 0; i < 300; ++i) {
          std::lock_guard<std::mutex> lock(global);
          // Ids go from 1 to 25 for all three threads, so they keep replacing each other's lines:
          // job 8 comes up for thread 0 at i = 1 and for thread 1 at i = 8.
          const uint32_t job = 1 + (i * 7 + t) % 25;
          // The thread's number stands in as the request, so the final text tells whose update
          // came last.
          ReplaceListLine(lists, ListId::kJobs, job, JobLine(job, 0, 0, 9, 9, t, "WORKING"));
          // Every fifth round removes a line too, of a job that may have none at that moment.
          if (i % 5 == 0) RemoveListLine(lists, ListId::kJobs, 1 + (i + t) % 25);
        }
      });
    }
    // The UI thread keeps serving while they run.
    for (std::thread& w : writers) w.join();
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*panel_->list(ListId::kJobs)), ToQt(lists.Lines(ListId::kJobs)),
                              kWaitMs);
    lists.SetObserver(nullptr);
  }

  void showsLinesInSortedOrderIgnoringCase() {
    OperatorLists lists;
    lists.SetObserver(panel_.get());
    std::thread writer([&lists] {
      // Lines sort as text, not by number: the blank after Job 1 comes before the 0 of Job 10, and
      // Job 10 comes before Job 2.
      for (uint32_t job : {2u, 10u, 1u})
        lists.Add(ListId::kJobs, JobLine(job, 0, 0, 9, 9, 1, "DONE"));
      lists.Add(ListId::kSlaves, SlaveLine(0x0C00007Fu, 5, "IDLE"));  // 127.0.0.12
      lists.Add(ListId::kSlaves, NewSlaveLine(0x0100007Fu, 7));       // 127.0.0.1
    });
    writer.join();
    QTRY_COMPARE_WITH_TIMEOUT(panel_->list(ListId::kJobs)->count(), 3, kWaitMs);
    QCOMPARE(Lines(*panel_->list(ListId::kJobs)),
             (QStringList{"Job 1 (0,0)->(9,9) of Request 1 [DONE]",
                          "Job 10 (0,0)->(9,9) of Request 1 [DONE]",
                          "Job 2 (0,0)->(9,9) of Request 1 [DONE]"}));
    QTRY_COMPARE_WITH_TIMEOUT(
        Lines(*panel_->list(ListId::kSlaves)),
        (QStringList{"127.0.0.1, power = 7 [IDLE]", "127.0.0.12 power = 5 [IDLE]"}), kWaitMs);
    lists.SetObserver(nullptr);
  }

  void newRequestOpensTheDialogAndPrintsBothLines() {
    QTest::mouseClick(panel_->new_request_button(), Qt::LeftButton);
    // The dialog is modal, yet the click has already returned: opening it does not block the
    // caller, which lets the test go on and press its buttons.
    NewRequestDialog* dialog = panel_->new_request_dialog();
    QVERIFY(dialog != nullptr);
    QVERIFY(dialog->isVisible());
    QVERIFY(dialog->isModal());
    QCOMPARE(QString::fromStdString(console_->text()), QString("New Request Dialog open...\n"));
    QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
    // The dialog may go only after a turn of the event loop, so its closing line is checked after
    // this wait.
    QTRY_VERIFY_WITH_TIMEOUT(panel_->new_request_dialog() == nullptr, kWaitMs);
    QCOMPARE(QString::fromStdString(console_->text()),
             QString("New Request Dialog open...\nNew Request Dialog closed.\n"));
  }

  void newRequestIsDisabledWhileTheSchedulerTakesTheRequest() {
    // The fake port now answers that the request is not taken yet, which holds the panel between
    // OK and the closing of the dialog.
    port_->scheduler_takes_it = false;
    QTest::mouseClick(panel_->new_request_button(), Qt::LeftButton);
    NewRequestDialog* dialog = panel_->new_request_dialog();
    QVERIFY(dialog != nullptr);
    dialog->width_edit()->setText("64");
    dialog->height_edit()->setText("48");
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    QCOMPARE(port_->handed_over.size(), size_t{1});
    QVERIFY(!panel_->new_request_button()->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(port_->Count("await") >= 3, kWaitMs);  // polled from the event loop
    QVERIFY(dialog->isVisible());
    port_->scheduler_takes_it = true;
    QTRY_VERIFY_WITH_TIMEOUT(panel_->new_request_dialog() == nullptr, kWaitMs);
    QVERIFY(panel_->new_request_button()->isEnabled());
    // One finish for the whole wait, however often the port was asked.
    QCOMPARE(port_->Count("finish"), 1);
    QCOMPARE(QString::fromStdString(console_->text()),
             QString("New Request Dialog open...\nNew Request Dialog closed.\n"));
  }

  // A dialog opens with the last accepted request's size, threshold and anti-aliasing choice;
  // what a cancelled dialog held is not kept.
  void newRequestOpensWithTheLastAcceptedRequestsForm() {
    auto open = [this] {
      QTest::mouseClick(panel_->new_request_button(), Qt::LeftButton);
      return panel_->new_request_dialog();
    };
    // All five settings as one list, so a single comparison covers them, including whether the
    // threshold field can be edited.
    auto form = [](const NewRequestDialog& d) {
      return QStringList{d.width_edit()->text(), d.height_edit()->text(),
                         d.antialias_box()->isChecked() ? "on" : "off", d.threshold_edit()->text(),
                         d.threshold_edit()->isEnabled() ? "enabled" : "disabled"};
    };
    NewRequestDialog* dialog = open();
    QVERIFY(dialog != nullptr);
    // With anti-aliasing off the threshold field is disabled.
    QCOMPARE(form(*dialog), (QStringList{"", "", "off", "", "disabled"}));
    dialog->width_edit()->setText("320");
    dialog->height_edit()->setText("240");
    dialog->antialias_box()->setChecked(true);
    dialog->threshold_edit()->setText("0.3");
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(panel_->new_request_dialog() == nullptr, kWaitMs);

    dialog = open();
    QVERIFY(dialog != nullptr);
    QCOMPARE(form(*dialog), (QStringList{"320", "240", "on", "0.3", "enabled"}));
    // Two changes that the cancel has to throw away; the next dialog must show 320 and the ticked
    // box again.
    dialog->width_edit()->setText("64");
    dialog->antialias_box()->setChecked(false);
    QTest::mouseClick(dialog->cancel_button(), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(panel_->new_request_dialog() == nullptr, kWaitMs);

    dialog = open();
    QVERIFY(dialog != nullptr);
    QCOMPARE(form(*dialog), (QStringList{"320", "240", "on", "0.3", "enabled"}));
    // Opened again, OK hands over the same request.
    QTest::mouseClick(dialog->ok_button(), Qt::LeftButton);
    // Two and not three: the cancelled dialog handed nothing over.
    QCOMPARE(port_->handed_over.size(), size_t{2});
    QCOMPARE(port_->handed_over[1].width, 320u);
    QCOMPARE(port_->handed_over[1].height, 240u);
    QVERIFY(port_->handed_over[1].aa_enabled);
    QTRY_VERIFY_WITH_TIMEOUT(panel_->new_request_dialog() == nullptr, kWaitMs);
  }

  void callForSlavesSendsOneCallPerPress() {
    QTest::mouseClick(panel_->call_button(), Qt::LeftButton);
    QTest::mouseClick(panel_->call_button(), Qt::LeftButton);
    QCOMPARE(port_->Count("call"), 2);
    QCOMPARE(QString::fromStdString(console_->text()), QString());
  }

  // Names typed in the field go with the button's call, and Enter in the field calls too
  // without pressing the default button (Exit); an emptied field leaves the broadcast alone.
  void callForSlavesAlsoCallsTheNamedSlaves() {
    QSignalSpy exits(panel_.get(), &ControlPanel::exitRequested);
    // An address, a name and a range, with a blank and a comma between them: the panel passes the
    // text on as typed.
    QTest::keyClicks(panel_->call_names_field(), "10.0.0.7 render-3, 10.0.1.0/28");
    QTest::mouseClick(panel_->call_button(), Qt::LeftButton);
    QCOMPARE(port_->Count("call 10.0.0.7 render-3, 10.0.1.0/28"), 1);
    QTest::keyClick(panel_->call_names_field(), Qt::Key_Return);
    QCOMPARE(port_->Count("call 10.0.0.7 render-3, 10.0.1.0/28"), 2);
    QCOMPARE(exits.count(), 0);
    panel_->call_names_field()->setText(QStringLiteral("   "));
    QTest::mouseClick(panel_->call_button(), Qt::LeftButton);
    // Count goes by the whole recorded text, so the two calls with names do not add to this one.
    // The three blanks count as an empty field.
    QCOMPARE(port_->Count("call"), 1);
  }

  void exitButtonsAskToExitWithOrWithoutKilling() {
    QSignalSpy spy(panel_.get(), &ControlPanel::exitRequested);
    // No request is listed, so neither button asks first.
    QTest::mouseClick(panel_->exit_button(), Qt::LeftButton);
    QTest::mouseClick(panel_->exit_kill_button(), Qt::LeftButton);
    QCOMPARE(spy.count(), 2);
    // The signal's argument tells whether the slaves are to be killed.
    QCOMPARE(spy.at(0).at(0).toBool(), false);
    QCOMPARE(spy.at(1).at(0).toBool(), true);
  }

  void enterNeverExits() {
    QSignalSpy spy(panel_.get(), &ControlPanel::exitRequested);
    for (QWidget* w : std::initializer_list<QWidget*>{
             panel_->exit_button(), panel_->exit_kill_button(), panel_->list(ListId::kRequests),
             panel_->list(ListId::kSlaves)}) {
      // Each widget gets the focus first, as it would have it when a user presses the key. Return
      // and the keypad's Enter are separate keys in Qt, so both are tried.
      w->setFocus();
      QTest::keyClick(w, Qt::Key_Return);
      QTest::keyClick(w, Qt::Key_Enter);
    }
    // Gives anything the keys have queued a chance to arrive before the count is taken as final.
    QCoreApplication::processEvents();
    QCOMPARE(spy.count(), 0);
    QVERIFY(panel_->isVisible());
  }

  void exitAsksFirstWhileARequestIsListed() {
    OperatorLists lists;
    lists.SetObserver(panel_.get());
    lists.Add(ListId::kRequests, RequestLine(1, 640, 480, "WORKING"));
    // The question depends on the request being listed in the panel, so the clicks have to wait
    // for the line.
    QTRY_COMPARE_WITH_TIMEOUT(panel_->list(ListId::kRequests)->count(), 1, kWaitMs);
    QSignalSpy spy(panel_.get(), &ControlPanel::exitRequested);
    for (QPushButton* b : {panel_->exit_button(), panel_->exit_kill_button()}) {
      QTest::mouseClick(b, Qt::LeftButton);
      QMessageBox* box = panel_->exit_confirmation();
      QVERIFY(box != nullptr);
      QVERIFY(box->isVisible());
      // No is the default, so a hasty Enter keeps the program running.
      QCOMPARE(box->defaultButton(), box->button(QMessageBox::No));
      Answer(*box, QMessageBox::No);
      // The next round must not find this round's box still open.
      QTRY_VERIFY_WITH_TIMEOUT(panel_->exit_confirmation() == nullptr, kWaitMs);
    }
    QCOMPARE(spy.count(), 0);
    QTest::mouseClick(panel_->exit_kill_button(), Qt::LeftButton);
    Answer(*panel_->exit_confirmation(), QMessageBox::Yes);
    QCOMPARE(spy.count(), 1);
    // The confirmed exit keeps the choice of the button that asked: Yes after Exit & Kill Slaves
    // still means kill.
    QCOMPARE(spy.at(0).at(0).toBool(), true);
    lists.SetObserver(nullptr);
  }

  void escapeDoesNothing() {
    QSignalSpy spy(panel_.get(), &ControlPanel::exitRequested);
    // Escape closes an ordinary Qt dialog; here not even the question may appear.
    QTest::keyClick(panel_.get(), Qt::Key_Escape);
    QCoreApplication::processEvents();
    QVERIFY(panel_->isVisible());
    QCOMPARE(spy.count(), 0);
    QVERIFY(panel_->close_confirmation() == nullptr);
  }

  void closeAnsweredNoChangesNothing() {
    QSignalSpy spy(panel_.get(), &ControlPanel::exitRequested);
    for (int round = 0; round < 2; ++round) {  // and it asks again the next time
      // False means that the panel refused the close event: it only opens the question and stays.
      QVERIFY(!panel_->close());
      QMessageBox* box = panel_->close_confirmation();
      QVERIFY(box != nullptr);
      QVERIFY(box->isVisible());
      QCOMPARE(box->windowTitle(), QStringLiteral("Quit Application"));
      QCOMPARE(box->text(),
               QStringLiteral("You should use the Exit button to close gracefully this "
                              "application.\nAre you sure you want to close it this way?"));
      QCOMPARE(box->icon(), QMessageBox::Warning);
      QCOMPARE(box->standardButtons(), QMessageBox::Yes | QMessageBox::No);
      Answer(*box, QMessageBox::No);
      QTRY_VERIFY_WITH_TIMEOUT(panel_->close_confirmation() == nullptr, kWaitMs);
      QVERIFY(panel_->isVisible());
    }
    QCOMPARE(spy.count(), 0);
    QCOMPARE(port_->Count("call"), 0);
  }

  void closeAnsweredYesEndsTheProcessWithCodeOne() {
    // Yes ends the whole process and would take the test program with it, so it is given in a
    // child run of this same program, with 60 seconds to finish.
    const ChildRun child =
        RunChild({.args = {QCoreApplication::applicationFilePath().toStdString(), kCloseYesChild}},
                 "", std::chrono::seconds(60));
    QVERIFY(child.exit_code.has_value());
    // The child's own failure paths return 3 and 4, so neither of them can pass for this code.
    QCOMPARE(*child.exit_code, 1);
    // The child got as far as the question, and nothing ran after the answer.
    QCOMPARE(QString::fromStdString(child.output), QStringLiteral("asking\n"));
  }

  void statusLineShowsSlavesAndRowsPerSecond() {
    port_->slaves = 3;
    panel_->RefreshStatus();  // starts a fresh count
    for (int i = 0; i < 500; ++i) panel_->CountRow();
    panel_->RefreshStatus();
    const QString text = panel_->status_line()->text();
    QVERIFY2(text.startsWith(QStringLiteral("Slaves: 3    Rows/s: ")), qPrintable(text));
    QVERIFY2(!text.endsWith(QStringLiteral(" 0")), qPrintable(text));  // 500 rows were counted
    // Each refresh counts from the one before, and no row came in between.
    panel_->RefreshStatus();
    QVERIFY(panel_->status_line()->text().endsWith(QStringLiteral("Rows/s: 0")));
  }

  void statusLineAddsEachRequestsPercentAndEta() {
    port_->slaves = 2;
    RequestProgress first;
    first.request_id = 3;
    // The percent is cut and the time is rounded: 42.9 shows as 42%, and 11.6 as 12 s.
    first.percent = 42.9;
    first.eta_s = 11.6;
    RequestProgress second;
    second.request_id = 4;
    // A negative time shows as unknown. The percent is left unset here and shows as 0%.
    second.eta_s = -1;
    port_->progress.requests = {first, second};
    const int y = panel_->status_line()->y();
    panel_->RefreshStatus();
    const QString text = panel_->status_line()->text();
    QVERIFY2(text.startsWith(QStringLiteral("Slaves: 2    Rows/s: ")), qPrintable(text));
    QVERIFY2(text.endsWith(QStringLiteral("    Request 3: 42%, ETA 12 s    Request 4: 0%, ETA "
                                          "unknown")),
             qPrintable(text));
    QCOMPARE(panel_->status_line()->y(), y);  // a long text does not move it
  }

  // The adaptive scheduler's note ends the line after every refresh; without it the line is as
  // it always was (the test above).
  void statusLineEndsWithTheModeNote() {
    port_->slaves = 1;
    RequestProgress request;
    request.request_id = 5;
    request.percent = 10;
    request.eta_s = 3;
    port_->progress.requests = {request};
    panel_->SetModeNote(QString::fromLatin1(ui_text::kAdaptiveModeNote));
    panel_->RefreshStatus();
    const QString text = panel_->status_line()->text();
    QVERIFY2(text.endsWith(QStringLiteral("Request 5: 10%, ETA 3 s    Scheduling: adaptive")),
             qPrintable(text));
  }

  void logPaneOpensBelowAndShowsTheConsoleLines() {
    QVERIFY(!panel_->log_pane()->isVisible());
    // The measures from before the toggle: opening the pane must make the window taller and leave
    // the widgets above it alone.
    const int height = panel_->height();
    const int status_y = panel_->status_line()->y();
    const int slaves_height = panel_->list(ListId::kSlaves)->height();
    panel_->log_toggle()->click();
    QVERIFY(panel_->log_pane()->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(panel_->height() > height, kWaitMs);
    QCOMPARE(panel_->status_line()->y(), status_y);
    QCOMPARE(panel_->list(ListId::kSlaves)->height(), slaves_height);

    // The tee: every line reaches the program's console at once and the pane, from any thread.
    CaptureLog inner;
    LogTee tee(inner);
    tee.SetPane(panel_->log_pane());
    std::thread core([&tee] {
      tee.Write("New Slave arrived (127.0.0.11).\n");
      // One line in two writes: the pane has to join them, not start a line for each.
      tee.Write("Request 1 ");
      tee.Write("accepted.\n");
    });
    core.join();
    QCOMPARE(QString::fromStdString(inner.text()),
             QStringLiteral("New Slave arrived (127.0.0.11).\nRequest 1 accepted.\n"));
    // The pane's text carries no final line end, and it is waited for, while the console above had
    // everything as soon as the thread was joined.
    QTRY_COMPARE_WITH_TIMEOUT(
        panel_->log_pane()->toPlainText(),
        QStringLiteral("New Slave arrived (127.0.0.11).\nRequest 1 accepted."), kWaitMs);

    panel_->log_toggle()->click();
    QVERIFY(!panel_->log_pane()->isVisible());
    QTRY_COMPARE_WITH_TIMEOUT(panel_->height(), height, kWaitMs);
  }

  // The empty Slaves list tells how to bring slaves in, greyed, drawn over the list and never
  // one of its lines; the first slave listed takes its place, and it comes back when the last
  // one goes.
  void emptySlavesListHintsAtCallingForSlaves() {
    auto* slaves = qobject_cast<HintedList*>(panel_->list(ListId::kSlaves));
    QVERIFY(slaves != nullptr);
    QVERIFY(slaves->hint().contains(QStringLiteral("Call for slaves...")));
    QVERIFY(slaves->hint().contains(QStringLiteral("--coordinator")));
    // What the viewport shows below its first line's height: anything but the list's base?
    auto marked_below_first_line = [slaves] {
      const QImage image = slaves->grab().toImage().convertToFormat(QImage::Format_RGB32);
      // Only the viewport is searched: the frame around it may have colours of its own.
      const QRect port = slaves->viewport()->geometry();
      const QRgb base = slaves->palette().color(QPalette::Base).rgb() | 0xFF000000u;
      // Skips a little more than the height of one line, so that a listed slave's own text is not
      // taken for the hint.
      const int line = slaves->fontMetrics().height() + 4;
      for (int y = port.top() + line; y <= port.bottom(); ++y) {
        for (int x = port.left(); x <= port.right(); ++x) {
          if ((image.pixel(x, y) | 0xFF000000u) != base) return true;
        }
      }
      return false;
    };
    // No items, and still something drawn: code that counts the lines of this list does not count
    // the hint.
    QCOMPARE(slaves->count(), 0);
    QVERIFY(slaves->hint_shown());
    QVERIFY(marked_below_first_line());

    OperatorLists lists;
    lists.SetObserver(panel_.get());
    lists.Add(ListId::kSlaves, NewSlaveLine(0x0B00007Fu, 100));  // 127.0.0.11
    QTRY_COMPARE_WITH_TIMEOUT(Lines(*slaves), QStringList{"127.0.0.11, power = 100 [IDLE]"},
                              kWaitMs);
    QVERIFY(!slaves->hint_shown());
    QVERIFY(!marked_below_first_line());
    lists.Delete(ListId::kSlaves, 0);
    QTRY_COMPARE_WITH_TIMEOUT(slaves->count(), 0, kWaitMs);
    QVERIFY(slaves->hint_shown());
    QVERIFY(marked_below_first_line());
    lists.SetObserver(nullptr);
  }

  // The pane scrolls as a terminal: opened, it shows the left of the last lines; it follows new
  // lines while at the bottom, through resizes and long lines that bring a horizontal scroll
  // bar; scrolled up, it stays where the user put it until the user scrolls back down.
  void logPaneFollowsNewLinesWhileAtTheBottom() {
    LogPane* pane = panel_->log_pane();
    QScrollBar* v = pane->verticalScrollBar();
    QScrollBar* h = pane->horizontalScrollBar();
    int next = 0;
    auto append = [pane, &next](int count, int width) {
      QString text;
      for (int i = 0; i < count; ++i, ++next) {
        text += QStringLiteral("line %1 ").arg(next) + QString(width, QChar('x')) + '\n';
      }
      pane->AppendText(text);
    };
    // A pane with nothing to scroll has value and maximum both 0, so the first condition keeps it
    // from passing as scrolled down.
    auto at_bottom = [v] { return v->maximum() > 0 && v->value() == v->maximum(); };
    append(120, 8);
    append(1, 400);  // written while the pane is closed, the last line wider than the pane
    panel_->log_toggle()->click();
    QVERIFY(pane->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(at_bottom(), kWaitMs);
    // The very long last line must not pull the view to the right.
    QCOMPARE(h->value(), h->minimum());
    QVERIFY(h->maximum() > 0);

    append(30, 8);
    QVERIFY(at_bottom());
    for (const int grow : {-140, 220, -80}) {  // the panel resized both ways
      panel_->resize(panel_->width() + grow, panel_->height());
      // Lets the new width take effect before more text comes, so that the lines meet the resized
      // pane.
      QCoreApplication::processEvents();
      append(5, 8);
      append(1, 600);
      QVERIFY2(at_bottom(), qPrintable(QStringLiteral("after a resize by %1").arg(grow)));
      QCOMPARE(h->value(), h->minimum());
    }

    // Scrolled up by the user, it stays there, whatever comes and however the panel is resized.
    const int place = v->maximum() / 2;
    // Setting the scroll bar stands for the user's scrolling. Half of the maximum is well away
    // from the bottom.
    v->setValue(place);
    QVERIFY(!pane->following());
    append(40, 8);
    QCOMPARE(v->value(), place);
    panel_->resize(panel_->width() + 60, panel_->height());
    QCoreApplication::processEvents();
    // These lines would pull the view down if the resize had switched following back on.
    append(3, 8);
    QCOMPARE(v->value(), place);
    // Back at the bottom, it follows again.
    v->setValue(v->maximum());
    append(10, 8);
    QVERIFY(at_bottom());
    QVERIFY(pane->following());
  }
};

// The child of closeAnsweredYesEndsTheProcessWithCodeOne: closes a panel and answers Yes.
int CloseAndAnswerYes(int argc, char** argv) {
  QApplication app(argc, argv);
  testing::FakeFrontEndPort port;
  CaptureLog console;
  ControlPanel panel(port, console);
  panel.show();
  // This only opens the question; the answer is given below.
  panel.close();
  QMessageBox* box = panel.close_confirmation();
  // 3 tells the parent that no question came up.
  if (box == nullptr) return 3;
  std::fputs("asking\n", stdout);
  Answer(*box, QMessageBox::Yes);
  // Reached only if Yes did not end the process: the extra line and the 4 both fail the parent's
  // checks.
  std::fputs("still running\n", stdout);
  return 4;
}

}  // namespace dryx::uitest

// QTEST_MAIN will not do here: the child's argument has to be seen before Qt Test reads the
// command line.
int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], dryx::uitest::kCloseYesChild) == 0) {
    // Comes before the QApplication below, since the child makes its own and a process may have
    // just one.
    return dryx::uitest::CloseAndAnswerYes(argc, argv);
  }
  QApplication app(argc, argv);
  dryx::uitest::ControlPanelTest test;
  return QTest::qExec(&test, argc, argv);
}

#include "control_panel_test.moc"
