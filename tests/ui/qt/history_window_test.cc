// The History window: the control panel's "History..." opens it with the kept requests in the
// console's columns; "Resubmit" hands the selected one over as a new request (or shows the
// refusal); an empty history says what it needs.
#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include "ui/qt/control_panel.h"
#include "ui/qt/history_window.h"
#include "ui_testkit.h"

namespace dryx::uitest {

// Drives the History window over a fake port, opened once from the control panel and otherwise
// built on its own, and reads back its rows, note and button. The entries put into the port
// beforehand are what the window should show, and the port's records of calls and hand-overs tell
// what the window asked for. In each test the port is declared before the panel or window that
// refers to it, so it is destroyed after them.
class HistoryWindowTest : public QObject {
  Q_OBJECT

 private:
  // The tests vary just the id, outcome and reason; the other values are fixed so that the
  // expected column texts can be written out as literals.
  static HistoryEntry Entry(uint32_t id, const char* outcome, const char* reason) {
    HistoryEntry e;
    e.request_id = id;
    e.width = 640;
    e.height = 480;
    e.main_scene = "/scenes/room.ryx";
    e.outcome = outcome;
    e.reason = reason;
    e.accepted_ms = 1'798'800'000'000;
    // 12345 ms is expected as "12.3 s" in column 5, seconds with one decimal.
    e.duration_ms = 12'345;
    e.rows_by_slave = {{"127.0.0.11", 480}, {"127.0.0.12", 240}};
    return e;
  }

 private slots:
  void ThePanelOpensItWithTheKeptRequestsInTheirColumns() {
    testing::FakeFrontEndPort port;
    CaptureLog console;
    // The rows are expected in the port's order, so entry 4 is row 0 and entry 3 is row 1. One has
    // a reason and the other has none, which covers both forms of the outcome column: "failed
    // (...)" and plain "finished" without empty brackets.
    port.history = {Entry(4, "failed", "slave 127.0.0.12 answered REQUESTFAILED"),
                    Entry(3, "finished", "")};
    ControlPanel panel(port, console);
    panel.show();
    QVERIFY(panel.history_window() == nullptr);
    panel.history_button()->click();
    HistoryWindow* w = panel.history_window();
    QVERIFY(w != nullptr && w->isVisible());
    QCOMPARE(w->list()->topLevelItemCount(), 2);
    QTreeWidgetItem* first = w->list()->topLevelItem(0);
    QCOMPARE(first->text(0), QStringLiteral("4"));
    QCOMPARE(first->text(1), QStringLiteral("640x480"));
    QCOMPARE(first->text(2), QStringLiteral("room.ryx"));
    QCOMPARE(first->text(3), QStringLiteral("failed (slave 127.0.0.12 answered REQUESTFAILED)"));
    QCOMPARE(first->text(5), QStringLiteral("12.3 s"));
    QCOMPARE(first->text(6), QStringLiteral("127.0.0.11 480 rows, 127.0.0.12 240 rows"));
    QCOMPARE(w->list()->topLevelItem(1)->text(3), QStringLiteral("finished"));
    // Pressed again: the same window, its list read again.
    port.history.pop_back();
    // The port now holds entry 4 alone. A count of 1 therefore shows that the press read the
    // history again, and the equal pointers show that no second window was made.
    panel.history_button()->click();
    QCOMPARE(panel.history_window(), w);
    QCOMPARE(w->list()->topLevelItemCount(), 1);
  }

  void ResubmitHandsTheSelectedRequestOverOrShowsTheRefusal() {
    testing::FakeFrontEndPort port;
    port.history = {Entry(3, "finished", "")};
    port.resubmit_staged.width = 640;
    port.resubmit_staged.height = 480;
    port.result = {true, 9, ""};
    port.awaits_before_answer = 2;
    HistoryWindow w(port);
    w.show();
    QVERIFY(!w.resubmit_button()->isEnabled());  // nothing selected
    w.list()->setCurrentItem(w.list()->topLevelItem(0));
    QVERIFY(w.resubmit_button()->isEnabled());
    w.resubmit_button()->click();
    // The acceptance is polled for, since the answer need not be there when click() returns.
    QTRY_COMPARE(w.note()->text(), QStringLiteral("Request 9 accepted."));
    QCOMPARE(port.handed_over.size(), size_t{1});
    QCOMPARE(port.handed_over[0].width, 640u);
    QCOMPARE(port.Count("resubmit 3"), 1);
    QCOMPARE(port.Count("finish"), 1);

    port.resubmit_refusal =
        "Request 3's kept copy of /scenes/room.ryx is gone: it cannot be rendered again.";
    // The refusal is compared straight after the click, without polling. The hand-over count stays
    // at the 1 left by the first click, so a refused resubmit hands nothing over.
    w.resubmit_button()->click();
    QCOMPARE(w.note()->text(), QString::fromStdString(port.resubmit_refusal));
    QCOMPARE(port.handed_over.size(), size_t{1});
  }

  void AnEmptyHistorySaysWhatItNeeds() {
    testing::FakeFrontEndPort port;
    HistoryWindow w(port);
    QCOMPARE(w.list()->topLevelItemCount(), 0);
    QCOMPARE(w.note()->text(),
             QStringLiteral("No ended request is kept (the history needs --state DIR)."));
  }
};

}  // namespace dryx::uitest

QTEST_MAIN(dryx::uitest::HistoryWindowTest)
#include "history_window_test.moc"
