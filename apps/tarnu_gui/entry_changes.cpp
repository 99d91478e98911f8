#include "entry_changes.h"

#include <QStringList>

#include <initializer_list>
#include <map>

#include "entry_model.h"
#include "password_generator.h"
#include "qt_strings.h"
#include "tarnu/tarnu.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

using Form = EntryPage::Form;

// Captions of the stored fields a save may empty, for the question that asks first.
const std::map<std::string, const char*> kClearedNames = {
    {"url", "URL"}, {"notes", "notes"}, {"totp_secret", "TOTP secret"}};

// The form's username, or nullopt (any username) when it is empty.
std::optional<std::string> username_or_any(const Form& form) {
  const std::string& u = form.at("username");
  if (u.empty()) return std::nullopt;
  return u;
}

// How the entry the form would add is named.
QString new_entry_label(const Form& form) {
  Json e = Json::object();
  e["service"] = form.at("service");
  e["username"] = form.at("username");
  return entry_label(e);
}

QString join_names(const QStringList& names) {
  if (names.size() <= 1) return names.join(QString());
  return names.mid(0, names.size() - 1).join(QStringLiteral(", ")) + QStringLiteral(" and ") +
         names.back();
}

// The captions of those `fields` that `existing` stores and the form leaves empty.
QStringList cleared_names(const Json& existing, const Form& form,
                          std::initializer_list<const char*> fields) {
  QStringList cleared;
  for (const char* name : fields)
    if (!json_str(existing, name).empty() && form.at(name).empty())
      cleared << QString::fromLatin1(kClearedNames.at(name));
  return cleared;
}

QString also_clears(const QStringList& cleared) {
  if (cleared.isEmpty()) return QString();
  return QStringLiteral("\nThis also clears its ") + join_names(cleared) + '.';
}

// Replacing a stored password, or emptying a stored field, is asked first; the
// question names the entry that would change, whatever was typed. Empty when
// the save changes neither.
QString save_question(const Json& existing, const Form& form) {
  const QString target = entry_label(existing);
  const std::string old_password = json_str(existing, "password");
  const bool replaces = !old_password.empty() && old_password != form.at("password");
  const QStringList cleared = cleared_names(existing, form, {"url", "notes", "totp_secret"});
  if (replaces)
    return QStringLiteral("Replace the password of ") + target + '?' + also_clears(cleared);
  if (!cleared.isEmpty())
    return QStringLiteral("Clear the ") + join_names(cleared) + QStringLiteral(" of ") + target + '?';
  return QString();
}

// A generated password replaces the stored one; the TOTP secret is kept, so
// only the address and the notes can be emptied. Empty when there is nothing
// stored to lose.
QString generate_question(const Json& existing, const Form& form) {
  const QStringList cleared = cleared_names(existing, form, {"url", "notes"});
  if (json_str(existing, "password").empty() && cleared.isEmpty()) return QString();
  return QStringLiteral("Replace the password of ") + entry_label(existing) +
         QStringLiteral(" with a new generated one?") + also_clears(cleared);
}

}  // namespace

EntryChanges::Lookup EntryChanges::target(const Form& form,
                                          const std::optional<std::string>& username) {
  Lookup found;
  const std::string& service = form.at("service");
  try {
    const std::optional<Json>& shown = page_.shown_entry();
    if (shown && json_str(*shown, "service") == service &&
        json_str(*shown, "username") == form.at("username")) {
      try {
        found.entry = ws_.engine()->get_entry_by_id(json_str(*shown, "id"));
        return found;
      } catch (const NotFoundError&) {
        // Gone meanwhile: the name decides, as for a typed one.
      }
    }
    std::vector<Json> matches = ws_.engine()->matching_entries(service, username);
    if (matches.size() > 1) {
      Json named = Json::object();
      named["service"] = service;
      named["username"] = username.value_or("");
      ws_.feedback.error(QString::number(matches.size()) + QStringLiteral(" entries match ") +
                         entry_label(named) +
                         QStringLiteral(" \u2014 select the one you mean in the list."));
      found.ok = false;
    } else if (!matches.empty()) {
      found.entry = std::move(matches.front());
    }
  } catch (const std::exception& e) {
    ws_.feedback.error(e);
    found.ok = false;
  }
  return found;
}

bool EntryChanges::confirmed(const QString& question) {
  if (question.isEmpty() || ws_.feedback.ask(question)) return true;
  ws_.feedback.status(QStringLiteral("Nothing saved"));
  return false;
}

void EntryChanges::changed() {
  ws_.locker.note_own_save();
  page_.refresh();
}

Json EntryChanges::store(const Form& form, const std::optional<Json>& existing) {
  if (existing)
    return ws_.engine()->update_entry_by_id(json_str(*existing, "id"),
                                            Json{{"password", form.at("password")},
                                                 {"url", form.at("url")},
                                                 {"notes", form.at("notes")},
                                                 {"totp_secret", form.at("totp_secret")}});
  Json fields = Json::object();
  for (const std::string& name : FORM_FIELDS)
    if (name != "service") fields[name] = form.at(name);
  return ws_.engine()->add_entry(make_entry(form.at("service"), fields));
}

