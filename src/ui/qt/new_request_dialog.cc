#include "ui/qt/new_request_dialog.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

#include "core/scene_files.h"
#include "ui/qt/dialog_units.h"
#include "ui/qt/texts.h"
#include "wire/operator_texts.h"

namespace dryx {

namespace {

// The template's size of the dialog, in dialog units.
constexpr int kDialogWidth = 152;
constexpr int kDialogHeight = 202;
// What a Files list line carries beside its name.
constexpr int kPathRole = Qt::UserRole;
constexpr int kMainSceneRole = Qt::UserRole + 1;
// Where the directory label keeps its whole text.
constexpr const char* kFullTextProperty = "fullText";
// How often the hand-over asks whether the scheduler has taken the request.
constexpr int kPollMs = 2;

QString Latin1(const char* text) { return QString::fromLatin1(text); }

QLabel* MakeLabel(QWidget* parent, const char* text) {
  auto* label = new QLabel(Latin1(text), parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

QLineEdit* MakeEdit(QWidget* parent, const char* name) {
  auto* edit = new QLineEdit(parent);
  edit->setObjectName(Latin1(name));
  return edit;
}

QPushButton* MakeButton(QWidget* parent, const char* text, const char* name) {
  auto* button = new QPushButton(Latin1(text), parent);
  button->setObjectName(Latin1(name));
  return button;
}

std::string LocalPath(const QString& path) { return QFile::encodeName(path).toStdString(); }

}  // namespace

int SortedInsertIndex(const QListWidget& list, const QString& text) {
  int lo = 0;
  int hi = list.count();
  while (lo < hi) {
    const int mid = (lo + hi) / 2;
    if (QString::compare(list.item(mid)->text(), text, Qt::CaseInsensitive) <= 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

NewRequestDialog::NewRequestDialog(FrontEndPort& port, QWidget* parent)
    : QDialog(parent), port_(port), picker_([](QWidget* owner) { return PickSceneFile(owner); }) {
  setWindowTitle(Latin1(ui_text::kDialogCaption));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                 Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
  BuildWidgets();
  BuildLayout();
  SetTabOrder();
  connect(ok_, &QPushButton::clicked, this, &NewRequestDialog::accept);
  connect(cancel_, &QPushButton::clicked, this, &NewRequestDialog::reject);
  connect(add_file_, &QPushButton::clicked, this, &NewRequestDialog::AddFile);
  connect(remove_file_, &QPushButton::clicked, this, &NewRequestDialog::RemoveSelectedFile);
  connect(files_, &QListWidget::currentItemChanged, this,
          [this] { remove_file_->setEnabled(!handing_over_ && files_->currentItem() != nullptr); });
  connect(antialias_, &QCheckBox::toggled, threshold_, &QLineEdit::setEnabled);
  connect(&poll_timer_, &QTimer::timeout, this, &NewRequestDialog::PollHandOver);
  ShowPendingFiles();  // files of a cancelled dialog still go with the next request
}

NewRequestDialog::~NewRequestDialog() = default;

void NewRequestDialog::BuildWidgets() {
  ok_ = MakeButton(this, ui_text::kOkButton, "okButton");
  cancel_ = MakeButton(this, ui_text::kCancelButton, "cancelButton");
  files_ = new QListWidget(this);
  files_->setObjectName(QStringLiteral("filesList"));
  files_label_ = MakeLabel(this, ui_text::kFilesLabel);
  width_ = MakeEdit(this, "widthEdit");
  height_ = MakeEdit(this, "heightEdit");
  threshold_ = MakeEdit(this, "thresholdEdit");
  threshold_->setEnabled(false);
  width_label_ = MakeLabel(this, ui_text::kWidthLabel);
  height_label_ = MakeLabel(this, ui_text::kHeightLabel);
  threshold_label_ = MakeLabel(this, ui_text::kAntialiasingLabel);
  add_file_ = MakeButton(this, ui_text::kAddFileButton, "addFileButton");
  remove_file_ = MakeButton(this, ui_text::kRemoveFileButton, "removeFileButton");
  remove_file_->setEnabled(false);
  directory_group_ = new QGroupBox(Latin1(ui_text::kWorkingDirectoryGroup), this);
  directory_ = MakeLabel(directory_group_, ui_text::kNoDirectory);
  directory_->setObjectName(QStringLiteral("directoryLabel"));
  directory_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  antialias_ = new QCheckBox(Latin1(ui_text::kAntialiasOn), this);
  antialias_->setObjectName(QStringLiteral("antialiasBox"));
  // The labels keep their texts; their tooltips tell each field's rule.
  width_label_->setToolTip(Latin1(kWidthRule));
  height_label_->setToolTip(Latin1(kHeightRule));
  threshold_label_->setToolTip(Latin1(kThresholdRule));
  width_label_->setBuddy(width_);
  height_label_->setBuddy(height_);
  threshold_label_->setBuddy(threshold_);
  files_label_->setBuddy(files_);
  ok_->setDefault(true);
}

void NewRequestDialog::BuildLayout() {
  const DialogUnits du(font());
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(du.X(9));
  grid->setVerticalSpacing(du.Y(2));
  const std::pair<QLabel*, QLineEdit*> boxes[] = {
      {width_label_, width_}, {height_label_, height_}, {threshold_label_, threshold_}};
  for (int col = 0; col < 3; ++col) {
    grid->addWidget(boxes[col].first, 0, col);
    grid->addWidget(boxes[col].second, 1, col);
    boxes[col].second->setMinimumWidth(du.X(40));
    grid->setColumnStretch(col, 1);
  }
  grid->setRowMinimumHeight(2, du.Y(6));
  grid->addWidget(files_label_, 3, 0, 1, 3);
  grid->addWidget(files_, 4, 0, 1, 3);
  grid->addWidget(add_file_, 5, 0);
  grid->addWidget(remove_file_, 5, 1);
  grid->addWidget(antialias_, 5, 2);
  grid->setRowStretch(4, 1);
  files_->setMinimumHeight(du.Y(40));

  auto* group = new QVBoxLayout(directory_group_);
  group->addWidget(directory_);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(18);
  buttons->addWidget(ok_);
  buttons->addSpacing(du.X(16));
  buttons->addWidget(cancel_);
  buttons->addStretch(18);
  ok_->setMinimumWidth(du.X(50));
  cancel_->setMinimumWidth(du.X(50));
  add_file_->setMinimumWidth(du.X(50));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(du.X(7), du.Y(7), du.X(7), du.Y(7));
  column->addLayout(grid, 1);
  column->addWidget(directory_group_);
  column->addSpacing(du.Y(4));
  column->addLayout(buttons);
  resize(du.Size(kDialogWidth, kDialogHeight).expandedTo(sizeHint()));
}

void NewRequestDialog::SetTabOrder() {
  // The template's order: OK, Cancel, Files, width, height, threshold, Add File...,
  // Antialias On; then Remove File, which the template does not have.
  QWidget* order[] = {ok_,        cancel_,   files_,     width_,      height_,
                      threshold_, add_file_, antialias_, remove_file_};
  for (size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);
}

RequestForm NewRequestDialog::Form() const {
  RequestForm form;
  form.width = width_->text().toStdString();
  form.height = height_->text().toStdString();
  form.aa_checked = antialias_->isChecked();
  form.aa_text = threshold_->text().toStdString();
  return form;
}

void NewRequestDialog::SetForm(const RequestForm& form) {
  width_->setText(QString::fromStdString(form.width));
  height_->setText(QString::fromStdString(form.height));
  antialias_->setChecked(form.aa_checked);
  threshold_->setText(QString::fromStdString(form.aa_text));
}

NewRequestDialog::PickerMemory& NewRequestDialog::RunPickerMemory() {
  static PickerMemory memory;  // UI thread only
  return memory;
}

QString NewRequestDialog::PickSceneFile(QWidget* parent) {
  return PickSceneFile(parent, RunPickerMemory());
}

QString NewRequestDialog::PickSceneFile(QWidget* parent, PickerMemory& memory) {
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(QFileDialog::AnyFile);  // the file need not exist
  // The include files a scene needs may have any name: the second entry shows them beside it.
  const QStringList filters = {Latin1(ui_text::kRyxFilter),
                               Latin1(ui_text::kSceneAndIncludesFilter),
                               Latin1(ui_text::kAllFilesFilter)};
  dialog.setNameFilters(filters);
  dialog.selectNameFilter(filters.contains(memory.filter) ? memory.filter : filters.front());
  if (!memory.directory.isEmpty()) dialog.setDirectory(memory.directory);
  dialog.setDefaultSuffix(Latin1(ui_text::kDefaultSuffix));
  const int result = dialog.exec();
  memory.directory = dialog.directory().absolutePath();
  memory.filter = dialog.selectedNameFilter();
  if (result != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return {};
  return dialog.selectedFiles().front();
}

void NewRequestDialog::AddFile() {
  if (handing_over_) return;
  const QString path = picker_(this);
  if (path.isEmpty()) return;  // cancelled: nothing happens
  AddPickedFile(path);
}

void NewRequestDialog::AddPickedFile(const QString& path) {
  const std::string local = LocalPath(path);
  // The coordinator checks the file, puts it into the pending files and prints "Selected file".
  const std::string refusal = port_.AddFile(local);
  if (!refusal.empty()) {
    ShowMessage(Latin1(ui_text::kAddFileCaption), QString::fromStdString(refusal), true);
    return;
  }
  ShowPendingFiles();
  if (IsMainSceneFile(local)) ShowDirectoryOf(path);
}

void NewRequestDialog::ShowPendingFiles() {
  files_->clear();
  for (const PendingFile& file : port_.PendingFiles()) {
    const QString path = QFile::decodeName(file.path.c_str());
    const QString name = QFile::decodeName(std::string(BaseName(file.path)).c_str());
    auto* item = new QListWidgetItem(name);
    item->setData(kPathRole, path);
    item->setData(kMainSceneRole, file.main_scene);
    if (file.main_scene) {
      QFont bold = item->font();
      bold.setBold(true);
      item->setFont(bold);
      item->setToolTip(path + Latin1(ui_text::kMainSceneNote));
    } else {
      item->setToolTip(path);
    }
    files_->insertItem(SortedInsertIndex(*files_, name), item);
  }
  remove_file_->setEnabled(false);
}

QString NewRequestDialog::MainScenePath() const {
  for (int i = 0; i < files_->count(); ++i) {
    const QListWidgetItem* item = files_->item(i);
    if (item->data(kMainSceneRole).toBool()) return item->data(kPathRole).toString();
  }
  return {};
}

void NewRequestDialog::RemoveSelectedFile() {
  const QListWidgetItem* item = files_->currentItem();
  if (handing_over_ || item == nullptr) return;
  const std::string refusal = port_.RemoveFile(LocalPath(item->data(kPathRole).toString()));
  if (!refusal.empty()) {
    ShowMessage(Latin1(ui_text::kRemoveFileCaption), QString::fromStdString(refusal), true);
    return;
  }
  ShowPendingFiles();
  // The label follows the main scene that is left.
  const QString main = MainScenePath();
  if (!main.isEmpty()) {
    ShowDirectoryOf(main);
  } else {
    directory_->setProperty(kFullTextProperty, QString());
    directory_->setToolTip({});
    directory_->setText(Latin1(ui_text::kNoDirectory));
  }
}

void NewRequestDialog::ShowDirectoryOf(const QString& path) {
  // The directory of the scene, whole: a long one is cut in the middle to the label's width (the
  // tool tip has it all), so the dialog does not grow with the path.
  const QString dir = QDir::toNativeSeparators(QFileInfo(path).absolutePath());
  directory_->setToolTip(dir);
  directory_->setProperty(kFullTextProperty, dir);
  ElideDirectory();
}

void NewRequestDialog::ElideDirectory() {
  const QString full = directory_->property(kFullTextProperty).toString();
  if (full.isEmpty()) return;
  directory_->setText(
      directory_->fontMetrics().elidedText(full, Qt::ElideMiddle, directory_->width()));
}

void NewRequestDialog::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  ElideDirectory();
}

void NewRequestDialog::accept() {
  if (handing_over_) return;
  StagedRequest request;
  if (!ConvertRequestForm(Form(), request)) {
    ShowMessage(Latin1(kFormErrorCaption), Latin1(text::kFormErrorText), false,
                QString::fromStdString(FormExplanation(Form())));
    return;
  }
  const std::string refusal = port_.CheckRequest(request);
  if (!refusal.empty()) {
    ShowMessage(Latin1(kFormErrorCaption), QString::fromStdString(refusal), true);
    return;
  }
  port_.BeginHandOver(request);
  SetHandingOver(true);
  PollHandOver();  // the scheduler may have taken it already
}

void NewRequestDialog::PollHandOver() {
  if (!handing_over_ || !port_.AwaitHandOver(0)) return;
  const HandOverResult result = port_.FinishHandOver();
  SetHandingOver(false);
  if (result.accepted) {
    QDialog::accept();
  } else {
    ShowMessage(Latin1(kFormErrorCaption), QString::fromStdString(result.refusal), true);
  }
}

void NewRequestDialog::SetHandingOver(bool on) {
  handing_over_ = on;
  // The controls wait with the dialog, as the dialog waits for the scheduler.
  for (QWidget* w : std::initializer_list<QWidget*>{ok_, cancel_, add_file_, files_, width_,
                                                    height_, antialias_}) {
    w->setEnabled(!on);
  }
  remove_file_->setEnabled(!on && files_->currentItem() != nullptr);
  threshold_->setEnabled(!on && antialias_->isChecked());
  if (on) {
    emit handOverStarted();
    poll_timer_.start(kPollMs);
  } else {
    poll_timer_.stop();
    emit handOverEnded();
  }
}

void NewRequestDialog::reject() {
  if (handing_over_) return;
  QDialog::reject();
}

void NewRequestDialog::ShowMessage(const QString& caption, const QString& text, bool warning,
                                   const QString& informative) {
  auto* box = new QMessageBox(warning ? QMessageBox::Warning : QMessageBox::NoIcon, caption, text,
                              QMessageBox::Ok, this);
  box->setTextFormat(Qt::PlainText);
  if (!informative.isEmpty()) box->setInformativeText(informative);
  connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
  box->open();
}

}  // namespace dryx
