#include "ui/qt/log_pane.h"

#include <QFontDatabase>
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
}

void LogPane::AppendText(const QString& text) {
  QStringList lines = (partial_ + text).split(QLatin1Char('\n'));
  partial_ = lines.takeLast();  // empty when the text ended with a line end
  for (const QString& line : lines) appendPlainText(line);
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
