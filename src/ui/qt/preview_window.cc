#include "ui/qt/preview_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QEvent>
#include <QFile>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeySequence>
#include <QLabel>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStatusBar>
#include <QToolBar>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "ui/qt/progress_text.h"
#include "ui/qt/texts.h"
#include "wire/png_writer.h"

namespace dryx {

namespace {

constexpr int kRepaintMs = 16;    // about 60 repaints a second at most
constexpr int kProgressMs = 500;  // the figures change slowly; reading them is a snapshot
// What the window manager's frame and title take around a window, kept free when a preview is
// sized to the screen.
constexpr int kFrameAllowance = 16;
constexpr int kTitleAllowance = 40;
// The zoom ladder: 100% and whole factors, with fractions for large pictures.
constexpr double kZoomSteps[] = {1.0 / 16, 1.0 / 8, 1.0 / 6, 1.0 / 4, 1.0 / 3, 1.0 / 2,
                                 2.0 / 3,  3.0 / 4, 1.0,     1.5,     2.0,     3.0,
                                 4.0,      6.0,     8.0,     12.0,    16.0};
constexpr double kZoomSlack = 1e-6;

QString Latin1(const char* text) { return QString::fromLatin1(text); }

}  // namespace

QString PreviewWindow::Caption(uint32_t request_id, uint32_t width, uint32_t height) {
  char caption[32];
  std::snprintf(caption, sizeof caption, "Request %u (%ux%u)", request_id, width, height);
  return QString::fromLatin1(caption);
}

QString PreviewWindow::ZoomText(double zoom, bool fit) {
  const QString percent = QStringLiteral("%1%").arg(std::lround(zoom * 100));
  return fit ? QStringLiteral("Fit ") + percent : percent;
}

double PreviewWindow::FitZoom(QSize picture, QSize room, bool enlarge) {
  if (picture.isEmpty() || room.isEmpty()) return 1.0;
  const double zoom = std::min(static_cast<double>(room.width()) / picture.width(),
                               static_cast<double>(room.height()) / picture.height());
  return enlarge ? zoom : std::min(zoom, 1.0);
}

PreviewWindow::PreviewWindow(uint32_t request_id, uint32_t width, uint32_t height,
                             std::shared_ptr<const Picture> picture, FrontEndPort* port,
                             QWidget* parent)
    : QMainWindow(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                              Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      request_id_(request_id),
      port_(port) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(Caption(request_id, width, height));
  const bool has_pixels = picture != nullptr && picture->width() > 0 && picture->height() > 0;
  view_ = new PictureView(width, height, std::move(picture));
  view_->setObjectName(QStringLiteral("pictureView"));
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setAlignment(Qt::AlignCenter);
  scroll_->setBackgroundRole(QPalette::Dark);
  scroll_->setWidgetResizable(false);
  scroll_->setWidget(view_);
  scroll_->viewport()->installEventFilter(this);
  setCentralWidget(scroll_);
  status_ = new QLabel(this);
  status_->setObjectName(QStringLiteral("progressText"));
  status_->setTextFormat(Qt::PlainText);
  status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  statusBar()->addWidget(status_, 1);
  zoom_text_ = new QLabel(this);
  zoom_text_->setObjectName(QStringLiteral("zoomText"));
  zoom_text_->setTextFormat(Qt::PlainText);
  statusBar()->addPermanentWidget(zoom_text_);
  BuildActions();
  BuildToolBar();

  connect(&repaint_timer_, &QTimer::timeout, this, &PreviewWindow::Tick);
  if (has_pixels) repaint_timer_.start(kRepaintMs);
  connect(&progress_timer_, &QTimer::timeout, this, &PreviewWindow::RefreshProgress);
  if (port_ != nullptr) progress_timer_.start(kProgressMs);
  SizeToScreen();
}

PreviewWindow::~PreviewWindow() = default;

void PreviewWindow::BuildActions() {
  auto make = [this](const char* text, const char* name, auto slot) {
    auto* action = new QAction(Latin1(text), this);
    action->setObjectName(Latin1(name));
    action->setShortcutContext(Qt::WindowShortcut);
    connect(action, &QAction::triggered, this, slot);
    addAction(action);  // the shortcuts, and the context menu over the picture
    return action;
  };
  save_action_ = make(ui_text::kSavePictureAs, "saveAction", &PreviewWindow::SaveAs);
  save_action_->setShortcut(QKeySequence::Save);
  cancel_action_ = make(ui_text::kCancelRequest, "cancelAction", &PreviewWindow::CancelRequest);
  cancel_action_->setEnabled(port_ != nullptr);
  outline_action_ = new QAction(Latin1(ui_text::kOutlineStrips), this);
  outline_action_->setObjectName(QStringLiteral("outlineAction"));
  outline_action_->setCheckable(true);
  connect(outline_action_, &QAction::toggled, view_, &PictureView::SetOutlined);
  addAction(outline_action_);
  fit_action_ = make(ui_text::kZoomFit, "fitAction", &PreviewWindow::ZoomToFit);
  fit_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_0));
  actual_size_action_ = make(ui_text::kZoomActual, "actualSizeAction", [this] { ZoomTo(1.0); });
  actual_size_action_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_1));
  zoom_in_action_ = make(ui_text::kZoomIn, "zoomInAction", &PreviewWindow::ZoomIn);
  // Ctrl++ is Ctrl+= on many keyboards.
  zoom_in_action_->setShortcuts(
      {QKeySequence(QKeySequence::ZoomIn), QKeySequence(Qt::CTRL | Qt::Key_Equal)});
  zoom_out_action_ = make(ui_text::kZoomOut, "zoomOutAction", &PreviewWindow::ZoomOut);
  zoom_out_action_->setShortcut(QKeySequence::ZoomOut);
  setContextMenuPolicy(Qt::ActionsContextMenu);
}

