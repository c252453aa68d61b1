// PreviewWindow: the window of one request, captioned "Request %d (%dx%d)", that shows the
// picture as the job runners fill it in (black until rows arrive, row 0 at the top), then the
// finished picture until it is closed.
//
// The picture sits in a scroll area. A picture that fits the screen opens at 100%, the picture
// area exactly width x height pixels; a larger one opens scaled to fit the screen. Zoom: "Fit"
// (Ctrl+0: the picture follows the window's size), "100%" (Ctrl+1), "Zoom In" (Ctrl++) and
// "Zoom Out" (Ctrl+-), in steps of a fixed ladder that holds 100%.
//
// Its toolbar, and the context menu over the picture, offer "Save Picture As..." (Ctrl+S, the
// picture as PNG), "Cancel request" (FrontEndPort::CancelRequest; a refusal is shown) and
// "Outline strips" (a toggle, drawn on screen only: each part of the picture that an ended strip
// delivered, over its rows, and each live strip from its first row down, each with its slave's
// name; they follow every re-split, as the progress board keeps the parts). The status bar
// shows the request's state, percent, rows, elapsed time and ETA while it is live, and its outcome
// afterwards ("Request 3 finished."); its tool tip holds the whole text, however narrow the
// window.
//
// It lives on the UI thread and reads the pixels only through its Picture handle and the figures
// only through FrontEndPort::Progress and Outcome, never through the Global lock. Repaints are
// coalesced: a 16 ms timer compares the picture's revision with the one last painted and
// repaints when it moved, so a window repaints at most about 60 times a second however many rows
// arrive, and no job runner ever waits for a paint. The figures are read twice a second, from
// the control panel's ProgressFeed once the window follows it (FollowFeed), so that the panel and
// every preview show the same reading.
//
// Closing the window emits closed(id); the window then deletes itself.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <vector>

#include "coordinator/front_end_port.h"
#include "core/picture.h"
#include "core/progress.h"
#include "ui/qt/picture_view.h"
#include "ui/qt/progress_feed.h"

class QAction;
class QLabel;
class QScrollArea;

namespace dryx {

class PreviewWindow : public QMainWindow {
  Q_OBJECT

 public:
  // `port` (may be null: no cancel, no figures) outlives the window.
  PreviewWindow(uint32_t request_id, uint32_t width, uint32_t height,
                std::shared_ptr<const Picture> picture, FrontEndPort* port = nullptr,
                QWidget* parent = nullptr);
  ~PreviewWindow() override;

  [[nodiscard]] uint32_t request_id() const { return request_id_; }
  // The picture shown (null for a request without one).
  [[nodiscard]] const Picture* picture() const { return view_->picture(); }
  // Every job is done: a last repaint once the final rows are in, then the timer stops; the
  // outcome goes to the status bar.
  void SetFinished();
  // True once every job of the request is done.
  [[nodiscard]] bool finished() const { return finished_; }
  // Writes the picture as PNG (the picture only, never the outlines); on failure `error` says
  // why.
  [[nodiscard]] bool SavePng(const QString& path, QString& error) const;

  // Zoom. Fit follows the window's size until another zoom is chosen.
  void ZoomToFit();
  void ZoomTo(double zoom);
  void ZoomIn();
  void ZoomOut();
  [[nodiscard]] double zoom() const { return view_->zoom(); }
  [[nodiscard]] bool fitting() const { return fit_; }

  // Reads the figures now and shows the request's (the window's own timer does it twice a
  // second); when the window follows a feed, the feed reads them, for every window it serves.
  void RefreshProgress();
  // From now on the figures come from `feed`'s readings: its last one at once, then each as it
  // is made (the window's own timer stops); until the request has ended.
  void FollowFeed(ProgressFeed* feed);
  // "Cancel request": asks the port; a refusal opens a message box.
  void CancelRequest();

  // Paints done so far (tests check the coalescing).
  [[nodiscard]] int paint_count() const { return view_->paint_count(); }
  // The revision of the picture that the last paint showed.
  [[nodiscard]] uint64_t painted_revision() const { return view_->painted_revision(); }
  // Parts, for the tests and the screenshots.
  [[nodiscard]] PictureView* view() const { return view_; }
  [[nodiscard]] QScrollArea* scroll_area() const { return scroll_; }
  [[nodiscard]] QLabel* status_text() const { return status_; }
  [[nodiscard]] QLabel* zoom_text() const { return zoom_text_; }
  [[nodiscard]] QAction* save_action() const { return save_action_; }
  [[nodiscard]] QAction* cancel_action() const { return cancel_action_; }
  [[nodiscard]] QAction* outline_action() const { return outline_action_; }
  [[nodiscard]] QAction* fit_action() const { return fit_action_; }
  [[nodiscard]] QAction* actual_size_action() const { return actual_size_action_; }
  [[nodiscard]] QAction* zoom_in_action() const { return zoom_in_action_; }
  [[nodiscard]] QAction* zoom_out_action() const { return zoom_out_action_; }

  // "Request %d (%dx%d)" as the caption's 32-byte buffer holds it (at most 31 characters).
  [[nodiscard]] static QString Caption(uint32_t request_id, uint32_t width, uint32_t height);
  // The zoom as the status bar shows it: "100%", "250%", "Fit 37%".
  [[nodiscard]] static QString ZoomText(double zoom, bool fit);
  // The zoom that shows a `picture`-sized picture whole in `room`: at most 1 unless `enlarge`.
  [[nodiscard]] static double FitZoom(QSize picture, QSize room, bool enlarge);

 signals:
  void closed(uint32_t request_id);

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildActions();
  void BuildToolBar();
  void SizeToScreen();
  void ApplyZoom(double zoom, bool fit);
  void UpdateScrollBars();
  void Tick();
  void SaveAs();
  void ShowFigures(const std::vector<RequestProgress>& requests);  // the request's among them
  void ShowOutcome();
  void ShowStatus(const QString& text);  // the status bar's text and tool tip

  const uint32_t request_id_;
  FrontEndPort* const port_;
  PictureView* view_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  QLabel* status_ = nullptr;
  QLabel* zoom_text_ = nullptr;
  QTimer repaint_timer_;
  QTimer progress_timer_;
  bool finished_ = false;
  bool closed_ = false;
  bool fit_ = false;
  bool cancel_asked_ = false;
  QPointer<ProgressFeed> feed_;  // null: the window reads the port itself

  QAction* save_action_ = nullptr;
  QAction* cancel_action_ = nullptr;
  QAction* outline_action_ = nullptr;
  QAction* fit_action_ = nullptr;
  QAction* actual_size_action_ = nullptr;
  QAction* zoom_in_action_ = nullptr;
  QAction* zoom_out_action_ = nullptr;
};

// The outlines of a request's figures: each part over the rows its slave delivered, each live
// strip from its first row to the request's last; by column, then row.
[[nodiscard]] std::vector<StripOutline> OutlinesOf(const std::vector<StripProgress>& parts,
                                                   const std::vector<StripProgress>& live);

}  // namespace dryx
