// The unlocked window's page: a search box over the entry list, and under it
// the six-field entry form with its one-time code, its rotation note and the
// buttons that copy and save. The page shows entries and reads the form; what
// the buttons do (copy_actions.h, entry_changes.h) is wired to its signals by
// the window.
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json/json.h"

class QLabel;
class QLineEdit;
class QComboBox;
class QTreeView;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace tarnu::gui {

class EntryListModel;
struct Workspace;

// The six form fields, in form order.
inline const std::vector<std::string> FORM_FIELDS = {"service", "username", "password",
                                                     "url",     "notes",    "totp_secret"};

class EntryPage : public QWidget {
  Q_OBJECT
 public:
  // Field name to its value, each trimmed at both ends.
  using Form = std::map<std::string, std::string>;

  EntryPage(Workspace& workspace, QWidget* parent);

  // ---- the list
  // Reads the vault's entries afresh under the current search.
  void refresh();
  // Shows the selected entry in the form.
  void select();
  std::vector<Json> listed_entries() const;
  const Json& listed_entry(int row) const;
  std::optional<Json> selected_entry() const;
  // Selects the entry with this id and shows it (asking first about typed
  // changes), emptying the search and the tag filter when they hide it.
  void open_entry(const std::string& id);
  // Ctrl+F: the search box, its text selected.
  void find();
  void focus_search();

  // ---- the form
  Form read_form() const;
  void set_field(const std::string& name, const std::string& value);
  QLineEdit* field(const std::string& name) const { return fields_.at(name); }
  // The form as it is now counts as saved.
  void remember_form();
  // True when the form differs from the entry it was filled from (or from the
  // empty form).
  bool form_dirty() const;
  // Empties the form and the selection.
  void clear_form();
  // Empties the form and the selection for a new entry.
  void new_entry();
  void show_entry(const Json& entry);
  // The rotation note under the form, for `entry` under the vault's default.
  void show_rotation(const Json& entry);
  // The entry the form was filled from.
  const std::optional<Json>& shown_entry() const { return shown_entry_; }
  // After a save: the stored entry the form now shows (the form is left as typed).
  void set_shown_entry(const Json& entry) { shown_entry_ = entry; }
  // The password Copy puts on the clipboard when the password field is empty.
  const std::string& current_password() const { return current_password_; }
  void set_current_password(const std::string& value) { current_password_ = value; }
  bool masked() const { return masked_; }
  // Shows or masks the password and the TOTP secret.
  void toggle_show();
  // The one-time code line of the shown entry, renewed every second.
  void update_totp();
  // At lock: no entry, no search, nothing in the form, the secrets masked.
  void forget_vault();
  // Asked before another row or a new entry replaces typed changes; true
  // when the form may go (form_guard.h).
  void set_leave_check(std::function<bool()> check) { leave_check_ = std::move(check); }

 signals:
  void save_clicked();
  void generate_clicked();
  void mark_changed_clicked();
  void delete_clicked();
  void copy_password_clicked();
  void copy_username_clicked();
  void open_url_clicked();
  void copy_totp_clicked();
  // A row was double-clicked (and selected): its password is wanted.
  void row_double_clicked(int row);
  // From a row's menu: its favourite mark flipped, its tags edited.
  void favourite_toggle_requested(int row);
  void tags_edit_requested(int row);

 protected:
  // The search box's own keys: Escape empties it, Down or Enter goes to the list.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build_search_row(QVBoxLayout* layout);
  void build_list(QVBoxLayout* layout);
  void build_fields(QVBoxLayout* layout);
  QPushButton* side_button_for(const std::string& field_name);
  void build_totp_row(QVBoxLayout* layout);
  void build_password_buttons(QVBoxLayout* layout);
  void build_action_buttons(QVBoxLayout* layout);
  void build_footer(QVBoxLayout* layout);
  void apply_search();
  // Entry id to agent id for the entries agents wrote that the human has not
  // opened here yet.
  std::map<std::string, std::string> unopened_from_agents(const std::vector<Json>& entries) const;
  // The tag filter's choices, after the entries changed.
  void fill_tag_filter();
  // Selects the visible row of the entry with this id, without showing it
  // (no row: no selection).
  void select_row_of(const std::string& id);
  bool may_leave_form();
  // "Show" while the secrets are masked, "Hide" while they are shown.
  QString show_button_text() const;

  Workspace& ws_;
  Form baseline_;
  std::optional<Json> shown_entry_;
  std::string current_password_;
  bool masked_ = true;
  std::function<bool()> leave_check_;

  QLineEdit* search_ = nullptr;
  QTreeView* list_ = nullptr;
  QComboBox* tag_filter_ = nullptr;
  EntryListModel* model_ = nullptr;
  QLabel* due_label_ = nullptr;
  std::map<std::string, QLineEdit*> fields_;
  QLabel* totp_label_ = nullptr;
  QPushButton* totp_copy_ = nullptr;
  QTimer* totp_timer_ = nullptr;
  QLabel* rotation_label_ = nullptr;
  QPushButton* show_button_ = nullptr;
};

}  // namespace tarnu::gui