void PreviewWindow::BuildToolBar() {
  QToolBar* bar = addToolBar(QStringLiteral("Preview"));
  bar->setObjectName(QStringLiteral("previewToolBar"));
  bar->setMovable(false);
  bar->setFloatable(false);
  bar->setToolButtonStyle(Qt::ToolButtonTextOnly);
  bar->setContextMenuPolicy(Qt::PreventContextMenu);
  bar->addAction(save_action_);
  bar->addAction(cancel_action_);
  bar->addAction(outline_action_);
  bar->addSeparator();
  for (QAction* a : {fit_action_, actual_size_action_, zoom_in_action_, zoom_out_action_}) {
    bar->addAction(a);
  }
}

void PreviewWindow::SizeToScreen() {
  // The window's parts other than the picture: the toolbar and the status bar. Taken from their
  // size hints, not from a laid-out window, so that the scroll area is never laid out smaller
  // than the picture it then shows whole.
  const QToolBar* bar = findChild<QToolBar*>();
  const QSize chrome(
      0, (bar != nullptr ? bar->sizeHint().height() : 0) + statusBar()->sizeHint().height());
  const QSize picture = view_->picture_size();
  double zoom = 1.0;
  if (const QScreen* screen = QGuiApplication::primaryScreen(); screen != nullptr) {
    const QSize room = screen->availableGeometry().size() - chrome -
                       QSize(kFrameAllowance, kFrameAllowance + kTitleAllowance);
    zoom = FitZoom(picture, room, false);
  }
  // The picture area exactly as large as the (scaled) picture.
  resize(view_->ScaledSize(zoom) + chrome);
  ApplyZoom(zoom, zoom < 1.0);
}

void PreviewWindow::ApplyZoom(double zoom, bool fit) {
  QScrollBar* h = scroll_->horizontalScrollBar();
  QScrollBar* v = scroll_->verticalScrollBar();
  const QSize port = scroll_->viewport()->size();
  const QSize old = view_->size();
  // Keep the picture point at the middle of the viewport where it is.
  const double fx = (h->value() + port.width() / 2.0) / std::max(old.width(), 1);
  const double fy = (v->value() + port.height() / 2.0) / std::max(old.height(), 1);
  fit_ = fit;
  view_->SetZoom(zoom);
  UpdateScrollBars();
  h->setValue(static_cast<int>(fx * view_->width() - port.width() / 2.0));
  v->setValue(static_cast<int>(fy * view_->height() - port.height() / 2.0));
  zoom_text_->setText(ZoomText(zoom, fit));
  zoom_out_action_->setEnabled(zoom > kZoomSteps[0] * (1 + kZoomSlack));
  zoom_in_action_->setEnabled(zoom < kZoomSteps[std::size(kZoomSteps) - 1] * (1 - kZoomSlack));
}

void PreviewWindow::UpdateScrollBars() {
  // Scroll bars only when the picture does not fit the room without them: decided here rather
  // than left to the scroll area, which keeps both bars once each one has made room for the other.
  const QSize room = scroll_->maximumViewportSize();
  const bool fits = fit_ || (view_->width() <= room.width() && view_->height() <= room.height());
  const Qt::ScrollBarPolicy bars = fits ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded;
  if (scroll_->horizontalScrollBarPolicy() != bars) scroll_->setHorizontalScrollBarPolicy(bars);
  if (scroll_->verticalScrollBarPolicy() != bars) scroll_->setVerticalScrollBarPolicy(bars);
}

void PreviewWindow::ZoomToFit() {
  ApplyZoom(FitZoom(view_->picture_size(), scroll_->maximumViewportSize(), true), true);
}

void PreviewWindow::ZoomTo(double zoom) { ApplyZoom(zoom, false); }

void PreviewWindow::ZoomIn() {
  for (double step : kZoomSteps) {
    if (step > zoom() * (1 + kZoomSlack)) return ZoomTo(step);
  }
}

void PreviewWindow::ZoomOut() {
  for (auto it = std::rbegin(kZoomSteps); it != std::rend(kZoomSteps); ++it) {
    if (*it < zoom() * (1 - kZoomSlack)) return ZoomTo(*it);
  }
}