void EntryChanges::save_my_password() {
  if (!ws_.ready()) return;
  const Form form = page_.read_form();
  if (form.at("service").empty() || form.at("password").empty()) {
    ws_.feedback.warn(QStringLiteral("Service and password are both required."));
    return;
  }
  const Lookup found = target(form, username_or_any(form));
  if (!found.ok) return;
  if (found.entry && !confirmed(save_question(*found.entry, form))) return;
  const QString label = found.entry ? entry_label(*found.entry) : new_entry_label(form);
  Json stored;
  try {
    ws_.work.run(QStringLiteral("Saving\u2026"), [&] { stored = store(form, found.entry); });
  } catch (const std::exception& e) {
    ws_.locker.change_failed(e);
    return;
  }
  page_.set_shown_entry(stored);
  changed();
  page_.remember_form();
  ws_.feedback.status(QStringLiteral("Saved ") + label);
}

void EntryChanges::generate_and_save() {
  if (!ws_.ready()) return;
  const Form form = page_.read_form();
  const std::string& service = form.at("service");
  if (service.empty()) {
    ws_.feedback.warn(QStringLiteral("Service is required."));
    return;
  }
  // Exactly this service and username: an empty one names the entry without one.
  const Lookup found = target(form, form.at("username"));
  if (!found.ok) return;
  if (found.entry && !confirmed(generate_question(*found.entry, form))) return;
  const QString target_label = found.entry ? entry_label(*found.entry) : new_entry_label(form);
  SecretString password;
  Json updated;
  try {
    password = generate(load_generator_options(ws_.options.preferences_path));
    Json fields = Json{
        {"username", form.at("username")}, {"url", form.at("url")}, {"notes", form.at("notes")}};
    // A new entry takes the TOTP secret typed in the form; an existing one
    // keeps its stored secret, which the form then shows.
    if (!found.entry) fields["totp_secret"] = form.at("totp_secret");
    ws_.work.run(QStringLiteral("Saving\u2026"), [&] {
      if (!found.entry) {
        ws_.engine()->save_password(service, password.str(), fields);
        return;
      }
      fields.erase("username");
      fields["password"] = password.str();
      updated = ws_.engine()->update_entry_by_id(json_str(*found.entry, "id"), fields);
    });
  } catch (const std::exception& e) {
    ws_.locker.change_failed(e);
    return;
  }
  page_.set_field("password", password.str());
  if (found.entry) {
    page_.set_field("totp_secret", json_str(*found.entry, "totp_secret"));
    page_.set_shown_entry(updated);
  }
  page_.set_current_password(password.str());
  changed();
  page_.remember_form();
  ws_.feedback.status(QStringLiteral("Generated and saved a new password for ") + target_label);
}

void EntryChanges::mark_changed_today() {
  if (!ws_.ready()) return;
  const Form form = page_.read_form();
  const std::string& service = form.at("service");
  if (service.empty()) return;
  const Lookup found = target(form, username_or_any(form));
  if (!found.ok) return;
  if (!found.entry) {
    ws_.feedback.error(NotFoundError("no entry for service: " + service));
    return;
  }
  Json entry;
  try {
    ws_.work.run(QStringLiteral("Saving\u2026"), [&] {
      entry = ws_.engine()->mark_password_changed_by_id(json_str(*found.entry, "id"));
    });
    page_.show_rotation(entry);
    page_.set_shown_entry(entry);
  } catch (const std::exception& e) {
    ws_.locker.change_failed(e);
    return;
  }
  changed();
  ws_.feedback.status(QStringLiteral("Marked ") + entry_label(entry) + QStringLiteral(" as changed today"));
}

void EntryChanges::delete_entry() {
  if (!ws_.ready()) return;
  // The selected row names the entry; without one, the form does (the entry
  // it shows, or the one entry of its service and username, or any).
  std::optional<Json> doomed = page_.selected_entry();
  if (!doomed) {
    const Form form = page_.read_form();
    if (form.at("service").empty()) return;
    const Lookup found = target(form, username_or_any(form));
    if (!found.ok) return;
    if (!found.entry) {
      ws_.feedback.error(NotFoundError("no entry for service: " + form.at("service")));
      return;
    }
    doomed = found.entry;
  }
  const QString label = entry_label(*doomed);
  if (!ws_.feedback.ask(QStringLiteral("Delete ") + label + '?')) return;
  try {
    ws_.work.run(QStringLiteral("Deleting\u2026"),
                 [&] { ws_.engine()->delete_entry_by_id(json_str(*doomed, "id")); });
  } catch (const std::exception& e) {
    ws_.locker.change_failed(e);
    return;
  }
  page_.clear_form();
  changed();
  ws_.feedback.status(QStringLiteral("Deleted ") + label);
}

}  // namespace tarnu::gui
