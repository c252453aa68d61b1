// The New Request dialog: its controls, OK's checks and conversions, "Add File..." and the
// Working Directory label, the refusals and the hand-over.
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cstring>
#include <deque>
#include <functional>
#include <memory>

#include "ui/qt/new_request_dialog.h"
#include "ui_testkit.h"

namespace dryx::uitest {

// OK's conversions: what the operator typed, and what goes into the staging record (or the
// form message when `passes` is false).
struct FormCase {
  // Used as the data row's tag, so a failing case is reported under this name.
  const char* name;
  const char* width;
  const char* height;
  bool antialias;
  const char* threshold;
  bool passes;
  uint32_t staged_width;
  uint32_t staged_height;
  // At most five characters, because the test copies it into a five-byte buffer. For a case that
  // does not pass, this and the other staged values are never read.
  const char* staged_threshold;
  bool staged_enabled;
};

// clang-format off
constexpr FormCase kFormCases[] = {
  // name                            width         height  aa     box 1004  passes  w           h    aa     on
  {"plain",                          "640",        "480",  false, "",       true,   640,        480, "",    0},
  {"0 x 0 passes",                   "0",          "0",    false, "",       true,   0,          0,   "",    0},
  {"blanks around",                  " 32",        "24 ",  false, "",       true,   32,         24,  "",    0},
  {"largest",                        "2147483647", "1",    false, "",       true,   2147483647, 1,   "",    0},
  {"above 2^31 - 1",                 "2147483648", "0",    false, "",       false,  0,          0,   "",    0},
  {"height above 2^31 - 1",          "0",          "2147483648", false, "", false,  0,          0,   "",    0},
  {"0.25 is read as 0.2",            "640",        "480",  true,  "0.25",   true,   640,        480, "0.2", 1},
  {"threshold 1.0",                  "8",          "8",    true,  "1.0",    true,   8,          8,   "1.0", 1},
  {"threshold 0",                    "8",          "8",    true,  "0",      true,   8,          8,   "0",   1},
  {"box clear ignores 1004",         "640",        "480",  false, "junk",   true,   640,        480, "",    0},
  {"empty width",                    "",           "480",  false, "",       false,  0,          0,   "",    0},
  {"empty height",                   "640",        "",     false, "",       false,  0,          0,   "",    0},
  {"letters",                        "abc",        "480",  false, "",       false,  0,          0,   "",    0},
  {"digits then letters",            "640",        "48x",  false, "",       false,  0,          0,   "",    0},
  {"negative",                       "-1",         "480",  false, "",       false,  0,          0,   "",    0},
  {"too large",                      "4294967296", "1",    false, "",       false,  0,          0,   "",    0},
  {"empty threshold",                "640",        "480",  true,  "",       false,  0,          0,   "",    0},
  {"threshold 2",                    "640",        "480",  true,  "2",      false,  0,          0,   "",    0},
  {"threshold .5",                   "640",        "480",  true,  ".5",     false,  0,          0,   "",    0},
  {"threshold 0,5",                  "640",        "480",  true,  "0,5",    false,  0,          0,   "",    0},
  {"threshold 0..",                  "640",        "480",  true,  "0..",    false,  0,          0,   "",    0},
  {"threshold with a blank first",   "640",        "480",  true,  " 0",     false,  0,          0,   "",    0},
};
// clang-format on

class NewRequestDialogTest : public QObject {
  Q_OBJECT

 private:
  // An upper limit for the polling checks, which go on as soon as their condition holds.
  static constexpr int kWaitMs = 20000;
  // Declared before the dialog, which is built on a reference to it: members are destroyed in
  // reverse order, so the dialog goes first.
  std::unique_ptr<testing::FakeFrontEndPort> port_;
  std::unique_ptr<NewRequestDialog> dialog_;
  std::deque<QString> picks_;  // what the open-file dialog returns, in turn