bool PreviewWindow::eventFilter(QObject* watched, QEvent* event) {
  if (watched == scroll_->viewport() && event->type() == QEvent::Resize) {
    if (fit_) {
      ApplyZoom(FitZoom(view_->picture_size(), scroll_->viewport()->size(), true), true);
    } else {
      UpdateScrollBars();
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

void PreviewWindow::SetFinished() {
  finished_ = true;
  cancel_action_->setEnabled(false);
  RefreshProgress();
}

void PreviewWindow::Tick() {
  if (view_->picture()->revision() != view_->painted_revision()) {
    view_->update();  // several updates before the paint make one paint
  } else if (finished_) {
    repaint_timer_.stop();
  }
}

void PreviewWindow::FollowFeed(ProgressFeed* feed) {
  if (feed_ != nullptr) disconnect(feed_, nullptr, this, nullptr);
  feed_ = feed;
  if (feed_ == nullptr || port_ == nullptr) return;
  progress_timer_.stop();
  connect(feed_, &ProgressFeed::updated, this, [this] { ShowFigures(feed_->latest().requests); });
  ShowFigures(feed_->latest().requests);  // the reading the other windows show now
}

void PreviewWindow::RefreshProgress() {
  if (port_ == nullptr) return;
  if (feed_ != nullptr) {
    feed_->Read();  // every follower shows this reading, this window too
    return;
  }
  ShowFigures(port_->Progress().requests);
}

void PreviewWindow::ShowFigures(const std::vector<RequestProgress>& requests) {
  const auto it = std::find_if(requests.begin(), requests.end(), [this](const RequestProgress& r) {
    return r.request_id == request_id_;
  });
  if (it == requests.end()) {
    ShowOutcome();
    return;
  }
  view_->SetStrips(OutlinesOf(it->parts, it->strips));
  ShowStatus(PreviewProgressText(*it));
}

std::vector<StripOutline> OutlinesOf(const std::vector<StripProgress>& parts,
                                     const std::vector<StripProgress>& live) {
  std::vector<StripOutline> boxes;
  for (const StripProgress& p : parts) {
    boxes.push_back({p.x_begin, p.x_end, p.y_begin, p.rows_received, p.slave});
  }
  for (const StripProgress& s : live) {
    boxes.push_back({s.x_begin, s.x_end, s.y_begin, s.rows_total, s.slave});
  }
  std::sort(boxes.begin(), boxes.end(), [](const StripOutline& a, const StripOutline& b) {
    return a.x_begin != b.x_begin ? a.x_begin < b.x_begin : a.y_begin < b.y_begin;
  });
  return boxes;
}

void PreviewWindow::ShowOutcome() {
  const OutcomeReport report = port_->Outcome(request_id_);
  if (report.outcome == RequestOutcome::kWorking) return;  // not in the figures yet
  if (!report.text.empty()) ShowStatus(QString::fromStdString(report.text));
  if (report.outcome != RequestOutcome::kUnknown) {
    // It has ended: nothing more to read, nothing to cancel. The outlines show the picture's
    // parts as it ended (the last ones seen when the outcome no longer has them).
    if (!report.parts.empty()) view_->SetStrips(OutlinesOf(report.parts, {}));
    progress_timer_.stop();
    FollowFeed(nullptr);
    cancel_action_->setEnabled(false);
  }
}

void PreviewWindow::ShowStatus(const QString& text) {
  status_->setText(text);
  status_->setToolTip(text);  // the label cuts a long line (a failure's) at the window's width
}

void PreviewWindow::CancelRequest() {
  if (port_ == nullptr || finished_ || cancel_asked_) return;
  const std::string refusal = port_->CancelRequest(request_id_);
  if (!refusal.empty()) {
    auto* box = new QMessageBox(QMessageBox::Warning, Latin1(ui_text::kCancelRequest),
                                QString::fromStdString(refusal), QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText);
    connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
    box->open();
    return;
  }
  cancel_asked_ = true;
  cancel_action_->setEnabled(false);
  ShowStatus(Latin1(ui_text::kCancelling));
}

void PreviewWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    emit closed(request_id_);
  }
  event->accept();
}

bool PreviewWindow::SavePng(const QString& path, QString& error) const {
  const Picture* picture = view_->picture();
  if (picture == nullptr) {
    error = QStringLiteral("The request has no picture.");
    return false;
  }
  const std::vector<uint8_t> rows = picture->Snapshot();
  std::string why;
  if (!WritePngBgr(QFile::encodeName(path).toStdString(), picture->width(), picture->height(),
                   picture->stride(), rows, why)) {
    error = QString::fromStdString(why);
    return false;
  }
  return true;
}

void PreviewWindow::SaveAs() {
  const QString suggested = QStringLiteral("request_%1.png").arg(request_id_);
  const QString path = QFileDialog::getSaveFileName(this, Latin1(ui_text::kSavePictureAs),
                                                    suggested, Latin1(ui_text::kPngFilter));
  if (path.isEmpty()) return;
  QString error;
  if (SavePng(path, error)) return;
  auto* box = new QMessageBox(QMessageBox::Warning, Latin1(ui_text::kSavePictureAs), error,
                              QMessageBox::Ok, this);
  connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
  box->open();
}

}  // namespace dryx
