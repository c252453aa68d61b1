#include "ui/qt/control_panel.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ui/qt/dialog_units.h"
#include "ui/qt/hinted_list.h"
#include "ui/qt/new_request_dialog.h"
#include "ui/qt/progress_text.h"
#include "ui/qt/texts.h"

namespace dryx {

namespace {

// The template's size of the panel, in dialog units.
constexpr int kPanelWidth = 204;
constexpr int kPanelHeight = 340;
// The log pane's height, in dialog units.
constexpr int kLogHeight = 90;

template <typename List = QListWidget>
List* MakeList(QWidget* parent, const char* name) {
  auto* list = new List(parent);
  list->setObjectName(QString::fromLatin1(name));
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list->setUniformItemSizes(true);  // one-line items: keeps long lists cheap to lay out
  list->setFocusPolicy(Qt::StrongFocus);
  return list;
}

QPushButton* MakeButton(QWidget* parent, const char* text, const char* name) {
  auto* button = new QPushButton(QString::fromLatin1(text), parent);
  button->setObjectName(QString::fromLatin1(name));
  return button;
}

QLabel* MakeLabel(QWidget* parent, const char* text, QWidget* buddy) {
  auto* label = new QLabel(QString::fromLatin1(text), parent);
  label->setTextFormat(Qt::PlainText);
  label->setBuddy(buddy);
  return label;
}

// The names field of "Call for slaves...": Enter calls and goes no further, as the panel's
// default button is Exit.
class CallNamesField final : public QLineEdit {
 public:
  using QLineEdit::QLineEdit;

 protected:
  void keyPressEvent(QKeyEvent* event) override {
    if (event->key() != Qt::Key_Return && event->key() != Qt::Key_Enter) {
      QLineEdit::keyPressEvent(event);
      return;
    }
    event->accept();
    emit returnPressed();
  }
};

}  // namespace

ControlPanel::ControlPanel(FrontEndPort& port, Log& log, QWidget* parent)
    : QDialog(parent), port_(port), log_(log), feed_(port) {
  setWindowTitle(QString::fromLatin1(ui_text::kPanelCaption));
  // Title bar, window menu and close button; no minimise, maximise or help button.
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  BuildWidgets();
  BuildLayout();
  SetTabOrder();
  Connect();
  since_refresh_.start();
  RefreshStatus();
}

ControlPanel::~ControlPanel() = default;

void ControlPanel::BuildWidgets() {
  exit_ = MakeButton(this, ui_text::kExitButton, "exitButton");
  requests_ = MakeList(this, "requestsList");
  jobs_ = MakeList(this, "jobsList");
  new_request_ = MakeButton(this, ui_text::kNewRequestButton, "newRequestButton");
  call_ = MakeButton(this, ui_text::kCallForSlavesButton, "callForSlavesButton");
  call_names_ = new CallNamesField(this);
  call_names_->setObjectName(QStringLiteral("callNamesField"));
  call_names_->setPlaceholderText(QString::fromLatin1(ui_text::kCallNamesPlaceholder));
  slaves_ = MakeList<HintedList>(this, "slavesList");
  slaves_->SetHint(QString::fromLatin1(ui_text::kNoSlavesHint));
  exit_kill_ = MakeButton(this, ui_text::kExitKillButton, "exitKillButton");
  requests_label_ = MakeLabel(this, ui_text::kRequestsLabel, requests_);
  jobs_label_ = MakeLabel(this, ui_text::kJobsLabel, jobs_);
  slaves_label_ = MakeLabel(this, ui_text::kSlavesLabel, slaves_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("statusLine"));
  status_->setTextFormat(Qt::PlainText);
  status_->setFrameShape(QFrame::StyledPanel);
  status_->setFrameShadow(QFrame::Sunken);
  // No default button: Enter must never shut the farm down, so the Exit buttons do not take
  // Enter even with the focus (Space and a click do); the other buttons take it while focused.
  for (QPushButton* b : {exit_, exit_kill_}) {
    b->setDefault(false);
    b->setAutoDefault(false);
  }
  // A fixed line at the bottom: its text changes every second and never moves the lists.
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  status_->setFixedHeight(status_->sizeHint().height());
  history_button_ = new QToolButton(this);
  history_button_->setObjectName(QStringLiteral("historyButton"));
  history_button_->setText(QStringLiteral("History..."));
  history_button_->setAutoRaise(true);
  history_button_->setFocusPolicy(Qt::NoFocus);
  log_toggle_ = new QToolButton(this);
  log_toggle_->setObjectName(QStringLiteral("logToggle"));
  log_toggle_->setText(QString::fromLatin1(ui_text::kLogToggle));
  log_toggle_->setCheckable(true);
  log_toggle_->setAutoRaise(true);
  log_toggle_->setArrowType(Qt::RightArrow);
  log_toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  log_toggle_->setFocusPolicy(Qt::NoFocus);
  log_pane_ = new LogPane(this);
  log_pane_->hide();
}

void ControlPanel::BuildLayout() {
  const DialogUnits du(font());
  for (QPushButton* b : {new_request_, call_}) b->setMinimumWidth(du.X(86));
  exit_->setMinimumWidth(du.X(50));
  exit_kill_->setMinimumWidth(du.X(67));

  auto* top = new QHBoxLayout;
  top->addWidget(new_request_, 1);
  top->addSpacing(du.X(17));
  top->addWidget(call_, 1);

  auto* bottom = new QHBoxLayout;
  bottom->addStretch(35);
  bottom->addWidget(exit_);
  bottom->addSpacing(du.X(16));
  bottom->addWidget(exit_kill_);
  bottom->addStretch(36);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(du.X(7), du.Y(7), du.X(7), du.Y(7));
  column->setSpacing(du.Y(2));
  column->addLayout(top);
  column->addWidget(call_names_);
  column->addSpacing(du.Y(9));
  // The lists share the height in the template's proportions (50 : 96 : 78).
  const std::pair<QLabel*, QListWidget*> rows[] = {
      {requests_label_, requests_}, {jobs_label_, jobs_}, {slaves_label_, slaves_}};
  const int stretch[] = {50, 96, 78};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) column->addSpacing(du.Y(8));
    column->addWidget(rows[i].first);
    column->addWidget(rows[i].second, stretch[i]);
    rows[i].second->setMinimumHeight(du.Y(30));
  }
  column->addSpacing(du.Y(10));
  column->addLayout(bottom);
  column->addWidget(status_);
  auto* toggles = new QHBoxLayout;
  toggles->addWidget(log_toggle_);
  toggles->addStretch(1);
  toggles->addWidget(history_button_);
  column->addLayout(toggles);
  column->addWidget(log_pane_, 0);
  log_pane_->setFixedHeight(du.Y(kLogHeight));
  resize(du.Size(kPanelWidth, kPanelHeight) +
         QSize(0, status_->sizeHint().height() + log_toggle_->sizeHint().height()));
}

