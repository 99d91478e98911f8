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
  // The stored entry a service and username name: `ok` false (after an error
  // box) when the lookup failed for any reason but there being none.
  struct Lookup {
    bool ok = true;
    std::optional<Json> entry;
  };
  Lookup look_up(const std::string& service, const std::optional<std::string>& username);
  // Asks `question` unless it is empty; false (after "Nothing saved") on no.
  bool confirmed(const QString& question);
  // Writes the form into the vault: an update of `existing`, or a new entry.
  void store(const EntryPage::Form& form, bool existing);
  // After a change the engine made: the watch knows the file, the list shows it.
  void changed();

  Workspace& ws_;
  EntryPage& page_;
};

}  // namespace tarnu::gui
