#include "form_guard.h"

#include <QStringList>

#include "dialogs.h"
#include "entry_changes.h"
#include "entry_model.h"
#include "entry_page.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

enum Answer { kSave = 0, kDiscard = 1 };

}  // namespace

bool FormGuard::settle() {
  if (!page_.form_dirty()) return true;
  // The entry the form was filled from names the change; a form typed from
  // empty is named by what it would add.
  Json named = Json::object();
  if (page_.shown_entry()) {
    named = *page_.shown_entry();
  } else {
    const EntryPage::Form form = page_.read_form();
    named["service"] = form.at("service");
    named["username"] = form.at("username");
  }
  const int answer = ws_.feedback.dialogs().choose(
      Feedback::product(), QStringLiteral("Save changes to ") + entry_label(named) + '?',
      {QStringLiteral("Save"), QStringLiteral("Discard"), QStringLiteral("Cancel")});
  if (answer == kDiscard) return true;
  if (answer != kSave) return false;
  changes_.save_my_password();
  // A refused or declined save leaves the form as typed: nothing goes.
  return !page_.form_dirty();
}

}  // namespace tarnu::gui
