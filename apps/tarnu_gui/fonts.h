// The window's fonts: Arial where installed, otherwise the toolkit's nearest
// sans-serif face.
#pragma once

#include <QFont>

namespace tarnu::gui {

inline QFont arial(int point_size, bool bold = false) {
  QFont f(QStringLiteral("Arial"));
  f.setStyleHint(QFont::SansSerif);
  f.setPointSize(point_size);
  f.setBold(bold);
  return f;
}

}  // namespace tarnu::gui
