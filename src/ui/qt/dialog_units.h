// Dialog units: the dialogs are laid out from their templates' sizes in dialog units, which scale
// with the dialog's font (a horizontal unit is a quarter of the font's average character width,
// a vertical unit an eighth of its height), so the windows keep their proportions at any font.
#pragma once

#include <QFont>
#include <QSize>

namespace dryx {

class DialogUnits {
 public:
  explicit DialogUnits(const QFont& font);

  [[nodiscard]] int X(int units) const;
  [[nodiscard]] int Y(int units) const;
  [[nodiscard]] QSize Size(int width_units, int height_units) const {
    return {X(width_units), Y(height_units)};
  }

 private:
  double char_width_;   // average width of the 52 letters, in pixels
  double char_height_;  // the font's line height, in pixels
};

}  // namespace dryx