  // Sets the widgets directly instead of typing. That way text reaches the threshold box even
  // while it is disabled, as the "box clear ignores 1004" case needs for its "junk".
  void Fill(const char* width, const char* height, bool antialias, const char* aa) {
    dialog_->width_edit()->setText(width);
    dialog_->height_edit()->setText(height);
    dialog_->antialias_box()->setChecked(antialias);
    dialog_->threshold_edit()->setText(aa);
  }
  void ClickCheckBox() {
    QCheckBox* box = dialog_->antialias_box();
    // The default click position is the widget's centre, which can lie outside the part that
    // reacts when the box is wider than its text.
    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(4, box->height() / 2));  // on its square
  }
  // Returns without waiting for a hand-over to end, so callers that expect the dialog to close
  // must poll for it.
  void PressOk() { QTest::mouseClick(dialog_->ok_button(), Qt::LeftButton); }
  // As the coordinator does, the fake's pending files take each accepted pick.
  void Pick(const QString& path) {
    // Done before the click, so the file is already pending when the dialog reads the list after
    // adding it. With a refusal set it stays out, and a file that still appeared in the list would
    // be the dialog's own mistake.
    if (port_->add_refusal.empty()) port_->pending.push_back({path.toStdString(), false});
    // Must also come before the click, because the picker takes its answer from this queue while
    // the click is being handled.
    picks_.push_back(path);
    QTest::mouseClick(dialog_->add_file_button(), Qt::LeftButton);
  }
  // The text as displayed, which may be shortened; the label's tooltip holds the whole directory.
  QString Label() const { return dialog_->directory_label()->text(); }

  // Opens the standard open-file dialog ("Add File..."'s) and, once it shows, hands it to
  // `answer`, which must close it; returns what it picked. The dialog runs its own loop: a timer
  // looks for it.
  QString PickWith(QWidget* parent, const std::function<void(QFileDialog&)>& answer) {
    int attempts = 0;
    QTimer timer;
    timer.setInterval(10);
    // The lambda refers to locals of this function. The timer is a local too, so no tick can come
    // after they are gone.
    connect(&timer, &QTimer::timeout, this, [&] {
      ++attempts;
      auto* file_dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
      // Keeps looking while no file dialog is the active modal widget, up to 1000 ticks of 10 ms,
      // about 10 s. After that the timer stops and `answer` is not called.
      if (file_dialog == nullptr && attempts < 1000) return;
      // Stopped before `answer` runs: if the answer lets events be processed, another tick could
      // otherwise call it a second time for the same dialog.
      timer.stop();
      if (file_dialog != nullptr) answer(*file_dialog);
    });
    // Has to precede the next call, which does not return until the file dialog is closed; the
    // ticks arrive from that dialog's own loop.
    timer.start();
    return NewRequestDialog::PickSceneFile(parent);
  }

  // A new dialog over the same port, whose open-file dialog answers from `picks_`.
  void OpenDialog() {
    // The old dialog goes before the new one is built, so two dialogs never work on the same port.
    dialog_.reset();
    dialog_ = std::make_unique<NewRequestDialog>(*port_);
    dialog_->SetFilePicker([this](QWidget*) {
      // An empty string stands for a file dialog closed without a choice, so a click with no
      // queued pick acts as a cancelled one.
      if (picks_.empty()) return QString();
      QString path = picks_.front();
      picks_.pop_front();
      return path;
    });
    dialog_->show();
  }

 private slots:
  // Runs before each test function and before each data row, so every form case starts with a
  // fresh port and empty records. cleanup() has already destroyed the previous dialog, so
  // replacing the port leaves no dialog referring to the old one.
  void init() {
    port_ = std::make_unique<testing::FakeFrontEndPort>();
    picks_.clear();
    OpenDialog();
  }
  void cleanup() { dialog_.reset(); }

