/*
 * Puts the brand's product name on each message box and question, and hands boxes to Dialogs and
 * short notices to the main window's status bar.
 */
#include "feedback.h"

#include <QMainWindow>
#include <QStatusBar>

#include <string>

#include "base/errors.h"
#include "brand/brand.h"
#include "dialogs.h"
#include "json/json.h"
#include "qt_strings.h"

namespace tarnu::gui {

QString error_text(const std::exception& e) {
  // The pointer form of dynamic_cast gives null on a mismatch instead of throwing, so other
  // failures fall through to the plain message.
  if (dynamic_cast<const NotFoundError*>(&e) != nullptr) return qs(repr(std::string(e.what())));
  return qs(e.what());
}

QString Feedback::product() { return qs(brand::brand().PRODUCT_NAME); }

void Feedback::info(const QString& text) const { dialogs_.message(BoxKind::Information, product(), text); }
void Feedback::warn(const QString& text) const { dialogs_.message(BoxKind::Warning, product(), text); }
void Feedback::error(const QString& text) const { dialogs_.message(BoxKind::Error, product(), text); }
bool Feedback::ask(const QString& question) const { return dialogs_.question(product(), question); }

void Feedback::status(const QString& text) const { window_.statusBar()->showMessage(text, 15000); }
// Empty again once the timed message has run out.
QString Feedback::status_text() const { return window_.statusBar()->currentMessage(); }

}  // namespace tarnu::gui
