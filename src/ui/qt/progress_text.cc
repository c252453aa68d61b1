#include "ui/qt/progress_text.h"

#include <algorithm>
#include <cmath>

namespace dryx {

namespace {

QString Percent(double percent) {
  // Whole percents, never "100%" before the last row: 99.6% shows as 99%.
  const double clamped = std::clamp(percent, 0.0, 100.0);
  return QStringLiteral("%1%").arg(static_cast<int>(std::floor(clamped)));
}

}  // namespace

QString DurationText(double seconds) {
  const long long s = std::llround(std::max(seconds, 0.0));
  if (s < 60) return QStringLiteral("%1 s").arg(s);
  if (s < 3600) return QStringLiteral("%1 min %2 s").arg(s / 60).arg(s % 60, 2, 10, QChar('0'));
  return QStringLiteral("%1 h %2 min").arg(s / 3600).arg((s % 3600) / 60, 2, 10, QChar('0'));
}

QString EtaText(double eta_s) {
  if (eta_s < 0) return QStringLiteral("ETA unknown");
  return QStringLiteral("ETA ") + DurationText(eta_s);
}

QString PreviewProgressText(const RequestProgress& request) {
  QString text = QStringLiteral("%1   %2   %3/%4 rows   elapsed %5   %6")
                     .arg(QString::fromStdString(request.state), Percent(request.percent))
                     .arg(request.rows_received)
                     .arg(request.rows_total)
                     .arg(DurationText(request.elapsed_s), EtaText(request.eta_s));
  if (!request.failure.empty()) text += QStringLiteral("   ") + FailureText(request);
  return text;
}

QString PanelProgressText(const RequestProgress& request) {
  QString text = QStringLiteral("Request %1: %2, %3")
                     .arg(request.request_id)
                     .arg(Percent(request.percent), EtaText(request.eta_s));
  if (!request.failure.empty()) text += QStringLiteral(", ") + FailureText(request);
  return text;
}

QString FailureText(const RequestProgress& request) {
  return QStringLiteral("failed: ") + QString::fromStdString(request.failure);
}

}  // namespace dryx
