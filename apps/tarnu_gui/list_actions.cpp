/*
 * Saves a change to one listed entry straight from its row, without going through the form. Both
 * actions check the row, work out the new value and pass just that field to change_listed(), which
 * saves it, refreshes the page and reports failures. The status line appears only after a
 * successful save.
 */
#include "list_actions.h"

#include <QStringList>

#include "dialogs.h"
#include "entry_model.h"
#include "entry_page.h"
#include "qt_strings.h"
#include "tarnu/tarnu.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

// Changes `fields` of the entry in `row` (named by its exact service and
// username) and shows the list again; false after an error box.
bool change_listed(Workspace& ws, EntryPage& page, int row, const Json& fields) {
  // A copy, so the names used for the save do not depend on the page's list.
  const Json entry = page.listed_entry(row);
  try {
    ws.work.run(QStringLiteral("Saving\u2026"), [&] {
      ws.engine()->update_entry(json_str(entry, "service"), json_str(entry, "username"), fields);
    });
  } catch (const std::exception& e) {
    // May offer to re-open the vault, but the change is not tried again; the user has to repeat
    // it.
    ws.locker.change_failed(e);
    return false;
  }
  // The disk check re-opens the vault when the file differs from the one last noted, so the locker
  // is told about this save.
  ws.locker.note_own_save();
  page.refresh();
  return true;
}

}  // namespace

void ListActions::toggle_favourite(int row) {
  if (!ws_.ready() || row < 0 || row >= static_cast<int>(page_.listed_entries().size())) return;
  const Json& entry = page_.listed_entry(row);
  const bool now = !json_truthy(json_member(entry, "favourite"));
  // Taken before the save, because the refresh may replace the list that entry refers to.
  const QString label = entry_label(entry);
  if (change_listed(ws_, page_, row, Json{{"favourite", now}}))
    ws_.feedback.status(now ? QStringLiteral("Added ") + label + QStringLiteral(" to the favourites")
                            : QStringLiteral("Removed ") + label + QStringLiteral(" from the favourites"));
}

void ListActions::edit_tags(int row) {
  if (!ws_.ready() || row < 0 || row >= static_cast<int>(page_.listed_entries().size())) return;
  const Json& entry = page_.listed_entry(row);
  QStringList current;
  if (const Json& tags = json_member(entry, "tags"); tags.is_array())
    for (const Json& t : tags)
      if (t.is_string()) current << qs(t.get<std::string>());
  const QString label = entry_label(entry);
  const std::optional<QString> answer = ws_.feedback.dialogs().text_input(
      Feedback::product(),
      QStringLiteral("Tags of ") + label + QStringLiteral(", separated by commas (now: ") +
          (current.isEmpty() ? QStringLiteral("none") : current.join(QStringLiteral(", "))) +
          QStringLiteral("; leave empty for none):"),
      false);
  // No answer means Cancel. An empty answer goes on and saves an empty list, which clears the
  // tags.
  if (!answer) return;
  Json tags = Json::array();
  // Typing "work, , bank " gives work and bank: parts are trimmed and blank ones dropped. Repeated
  // tags are passed on as typed.
  for (const QString& part : answer->split(',')) {
    const QString t = part.trimmed();
    if (!t.isEmpty()) tags.push_back(t.toStdString());
  }
  if (change_listed(ws_, page_, row, Json{{"tags", tags}}))
    ws_.feedback.status(QStringLiteral("Saved the tags of ") + label);
}

}  // namespace tarnu::gui
