// NewRequestDialog: "New Request", where the operator describes one render request: width
// ("Larghezza"), height ("Altezza"), the anti-aliasing threshold (enabled by "Antialias On") and
// the scene files ("Add File...", into the coordinator's pending files). Each picked .ryx file
// (the last one is the request's main scene) shows its directory under "Working Directory".
// The Files list shows every pending file (those of a cancelled dialog too, as they go with the
// next request), sorted by name, the main scene in bold; "Remove File" takes the selected one
// back (FrontEndPort::RemoveFile).
//
// OK converts and checks the form exactly as the console front end does (ConvertRequestForm);
// a form that fails shows "Errore nella compilazione dei parametri! Ricontrollare!" and stays
// open as entered. A form that passes goes through the coordinator's hand-over: CheckRequest,
// BeginHandOver, then AwaitHandOver(0) polled from a timer, so the UI thread keeps serving the
// lists and the previews while the scheduler takes the request; the dialog ignores input
// meanwhile and emits handOverStarted/handOverEnded around the wait. Accepted, the dialog closes;
// refused, it shows the refusal and stays open.
//
// Cancel closes the dialog; the files already added stay pending for the next accepted request.
// The control panel opens each dialog with the last accepted request's form (SetForm), and the
// open-file dialog opens where it was left, with the filter last chosen (PickerMemory).
// Message boxes are opened without a nested event loop (QMessageBox::open), as children of the
// dialog.
#pragma once

#include <QDialog>
#include <QString>
#include <QTimer>

#include <functional>

#include "coordinator/front_end_port.h"
#include "coordinator/request_form.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;

namespace dryx {

class NewRequestDialog : public QDialog {
  Q_OBJECT

 public:
  // Shows the open-file dialog; returns the chosen full path, or an empty text when cancelled.
  using FilePicker = std::function<QString(QWidget* parent)>;

  // `port` outlives the dialog. Create on the UI thread.
  explicit NewRequestDialog(FrontEndPort& port, QWidget* parent = nullptr);
  ~NewRequestDialog() override;

  // Replaces the open-file dialog (tests).
  void SetFilePicker(FilePicker picker) { picker_ = std::move(picker); }
  // What the form holds now.
  [[nodiscard]] RequestForm Form() const;
  // Fills the form as `form` says (the threshold box follows "Antialias On").
  void SetForm(const RequestForm& form);
  // True between BeginHandOver and the scheduler's answer.
  [[nodiscard]] bool handing_over() const { return handing_over_; }

  // The widgets, for the tests and the screenshots.
  [[nodiscard]] QLineEdit* width_edit() const { return width_; }
  [[nodiscard]] QLineEdit* height_edit() const { return height_; }
  [[nodiscard]] QLineEdit* threshold_edit() const { return threshold_; }
  [[nodiscard]] QCheckBox* antialias_box() const { return antialias_; }
  [[nodiscard]] QListWidget* files_list() const { return files_; }
  [[nodiscard]] QLabel* directory_label() const { return directory_; }
  [[nodiscard]] QLabel* width_label() const { return width_label_; }
  [[nodiscard]] QLabel* height_label() const { return height_label_; }
  [[nodiscard]] QLabel* threshold_label() const { return threshold_label_; }
  [[nodiscard]] QPushButton* ok_button() const { return ok_; }
  [[nodiscard]] QPushButton* cancel_button() const { return cancel_; }
  [[nodiscard]] QPushButton* add_file_button() const { return add_file_; }
  [[nodiscard]] QPushButton* remove_file_button() const { return remove_file_; }

  // "Add File..." with `path` as the picked file (what the button does after the picker).
  void AddPickedFile(const QString& path);

  // What the open-file dialog keeps from one opening to the next: the directory it showed and
  // the filter chosen when it closed, accepted or cancelled (empty: never opened).
  struct PickerMemory {
    QString directory;
    QString filter;
  };
  // The memory of the open-file dialog that "Add File..." opens, for the whole run.
  [[nodiscard]] static PickerMemory& RunPickerMemory();

  // The standard open-file dialog with three filters: "Files Ryx (*.ryx)", "Scene and include
  // files (*)" and "Tutti i files (*.*)"; the first opening shows the first one, later ones the
  // directory and filter that `memory` kept (RunPickerMemory without it).
  static QString PickSceneFile(QWidget* parent);
  static QString PickSceneFile(QWidget* parent, PickerMemory& memory);

 signals:
  void handOverStarted();
  void handOverEnded();

 public slots:
  // OK.
  void accept() override;
  // Cancel, Escape and the close button; ignored during the hand-over.
  void reject() override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildWidgets();
  void BuildLayout();
  void SetTabOrder();
  void AddFile();
  void PollHandOver();
  void SetHandingOver(bool on);
  // A message box owned by the dialog; `informative`, when given, is its informative text (the
  // form error's English explanation).
  void ShowMessage(const QString& caption, const QString& text, bool warning,
                   const QString& informative = {});
  void ShowDirectoryOf(const QString& path);
  void ShowPendingFiles();
  void RemoveSelectedFile();
  [[nodiscard]] QString MainScenePath() const;
  void ElideDirectory();

  FrontEndPort& port_;
  FilePicker picker_;
  QTimer poll_timer_;
  bool handing_over_ = false;

  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QListWidget* files_ = nullptr;
  QLabel* files_label_ = nullptr;
  QLineEdit* width_ = nullptr;
  QLineEdit* height_ = nullptr;
  QLineEdit* threshold_ = nullptr;
  QLabel* width_label_ = nullptr;
  QLabel* height_label_ = nullptr;
  QLabel* threshold_label_ = nullptr;
  QPushButton* add_file_ = nullptr;
  QPushButton* remove_file_ = nullptr;
  QGroupBox* directory_group_ = nullptr;
  QLabel* directory_ = nullptr;
  QCheckBox* antialias_ = nullptr;
};

// The index at which a sorted list box puts `text`: after every line that compares equal or
// less, ignoring case.
[[nodiscard]] int SortedInsertIndex(const QListWidget& list, const QString& text);

}  // namespace dryx