  void opensEmptyWithTheTemplatesControls() {
    QCOMPARE(dialog_->windowTitle(), QStringLiteral("New Request"));
    // The labels are collected by type and sorted, so the comparison does not depend on creation
    // order, while a missing or additional label still fails it.
    QStringList labels;
    for (QLabel* label : dialog_->findChildren<QLabel*>()) labels << label->text();
    labels.sort();
    QCOMPARE(labels,
             (QStringList{"<no directory>", "Altezza", "Antialiasing", "Files", "Larghezza"}));
    // The labels keep their texts and tell each field's rule in their tooltips.
    QCOMPARE(dialog_->width_label()->text(), QStringLiteral("Larghezza"));
    QCOMPARE(dialog_->width_label()->toolTip(),
             QStringLiteral("Width: a whole number from 0 to 2147483647."));
    QCOMPARE(dialog_->height_label()->toolTip(),
             QStringLiteral("Height: a whole number from 0 to 2147483647."));
    QCOMPARE(dialog_->threshold_label()->toolTip(),
             QStringLiteral("Threshold: 0 or 1, then digits and at most one point, at most three "
                            "characters."));
    QCOMPARE(dialog_->findChild<QGroupBox*>()->title(), QStringLiteral("Working Directory"));
    QCOMPARE(dialog_->antialias_box()->text(), QStringLiteral("Antialias On"));
    QCOMPARE(dialog_->add_file_button()->text(), QStringLiteral("Add File..."));
    QCOMPARE(dialog_->ok_button()->text(), QStringLiteral("OK"));
    QCOMPARE(dialog_->cancel_button()->text(), QStringLiteral("Cancel"));
    QVERIFY(dialog_->ok_button()->isDefault());
    QVERIFY(dialog_->width_edit()->text().isEmpty());
    QVERIFY(dialog_->height_edit()->text().isEmpty());
    QVERIFY(!dialog_->antialias_box()->isChecked());
    QVERIFY(!dialog_->threshold_edit()->isEnabled());
    QCOMPARE(dialog_->files_list()->count(), 0);

    dialog_->antialias_box()->setChecked(true);  // so that box 1004 takes the focus too
    const std::vector<QWidget*> expected = {dialog_->ok_button(),       dialog_->cancel_button(),
                                            dialog_->files_list(),      dialog_->width_edit(),
                                            dialog_->height_edit(),     dialog_->threshold_edit(),
                                            dialog_->add_file_button(), dialog_->antialias_box()};
    // Asks for eight steps from OK, as many as there are expected widgets. "Remove File" is not
    // among them: nothing is selected, so it is disabled and cannot take the focus.
    QCOMPARE(FocusChain(dialog_->ok_button(), 8), expected);
  }

  // Goes through real clicks, so it covers the link from the check box to the threshold box. The
  // text is compared after the second click, to show that disabling the box does not clear it.
  void antialiasOnEnablesTheThresholdBoxKeepingItsText() {
    ClickCheckBox();
    QVERIFY(dialog_->threshold_edit()->isEnabled());
    dialog_->threshold_edit()->setText("0.5");
    ClickCheckBox();
    QVERIFY(!dialog_->threshold_edit()->isEnabled());
    QCOMPARE(dialog_->threshold_edit()->text(), QStringLiteral("0.5"));
  }

  void okChecksAndConvertsTheForm_data() {
    // The column holds an index into kFormCases rather than the case itself, so FormCase need not
    // be registered as a Qt meta type.
    QTest::addColumn<int>("row");
    for (int i = 0; i < static_cast<int>(std::size(kFormCases)); ++i) {
      QTest::newRow(kFormCases[i].name) << i;
    }
  }

