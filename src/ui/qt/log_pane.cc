#include "ui/qt/log_pane.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QStringList>

#include <string>

namespace dryx {

LogPane::LogPane(QWidget* parent) : QPlainTextEdit(parent) {
  setObjectName(QStringLiteral("logPane"));
  setReadOnly(true);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  setMaximumBlockCount(kMaxLines);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  setFocusPolicy(Qt::ClickFocus);  // out of the panel's tab order
  QScrollBar* bar = verticalScrollBar();
  connect(bar, &QScrollBar::valueChanged, this, &LogPane::ScrolledTo);
  // New lines, a resize or a show change the range: a following view keeps to the bottom.
  connect(bar, &QScrollBar::rangeChanged, this, [this] {
    if (follow_) ScrollToEnd();
  });
}

void LogPane::AppendText(const QString& text) {
  QStringList lines = (partial_ + text).split(QLatin1Char('\n'));
  partial_ = lines.takeLast();  // empty when the text ended with a line end
  if (lines.isEmpty()) return;
  // The edit's own moves while it appends (a hidden pane, lines dropped at the top) are not the
  // user's: the view follows as it did before.
  scrolling_ = true;
  for (const QString& line : lines) appendPlainText(line);
  scrolling_ = false;
  if (follow_) ScrollToEnd();
}

void LogPane::ScrolledTo(int value) {
  if (!scrolling_) follow_ = value >= verticalScrollBar()->maximum();
}

void LogPane::ScrollToEnd() {
  scrolling_ = true;
  verticalScrollBar()->setValue(verticalScrollBar()->maximum());
  scrolling_ = false;
}

void LogPane::showEvent(QShowEvent* event) {
  // The edit shows its text cursor on its first show, at the end of the last line: the pane
  // opens at the left instead, and at the bottom unless the user had scrolled up.
  scrolling_ = true;
  QPlainTextEdit::showEvent(event);
  horizontalScrollBar()->setValue(horizontalScrollBar()->minimum());
  scrolling_ = false;
  if (follow_) ScrollToEnd();
}

void LogPane::resizeEvent(QResizeEvent* event) {
  scrolling_ = true;
  QPlainTextEdit::resizeEvent(event);
  scrolling_ = false;
  // Grown until the view reaches the bottom, the pane follows from there on.
  follow_ = follow_ || verticalScrollBar()->value() >= verticalScrollBar()->maximum();
  if (follow_) ScrollToEnd();
}

void LogTee::SetPane(LogPane* pane) {
  pane_ = pane;
  if (pane_ != nullptr && !waiting_.isEmpty()) {
    pane_->AppendText(waiting_);
    waiting_.clear();
  }
}

void LogTee::Put(Level level, std::string_view text) {
  inner_.Put(level, text);
  inbox_.Post([this, copy = std::string(text)] { Deliver(QString::fromStdString(copy)); });
}

void LogTee::Deliver(const QString& text) {
  if (pane_ != nullptr) {
    pane_->AppendText(text);
  } else if (waiting_.size() < LogPane::kMaxLines * 200) {
    waiting_ += text;
  }
}

}  // namespace dryx
