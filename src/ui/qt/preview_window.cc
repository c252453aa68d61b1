#include "ui/qt/preview_window.h"

#include <QAction>
#include <QCloseEvent>
#include <QFile>
#include <QFileDialog>
#include <QKeySequence>
#include <QMessageBox>
#include <QPainter>

#include <algorithm>
#include <cstdio>
#include <string>

#include "ui/qt/texts.h"
#include "wire/png_writer.h"

namespace dryx {

namespace {

constexpr int kRepaintMs = 16;  // about 60 repaints a second at most

}  // namespace

QString PreviewWindow::Caption(uint32_t request_id, uint32_t width, uint32_t height) {
  char caption[32];
  std::snprintf(caption, sizeof caption, "Request %u (%ux%u)", request_id, width, height);
  return QString::fromLatin1(caption);
}

PreviewWindow::PreviewWindow(uint32_t request_id, uint32_t width, uint32_t height,
                             std::shared_ptr<const Picture> picture, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      request_id_(request_id),
      picture_(std::move(picture)) {
  setAttribute(Qt::WA_DeleteOnClose);
  setAttribute(Qt::WA_OpaquePaintEvent);
  setWindowTitle(Caption(request_id, width, height));
  // The client area is the picture, one pixel per pixel; a window cannot be empty, so a 0-pixel
  // side shows as one black pixel.
  setFixedSize(std::max<int>(static_cast<int>(width), 1),
               std::max<int>(static_cast<int>(height), 1));
  if (picture_ != nullptr && picture_->width() > 0 && picture_->height() > 0) {
    pixels_.assign(picture_->stride() * picture_->height(), 0);
    image_ = QImage(pixels_.data(), static_cast<int>(picture_->width()),
                    static_cast<int>(picture_->height()),
                    static_cast<qsizetype>(picture_->stride()), QImage::Format_BGR888);
  }

  save_action_ = new QAction(QString::fromLatin1(ui_text::kSavePictureAs), this);
  save_action_->setShortcut(QKeySequence::Save);
  save_action_->setShortcutContext(Qt::WindowShortcut);
  connect(save_action_, &QAction::triggered, this, &PreviewWindow::SaveAs);
  addAction(save_action_);
  setContextMenuPolicy(Qt::ActionsContextMenu);

  connect(&repaint_timer_, &QTimer::timeout, this, &PreviewWindow::Tick);
  if (!image_.isNull()) repaint_timer_.start(kRepaintMs);
}

PreviewWindow::~PreviewWindow() = default;

void PreviewWindow::SetFinished() { finished_ = true; }

void PreviewWindow::Tick() {
  if (picture_->revision() != painted_revision_) {
    update();  // several updates before the paint make one paint
  } else if (finished_) {
    repaint_timer_.stop();
  }
}

void PreviewWindow::paintEvent(QPaintEvent*) {
  ++paint_count_;
  QPainter painter(this);
  if (image_.isNull()) {
    painter.fillRect(rect(), Qt::black);
    return;
  }
  // The revision is read before the copy: a row stored during the copy moves it again, and the
  // next tick repaints.
  painted_revision_ = picture_->revision();
  picture_->CopyRowsTo(pixels_);
  painter.drawImage(0, 0, image_);
}

void PreviewWindow::closeEvent(QCloseEvent* event) {
  if (!closed_) {
    closed_ = true;
    emit closed(request_id_);
  }
  event->accept();
}

bool PreviewWindow::SavePng(const QString& path, QString& error) const {
  if (picture_ == nullptr) {
    error = QStringLiteral("The request has no picture.");
    return false;
  }
  const std::vector<uint8_t> rows = picture_->Snapshot();
  std::string why;
  if (!WritePngBgr(QFile::encodeName(path).toStdString(), picture_->width(), picture_->height(),
                   picture_->stride(), rows, why)) {
    error = QString::fromStdString(why);
    return false;
  }
  return true;
}

void PreviewWindow::SaveAs() {
  const QString suggested = QStringLiteral("request_%1.png").arg(request_id_);
  const QString path =
      QFileDialog::getSaveFileName(this, QString::fromLatin1(ui_text::kSavePictureAs), suggested,
                                   QString::fromLatin1(ui_text::kPngFilter));
  if (path.isEmpty()) return;
  QString error;
  if (SavePng(path, error)) return;
  auto* box = new QMessageBox(QMessageBox::Warning, QString::fromLatin1(ui_text::kSavePictureAs),
                              error, QMessageBox::Ok, this);
  connect(box, &QMessageBox::finished, box, &QObject::deleteLater);
  box->open();
}

}  // namespace dryx
