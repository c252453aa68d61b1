#include "ui/qt/dialog_units.h"

#include <QFontMetricsF>
#include <QString>

#include <cmath>

namespace dryx {

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetricsF metrics(font);
  static const QString kLetters =
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
  char_width_ = metrics.horizontalAdvance(kLetters) / kLetters.size();
  char_height_ = metrics.height();
}

int DialogUnits::X(int units) const {
  return static_cast<int>(std::lround(units * char_width_ / 4));
}

int DialogUnits::Y(int units) const {
  return static_cast<int>(std::lround(units * char_height_ / 8));
}

}  // namespace dryx
