// The engine speaks UTF-8 std::string; the window speaks QString.
#pragma once

#include <QString>

#include <string>

namespace tarnu::gui {

inline QString qs(const std::string& s) { return QString::fromStdString(s); }

}  // namespace tarnu::gui