  void okChecksAndConvertsTheForm() {
    QFETCH(int, row);
    const FormCase& c = kFormCases[row];
    Fill(c.width, c.height, c.antialias, c.threshold);
    PressOk();
    // A rejected form must stop at the message box. The port's records below stay empty, which
    // shows that neither CheckRequest nor the hand-over was reached.
    if (!c.passes) {
      QMessageBox* box = OpenMessageBox(*dialog_);
      QVERIFY(box != nullptr);
      QCOMPARE(box->windowTitle(), QStringLiteral("Add New Request"));
      QCOMPARE(box->text(),
               QStringLiteral("Errore nella compilazione dei parametri! Ricontrollare!"));
      // The English explanation names the field and its rule.
      RequestForm form{c.width, c.height, c.antialias, c.threshold};
      // The expected text comes from FormExplanation, given the same four inputs, so this checks
      // that the dialog shows that explanation and not its exact wording. The next check rules out
      // both being empty.
      QCOMPARE(box->informativeText(), QString::fromStdString(FormExplanation(form)));
      QVERIFY(!box->informativeText().isEmpty());
      QCOMPARE(box->icon(), QMessageBox::NoIcon);
      QCOMPARE(box->standardButtons(), QMessageBox::Ok);
      QVERIFY(port_->checked.empty());
      QVERIFY(port_->handed_over.empty());
      Answer(*box, QMessageBox::Ok);
      QVERIFY(dialog_->isVisible());  // open with everything as entered
      QCOMPARE(dialog_->width_edit()->text(), QString::fromLatin1(c.width));
      QCOMPARE(dialog_->threshold_edit()->text(), QString::fromLatin1(c.threshold));
      return;
    }
    QVERIFY(OpenMessageBox(*dialog_) == nullptr);
    // Checked without polling: the hand-over has begun by the time the click returns. Closing
    // comes later, hence the polled check at the end.
    QCOMPARE(port_->handed_over.size(), size_t{1});
    const StagedRequest& staged = port_->handed_over.front();
    QCOMPARE(staged.width, c.staged_width);
    QCOMPARE(staged.height, c.staged_height);
    // All five bytes count, not just the text. For "0.2" the expected bytes are '0', '.', '2',
    // NUL, NUL, so leftovers after the text would fail; an empty threshold must be five NULs.
    QByteArray threshold(5, '\0');
    std::memcpy(threshold.data(), c.staged_threshold, std::strlen(c.staged_threshold));
    QCOMPARE(QByteArray(staged.aa_threshold, 5), threshold);  // the text, then NUL bytes
    QCOMPARE(staged.aa_enabled, c.staged_enabled);
    QCOMPARE(port_->checked.size(), size_t{1});  // CheckRequest saw the same request first
    QCOMPARE(port_->checked.front().width, c.staged_width);
    QTRY_VERIFY_WITH_TIMEOUT(!dialog_->isVisible(), kWaitMs);
    QCOMPARE(dialog_->result(), int(QDialog::Accepted));
  }

  // The label changes for a .ryx extension in any letter case and keeps its value for other files:
  // notes.txt leaves "/home/op/scenes" in place. A scene directly under the root must give "/",
  // not an empty text. In the sorted list, x.Ryx and x.ryx are equal when case is ignored, and
  // they are expected in the order they were picked.
  void workingDirectoryLabelFollowsRyxFilesOnly() {
    Pick("/home/op/textures/wood.ppm");
    QCOMPARE(Label(), QStringLiteral("<no directory>"));
    Pick("/home/op/scenes/Room.RYX");  // the scene's directory, whole
    QCOMPARE(Label(), QStringLiteral("/home/op/scenes"));
    Pick("/data/notes.txt");
    QCOMPARE(Label(), QStringLiteral("/home/op/scenes"));
    Pick("/srv/s/x.Ryx");
    QCOMPARE(Label(), QStringLiteral("/srv/s"));
    Pick("/x.ryx");
    QCOMPARE(Label(), QStringLiteral("/"));
    Pick("/srv/scenes/alpha.ryx");
    QCOMPARE(Label(), QStringLiteral("/srv/scenes"));
    // Every file goes to the coordinator, whatever its extension.
    QCOMPARE(port_->added_files,
             (std::vector<std::string>{"/home/op/textures/wood.ppm", "/home/op/scenes/Room.RYX",
                                       "/data/notes.txt", "/srv/s/x.Ryx", "/x.ryx",
                                       "/srv/scenes/alpha.ryx"}));
    // The Files list shows the names, sorted ignoring case.
    QCOMPARE(Lines(*dialog_->files_list()),
             (QStringList{"alpha.ryx", "notes.txt", "Room.RYX", "wood.ppm", "x.Ryx", "x.ryx"}));
  }

  void listsThePendingFilesWithTheMainSceneAndRemovesOne() {
    // Files of an earlier, cancelled dialog are shown too: they go with the next request.
    port_->pending = {{"/s/room.ryx", false}, {"/s/tex.ppm", false}, {"/s/main.ryx", true}};
    // init() built its dialog over a port without files, so a new one is needed to see pending
    // files read at opening.
    OpenDialog();
    QListWidget* files = dialog_->files_list();
    QCOMPARE(Lines(*files), (QStringList{"main.ryx", "room.ryx", "tex.ppm"}));
    // main.ryx is third in the pending files but first in the sorted list, so the bold font has to
    // follow the file's main-scene mark and not its position.
    QVERIFY(files->item(0)->font().bold());  // the main scene
    QVERIFY(!files->item(1)->font().bold());
    QVERIFY(files->item(0)->toolTip().startsWith(QStringLiteral("/s/main.ryx  (main scene")));
    QPushButton* remove = dialog_->remove_file_button();
    QCOMPARE(remove->text(), QStringLiteral("Remove File"));
    QVERIFY(!remove->isEnabled());  // nothing selected

    // A refusal is shown and the list stays.
    port_->remove_refusal = "The file is not pending.";
    // Row 2 is tex.ppm. The selection is what enables the button.
    files->setCurrentRow(2);
    QVERIFY(remove->isEnabled());
    QTest::mouseClick(remove, Qt::LeftButton);
    QMessageBox* box = OpenMessageBox(*dialog_);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("The file is not pending."));
    Answer(*box, QMessageBox::Ok);
    // Three rows are left, so the dialog does not drop a row before the removal has been accepted.
    QCOMPARE(files->count(), 3);