void ControlPanel::SetTabOrder() {
  // The template's order: Exit, Requests, Jobs, NewRequest..., Call for slaves..., Slaves,
  // Exit && Kill Slaves.
  // The names field follows its button.
  QWidget* order[] = {exit_, requests_,   jobs_,   new_request_,
                      call_, call_names_, slaves_, exit_kill_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
  status_->setFocusPolicy(Qt::NoFocus);
  new_request_->setFocus();  // not Exit, first in the order: Space on it would end the farm
}

void ControlPanel::Connect() {
  connect(new_request_, &QPushButton::clicked, this, &ControlPanel::OpenNewRequest);
  connect(call_, &QPushButton::clicked, this, &ControlPanel::CallForSlaves);
  connect(call_names_, &QLineEdit::returnPressed, this, &ControlPanel::CallForSlaves);
  connect(exit_, &QPushButton::clicked, this, [this] { AskExit(false); });
  connect(exit_kill_, &QPushButton::clicked, this, [this] { AskExit(true); });
  connect(&feed_, &ProgressFeed::updated, this, &ControlPanel::ShowStatus);
  connect(history_button_, &QToolButton::clicked, this, &ControlPanel::ShowHistory);
  connect(log_toggle_, &QToolButton::toggled, this, &ControlPanel::ShowLog);
}

void ControlPanel::ShowHistory() {
  if (history_window_ == nullptr) {
    history_window_ = new HistoryWindow(port_, this);
    history_window_->setModal(false);
  } else {
    history_window_->Refresh();
  }
  history_window_->show();
  history_window_->raise();
}

void ControlPanel::ShowLog(bool on) {
  log_toggle_->setArrowType(on ? Qt::DownArrow : Qt::RightArrow);
  const int grow = log_pane_->height() + layout()->spacing();
  log_pane_->setVisible(on);
  // The window grows or shrinks by the pane alone: the lists keep their heights.
  resize(width(), height() + (on ? grow : -grow));
}

void ControlPanel::CallForSlaves() {
  const QString names = call_names_->text().trimmed();
  if (names.isEmpty()) {
    port_.CallForSlaves();
  } else {
    port_.CallForSlavesAt(names.toStdString());
  }
}

QListWidget* ControlPanel::list(ListId id) const {
  switch (id) {
    case ListId::kJobs:
      return jobs_;
    case ListId::kSlaves:
      return slaves_;
    case ListId::kRequests:
      break;
  }
  return requests_;
}

void ControlPanel::OnListChange(const ListChange& change) {
  inbox_.Post([this, change] { Apply(change); });
}

void ControlPanel::Apply(const ListChange& change) {
  QListWidget* widget = list(change.list);
  const int count = widget->count();
  if (change.kind == ListChange::Kind::kAdded) {
    // The core's index; the clamp only guards a mirror attached after lines existed.
    widget->insertItem(std::clamp(change.index, 0, count), QString::fromStdString(change.text));
  } else if (change.index >= 0 && change.index < count) {
    delete widget->takeItem(change.index);
  }
}

void ControlPanel::RefreshStatus() { feed_.Read(); }

void ControlPanel::ShowStatus() {
  const uint64_t rows = rows_.exchange(0, std::memory_order_relaxed);
  const qint64 elapsed_ms = std::max<qint64>(since_refresh_.restart(), 1);
  const double per_second = static_cast<double>(rows) * 1000.0 / static_cast<double>(elapsed_ms);
  const int slaves = port_.SlaveCount();
  QString text = QStringLiteral("Slaves: %1    Rows/s: %2")
                     .arg(slaves)
                     .arg(static_cast<qlonglong>(std::llround(per_second)));
  for (const RequestProgress& request : feed_.latest().requests) {
    text += QStringLiteral("    ") + PanelProgressText(request);
  }
  if (!mode_note_.isEmpty()) text += QStringLiteral("    ") + mode_note_;
  status_->setText(text);
  status_->setToolTip(text);
}

void ControlPanel::SetModeNote(const QString& note) {
  mode_note_ = note;
  RefreshStatus();
}

void ControlPanel::OpenNewRequest() {
  if (dialog_ != nullptr) return;
  log_.Write(ui_text::kDialogOpenLine);
  dialog_ = new NewRequestDialog(port_, this);
  dialog_->SetForm(last_form_);  // a series of requests seldom changes its size
  connect(dialog_, &NewRequestDialog::handOverStarted, this,
          [this] { new_request_->setEnabled(false); });
  connect(dialog_, &NewRequestDialog::handOverEnded, this,
          [this] { new_request_->setEnabled(true); });
  connect(dialog_, &QDialog::finished, this, [this](int result) {
    if (result == QDialog::Accepted) last_form_ = dialog_->Form();
    log_.Write(ui_text::kDialogClosedLine);
    dialog_->deleteLater();
    dialog_ = nullptr;
  });
  dialog_->open();  // modal to the panel; the lists and the previews go on updating
}

void ControlPanel::AskExit(bool kill_slaves) {
  if (requests_->count() == 0) {
    emit exitRequested(kill_slaves);
    return;
  }
  if (exit_confirm_ != nullptr) return;
  exit_confirm_ = new QMessageBox(
      QMessageBox::Question, QString::fromLatin1(ui_text::kExitWorkingCaption),
      QString::fromLatin1(ui_text::kExitWorkingText), QMessageBox::Yes | QMessageBox::No, this);
  exit_confirm_->setTextFormat(Qt::PlainText);
  exit_confirm_->setDefaultButton(QMessageBox::No);
  QMessageBox* box = exit_confirm_;
  connect(box, &QMessageBox::finished, this, [this, box, kill_slaves] {
    const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
    box->deleteLater();
    exit_confirm_ = nullptr;
    if (yes) emit exitRequested(kill_slaves);
  });
  box->open();
}

void ControlPanel::reject() {}

void ControlPanel::closeEvent(QCloseEvent* event) {
  event->ignore();
  ConfirmClose();
}

void ControlPanel::ConfirmClose() {
  if (confirm_ != nullptr) return;
  confirm_ = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(ui_text::kQuitCaption),
                             QString::fromLatin1(ui_text::kQuitText),
                             QMessageBox::Yes | QMessageBox::No, this);
  confirm_->setTextFormat(Qt::PlainText);
  confirm_->setDefaultButton(QMessageBox::Yes);
  QMessageBox* box = confirm_;
  connect(box, &QMessageBox::finished, this, [this, box] {
    const bool yes = box->clickedButton() == box->button(QMessageBox::Yes);
    if (yes) EndProcessAtOnce(1);
    box->deleteLater();
    confirm_ = nullptr;
  });
  box->open();
}

void EndProcessAtOnce(int code) {
  // _Exit skips the exit handlers, so the queued console is drained here (within its bound).
  (void)FlushBeforeExit();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace dryx
