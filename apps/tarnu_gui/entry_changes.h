// The form's four action buttons: save the typed password, generate and save a
// new one, mark the password as changed today, delete the entry. Each asks
// before it replaces or empties something stored, runs the engine's change on
// the helper thread, and shows the vault as it now is.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "entry_page.h"
#include "json/json.h"

namespace tarnu::gui {

struct Workspace;

class EntryChanges {
 public:
  EntryChanges(Workspace& workspace, EntryPage& page) : ws_(workspace), page_(page) {}

  void save_my_password();
  void generate_and_save();
  void mark_changed_today();
  void delete_entry();

 private:
  // The stored entry the form is about: `ok` false (after an error box) when
  // the lookup failed for any reason but there being none.
  struct Lookup {
    bool ok = true;
    std::optional<Json> entry;
  };
  // Two entries may share a service and username, so the entry the form was
  // filled from is found again by its id while the form still names it;
  // otherwise the one entry with the form's service and `username` (nullopt:
  // any). A name that several entries share is refused, not guessed at.
  Lookup target(const EntryPage::Form& form, const std::optional<std::string>& username);
  // Asks `question` unless it is empty; false (after "Nothing saved") on no.
  bool confirmed(const QString& question);
  // Writes the form into the vault: an update of `existing` (by its id), or a
  // new entry; returns the stored entry.
  Json store(const EntryPage::Form& form, const std::optional<Json>& existing);
  // After a change the engine made: the watch knows the file, the list shows it.
  void changed();

  Workspace& ws_;
  EntryPage& page_;
};

}  // namespace tarnu::gui