    // Removing the main scene: the list and the label follow what the coordinator has left.
    port_->remove_refusal.clear();
    Pick("/s/main.ryx");  // picked again: the label shows its directory
    QCOMPARE(Label(), QStringLiteral("/s"));
    // Sets what is to be left after the removal, before the click that asks for it. The widget
    // still shows the old rows at this point, so row 0 is main.ryx and its full path is what must
    // reach the port. Afterwards the dialog reads the new files: the list loses main.ryx and the
    // label moves to "/other", the directory of the new main scene.
    port_->pending = {{"/s/tex.ppm", false}, {"/other/room.ryx", true}};
    files->setCurrentRow(0);
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(port_->removed.back(), std::string("/s/main.ryx"));
    QCOMPARE(Lines(*files), (QStringList{"room.ryx", "tex.ppm"}));
    QCOMPARE(Label(), QStringLiteral("/other"));
    port_->pending = {{"/s/tex.ppm", false}};
    // Row 0 is now room.ryx, the last .ryx file. With just tex.ppm left there is no scene to take
    // a directory from, so the label returns to its first text.
    files->setCurrentRow(0);
    QTest::mouseClick(remove, Qt::LeftButton);
    QCOMPARE(Label(), QStringLiteral("<no directory>"));
  }

  void longDirectoryIsCutInTheMiddleNotAtTheEnd() {
    // The directory has 36 + 80 + 6 = 122 characters. The long run of d's is in the middle, so
    // both ends can survive the cut and be checked.
    const QString dir = QStringLiteral("/home/operator/projects/farm/scenes/") +
                        QString(80, QChar('d')) + QStringLiteral("/final");
    Pick(dir + "/room.ryx");
    QCOMPARE(dialog_->directory_label()->toolTip(), dir);  // the whole directory
    QVERIFY(Label().startsWith(QStringLiteral("/home/")));
    QVERIFY(Label().endsWith(QStringLiteral("/final")));
    QVERIFY(Label().size() < dir.size());
    // Pixels. A label that asked for the width of its whole text would widen the dialog with it.
    QVERIFY(dialog_->width() < 1000);  // the dialog did not grow with the path
  }

  void cancelledOpenFileDialogDoesNothing() {
    QTest::mouseClick(dialog_->add_file_button(), Qt::LeftButton);  // nothing picked
    QVERIFY(port_->added_files.empty());
    QCOMPARE(dialog_->files_list()->count(), 0);
    QCOMPARE(Label(), QStringLiteral("<no directory>"));
  }

  void refusedFileIsShownAndNotListed() {
    // Set before Pick, which then keeps the file out of the fake's pending files as well.
    port_->add_refusal = "The request already has 16 files.";
    Pick("/s/main.ryx");
    QMessageBox* box = OpenMessageBox(*dialog_);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("The request already has 16 files."));
    Answer(*box, QMessageBox::Ok);
    QCOMPARE(dialog_->files_list()->count(), 0);
    QCOMPARE(Label(), QStringLiteral("<no directory>"));
  }

  void requestThatDoesNotFitTheWireIsRefused() {
    // The form itself is valid, so the conversion passes and the refusal comes from the port's
    // check. It must appear in the box word for word, and nothing may be handed over.
    port_->check_refusal = "Add the scene's .ryx file.";
    Fill("640", "480", false, "");
    PressOk();
    QMessageBox* box = OpenMessageBox(*dialog_);
    QVERIFY(box != nullptr);
    QCOMPARE(box->text(), QStringLiteral("Add the scene's .ryx file."));
    QVERIFY(port_->handed_over.empty());
    Answer(*box, QMessageBox::Ok);
    QVERIFY(dialog_->isVisible());
  }

  void handOverWaitsForTheSchedulerWithoutBlocking() {
    // The spies are connected before OK is pressed, because the start signal is emitted while that
    // click is still being handled.
    QSignalSpy started(dialog_.get(), &NewRequestDialog::handOverStarted);
    QSignalSpy ended(dialog_.get(), &NewRequestDialog::handOverEnded);
    // Keeps the hand-over unanswered until the test sets this to true, so the waiting state can be
    // examined for as long as needed.
    port_->scheduler_takes_it = false;
    Fill("64", "48", false, "");
    PressOk();
    QCOMPARE(started.count(), 1);
    QVERIFY(dialog_->handing_over());
    // At least three awaits show that the dialog asks again and again while events are still
    // processed; a single blocking wait would not let this check run.
    QTRY_VERIFY_WITH_TIMEOUT(port_->Count("await") >= 3, kWaitMs);
    // Input waits with the dialog: Cancel, Escape, a second OK and "Add File..." do nothing.
    dialog_->reject();
    QTest::keyClick(dialog_.get(), Qt::Key_Escape);
    dialog_->accept();
    // Pick still queues a path and a pending file in the fake, but the dialog must ignore the
    // click. The evidence is added_files staying empty; init() clears the unused pick before the
    // next test.
    Pick("/s/late.ryx");
    QVERIFY(dialog_->isVisible());
    QCOMPARE(port_->handed_over.size(), size_t{1});
    QVERIFY(port_->added_files.empty());
    // Neither the end signal nor the finish call may come before the scheduler has taken the
    // request. Once it has, both are expected exactly once.
    QCOMPARE(ended.count(), 0);
    QCOMPARE(port_->Count("finish"), 0);
    port_->scheduler_takes_it = true;
    QTRY_VERIFY_WITH_TIMEOUT(!dialog_->isVisible(), kWaitMs);
    QCOMPARE(ended.count(), 1);
    QCOMPARE(port_->Count("finish"), 1);
    QCOMPARE(dialog_->result(), int(QDialog::Accepted));
  }

  void refusedHandOverIsShownAndTheDialogStaysOpen() {
    // Has to be in place before OK, since the fake's answer is read during the hand-over.
    port_->result = HandOverResult{false, 0, "The picture could not be allocated."};
    Fill("64", "48", false, "");
    PressOk();
    QTRY_VERIFY_WITH_TIMEOUT(OpenMessageBox(*dialog_) != nullptr, kWaitMs);
    QMessageBox* box = OpenMessageBox(*dialog_);
    QCOMPARE(box->text(), QStringLiteral("The picture could not be allocated."));
    // A refused hand-over is finished as well, once, just like an accepted one.
    QCOMPARE(port_->Count("finish"), 1);
    Answer(*box, QMessageBox::Ok);
    QVERIFY(dialog_->isVisible());
    // After the refusal the dialog has to leave its waiting state, or OK would stay without effect
    // and the operator could not try again.
    QVERIFY(!dialog_->handing_over());
    QVERIFY(dialog_->ok_button()->isEnabled());
  }

  void cancelClosesTheDialog() {
    Pick("/s/kept.ryx");
    QTest::mouseClick(dialog_->cancel_button(), Qt::LeftButton);
    QVERIFY(!dialog_->isVisible());
    QCOMPARE(dialog_->result(), int(QDialog::Rejected));
    QVERIFY(port_->handed_over.empty());
  }

  void openFileDialogOffersRyxFilesFirst() {
    // Filled in while the file dialog is open, since it exists just for the duration of the
    // PickSceneFile call; the comparisons follow once it has been closed.
    QStringList filters;
    QString selected;
    QString suffix;
    const QString picked = PickWith(dialog_.get(), [&](QFileDialog& file_dialog) {
      filters = file_dialog.nameFilters();
      selected = file_dialog.selectedNameFilter();
      suffix = file_dialog.defaultSuffix();
      file_dialog.reject();
    });
    QVERIFY(picked.isEmpty());
    QCOMPARE(filters, (QStringList{"Files Ryx (*.ryx)", "Scene and include files (*)",
                                   "Tutti i files (*.*)"}));
    QCOMPARE(selected, QStringLiteral("Files Ryx (*.ryx)"));
    QCOMPARE(suffix, QStringLiteral("ryx"));
  }

  // The second entry shows a scene's include files, whatever they are called, beside it; the
  // dialog opens again where it was left, with the filter last chosen, whether it was accepted
  // or cancelled.
  void openFileDialogShowsIncludesAndRemembersWhereItWasLeft() {
    const QString entry = QStringLiteral("Scene and include files (*)");
    // Cuts the pattern out of the filter text: section('(', 1) gives "*)" and section(')', 0, 0)
    // then gives "*". Matching with the pattern from the entry keeps this check tied to the filter
    // selected below.
    const QStringList patterns = QStringList{entry.section('(', 1).section(')', 0, 0)};
    // "Materials" has no dot, so a pattern such as "*.*" would hide it.
    for (const char* name : {"room.ryx", "room-materials.inc", "Materials", "walls.txt"}) {
      QVERIFY2(QDir::match(patterns, QString::fromLatin1(name)), name);
    }

    // The picker's memory is shared by all dialogs of the process. It is saved here, put back at
    // the end, and emptied in between so that the first opening does not start from what an
    // earlier test left.
    const NewRequestDialog::PickerMemory saved = NewRequestDialog::RunPickerMemory();
    NewRequestDialog::RunPickerMemory() = {};
    QTemporaryDir first;
    QTemporaryDir second;
    QVERIFY(first.isValid() && second.isValid());
    const QString include = second.filePath("room-materials.inc");
    // Creates an empty file, because the file dialog accepts just an existing one when opening.
    // The temporary QFile closes it at the end of the statement.
    QVERIFY(QFile(include).open(QIODevice::WriteOnly));
    // Resolves symbolic links, which the temporary directory's path may contain; the expected
    // paths are resolved the same way, so equal directories compare equal.
    auto opened_in = [](const QFileDialog& d) { return d.directory().canonicalPath(); };

    QString selected;
    QString directory;
    // Cancelled after a change of filter and directory.
    QVERIFY(PickWith(dialog_.get(), [&](QFileDialog& d) {
              d.selectNameFilter(entry);
              d.setDirectory(first.path());
              d.reject();
            }).isEmpty());
    // Reads the filter and directory before changing anything, so they show what the cancelled
    // dialog left behind. The same opening then sets up the accepted case.
    QVERIFY(PickWith(dialog_.get(), [&](QFileDialog& d) {
              selected = d.selectedNameFilter();
              directory = opened_in(d);
              // The operator goes to the include's directory, types its name and opens it.
              d.setDirectory(second.path());
              // "fileNameEdit" is the object name inside Qt's own file dialog. Where it is not
              // found, no name is entered and the comparison with the include's path fails instead
              // of a null pointer being used.
              auto* name = d.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
              if (name != nullptr) name->setText(QStringLiteral("room-materials.inc"));
              // accept() is protected in QFileDialog but public in QDialog. The call is virtual,
              // so the cast still reaches the file dialog's own version with its check of the
              // name.
              static_cast<QDialog&>(d).accept();  // QFileDialog::accept, as its Open button
              // Without this a dialog that did not accept the name would stay open, and
              // PickSceneFile would never return.
              if (d.isVisible()) d.reject();      // not taken: the comparison below fails
            }) == include);
    QCOMPARE(selected, entry);
    QCOMPARE(directory, QDir(first.path()).canonicalPath());
    // Accepted: it opens where the include file was picked.
    QVERIFY(PickWith(dialog_.get(), [&](QFileDialog& d) {
              selected = d.selectedNameFilter();
              directory = opened_in(d);
              d.reject();
            }).isEmpty());
    QCOMPARE(selected, entry);
    // The second directory, not the first: the place of the accepted file has replaced the one
    // remembered from the cancelled dialog.
    QCOMPARE(directory, QDir(second.path()).canonicalPath());
    NewRequestDialog::RunPickerMemory() = saved;
  }
};

}  // namespace dryx::uitest

QTEST_MAIN(dryx::uitest::NewRequestDialogTest)
#include "new_request_dialog_test.moc"
