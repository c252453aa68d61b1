/*
 * Lists the ended requests read through the port and hands a selected one over again as a new
 * request. The request id stored in each row links the two: Refresh writes it, and Resubmit reads
 * it back to have the port stage that request. The staged request must pass the port's check
 * before the hand-over begins; a timer then polls for the answer, so the event loop keeps running.
 * The running timer is also the busy mark that stops a second resubmit. Refusals and results
 * appear in the note under the list.
 */
#include "ui/qt/history_window.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/scene_files.h"

namespace dryx {

namespace {

constexpr int kPollMs = 20;
// 30000 / 20 gives 1500 polls. Ticks are counted, not time, so late timer ticks lengthen the wait.
constexpr int kPollLimit = 30000 / kPollMs;  // as the console: 30 s, then "busy"

// Rows of 300 for slave a and 180 for slave b give "a 300 rows, b 180 rows"; an entry without
// slaves gives an empty cell.
QString RowsBySlave(const HistoryEntry& e) {
  QStringList parts;
  for (const auto& [slave, rows] : e.rows_by_slave) {
    parts << QStringLiteral("%1 %2 rows").arg(QString::fromStdString(slave)).arg(rows);
  }
  return parts.join(QStringLiteral(", "));
}

}  // namespace

HistoryWindow::HistoryWindow(FrontEndPort& port, QWidget* parent) : QDialog(parent), port_(port) {
  setWindowTitle(QStringLiteral("dRyx History"));
  setObjectName(QStringLiteral("historyWindow"));
  list_ = new QTreeWidget(this);
  list_->setRootIsDecorated(false);
  list_->setHeaderLabels({QStringLiteral("Request"), QStringLiteral("Size"),
                          QStringLiteral("Main scene"), QStringLiteral("Outcome"),
                          QStringLiteral("Accepted"), QStringLiteral("Duration"),
                          QStringLiteral("Rows per slave")});
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  refresh_ = new QPushButton(QStringLiteral("Refresh"), this);
  resubmit_ = new QPushButton(QStringLiteral("Resubmit"), this);
  resubmit_->setEnabled(false);
  note_ = new QLabel(this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(refresh_);
  buttons->addWidget(resubmit_);
  buttons->addStretch(1);
  auto* column = new QVBoxLayout(this);
  column->addWidget(list_, 1);
  column->addLayout(buttons);
  column->addWidget(note_);
  resize(760, 320);
  connect(refresh_, &QPushButton::clicked, this, &HistoryWindow::Refresh);
  connect(resubmit_, &QPushButton::clicked, this, &HistoryWindow::Resubmit);
  connect(list_, &QTreeWidget::itemSelectionChanged, this, [this] {
    resubmit_->setEnabled(!list_->selectedItems().isEmpty() && !poll_.isActive());
  });
  poll_.setInterval(kPollMs);
  connect(&poll_, &QTimer::timeout, this, &HistoryWindow::PollHandOver);
  // The first read comes last because Refresh fills list_ and may write to note_, which must both
  // exist.
  Refresh();
}

void HistoryWindow::Refresh() {
  list_->clear();
  const std::vector<HistoryEntry> entries = port_.History(kShown);
  for (const HistoryEntry& e : entries) {
    QString outcome = QString::fromStdString(e.outcome);
    if (!e.reason.empty()) outcome += QStringLiteral(" (%1)").arg(QString::fromStdString(e.reason));
    // The duration is shown in seconds with one decimal: 12340 ms becomes "12.3 s".
    auto* item = new QTreeWidgetItem(
        {QString::number(e.request_id), QStringLiteral("%1x%2").arg(e.width).arg(e.height),
         QString::fromStdString(std::string(BaseName(e.main_scene))), outcome,
         QDateTime::fromMSecsSinceEpoch(e.accepted_ms)
             .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
         QStringLiteral("%1 s").arg(static_cast<double>(e.duration_ms) / 1000.0, 0, 'f', 1),
         RowsBySlave(e)});
    // Resubmit reads the id from this role, so it does not depend on the text of the cell.
    item->setData(0, Qt::UserRole, e.request_id);
    list_->addTopLevelItem(item);
  }
  if (entries.empty()) {
    note_->setText(QStringLiteral("No ended request is kept (the history needs --state DIR)."));
  }
}

void HistoryWindow::Resubmit() {
  const QList<QTreeWidgetItem*> selected = list_->selectedItems();
  if (selected.isEmpty() || poll_.isActive()) return;
  const auto id = selected.front()->data(0, Qt::UserRole).toUInt();
  StagedRequest staged;
  // An empty string means no refusal. The check runs only on a request that was staged, so the
  // note shows the first refusal met.
  std::string refusal = port_.PrepareResubmit(id, staged);
  if (refusal.empty()) refusal = port_.CheckRequest(staged);
  if (!refusal.empty()) {
    note_->setText(QString::fromStdString(refusal));
    return;
  }
  port_.BeginHandOver(staged);
  resubmit_->setEnabled(false);
  polls_ = 0;
  poll_.start();
}

void HistoryWindow::PollHandOver() {
  if (!port_.AwaitHandOver(0)) {
    // The count rises before the test, so the 1500th unanswered poll is the one that gives up.
    if (++polls_ < kPollLimit) return;
    poll_.stop();
    note_->setText(
        QStringLiteral("The request was not answered within 30 s: the scheduler is busy."));
    return;
  }
  poll_.stop();
  // The result is fetched only after AwaitHandOver has returned true.
  const HandOverResult result = port_.FinishHandOver();
  note_->setText(result.accepted
                     ? QStringLiteral("Request %1 accepted.").arg(result.request_id)
                     : QString::fromStdString(result.refusal.empty() ? "The request was refused."
                                                                     : result.refusal));
  resubmit_->setEnabled(!list_->selectedItems().isEmpty());
}

}  // namespace dryx
