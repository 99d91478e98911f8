// Vault > Password rotation: the logins whose password is due, overdue or of
// unknown age, each named by service and username, in a window where a click
// on a row opens that entry in the main window.
#include <QMainWindow>
#include <QTextBrowser>
#include <QUrl>

#include "entry_model.h"
#include "entry_page.h"
#include "menus.h"
#include "qt_strings.h"
#include "tarnu/tarnu.h"
#include "text_window.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

const QString kEntryScheme = QStringLiteral("entry");

// One row of the report for a row of the engine's report, or nullopt for a
// login that needs nothing.
std::optional<QString> rotation_report_line(const Json& row) {
  const std::string state = json_str(row, "state");
  if (state != "overdue" && state != "due_soon" && state != "unknown") return std::nullopt;
  Json record = Json::object();
  record["password_set_at"] = row.value("password_set_at", Json());
  record["rotate_days"] = row.value("rotate_days", Json());
  QString line = entry_label(row) + QStringLiteral(": ") + qs(rotation_line(record, Json()));
  if (state == "overdue") line += QStringLiteral(" \u2014 overdue");
  else if (state == "due_soon") line += QStringLiteral(" \u2014 due soon");
  return line;
}

}  // namespace

VaultMenu::RotationReport VaultMenu::rotation_report() {
  const Json def = vault_rotation_default(*ws_.engine());
  QString default_line;
  if (def.is_number_integer() && def.get<int64_t>() != 0)
    default_line = QStringLiteral("Default: change every ") + QString::number(def.get<int64_t>()) +
                   QStringLiteral(" days");
  else
    default_line = QStringLiteral("Default: no rotation by default");
  RotationReport report;
  report.head = {QStringLiteral("Password rotation"), QString(), default_line, QString()};
  for (const Json& row : ws_.engine()->rotation_report())
    if (std::optional<QString> line = rotation_report_line(row)) {
      report.rows << *line;
      report.ids.push_back(json_str(row, "id"));
    }
  return report;
}

void VaultMenu::rotation_report_dialog() {
  if (!ws_.ready()) return;
  RotationReport report;
  try {
    report = rotation_report();
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    return;
  }
  if (report.rows.isEmpty()) {
    ws_.feedback.info(report.head.join('\n') + QStringLiteral("\nNothing needs changing right now."));
    return;
  }
  // A window, not a box: it scrolls however long the list is, and a click on
  // a row opens that entry.
  auto* window = new TextWindow(&window_, QStringLiteral("Password rotation"));
  // The window closes it at lock by this name: the report lists the vault's logins.
  window->setObjectName(QStringLiteral("rotation_report"));
  QTextBrowser* text = window->text_area();
  text->setOpenLinks(false);
  // Service names come from the vault (and from imports): escaped, never markup.
  QStringList html;
  for (const QString& line : report.head) html << line.toHtmlEscaped();
  for (int i = 0; i < report.rows.size(); ++i)
    html << QStringLiteral("<a href=\"%1:%2\">%3</a>")
                .arg(kEntryScheme, qs(report.ids[static_cast<std::size_t>(i)]), report.rows[i].toHtmlEscaped());
  text->setHtml(html.join(QStringLiteral("<br>")));
  text->setReadOnly(true);
  QObject::connect(text, &QTextBrowser::anchorClicked, &window_, [this](const QUrl& url) {
    if (url.scheme() != kEntryScheme || !ws_.ready()) return;
    auto* page = window_.findChild<EntryPage*>();
    if (page == nullptr) return;
    page->open_entry(url.path().toStdString());
    window_.activateWindow();
    window_.raise();
  });
  window->show();
}

}  // namespace tarnu::gui
