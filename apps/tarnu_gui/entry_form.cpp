// What the entry page shows and reads: the list under the search, the form
// filled from the selected entry, and its one-time code.
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QComboBox>
#include <QTreeView>
#include <QPushButton>
#include <QTimer>

#include <ctime>
#include <set>

#include "entry_model.h"
#include "entry_page.h"
#include "feedback.h"
#include "preferences.h"
#include "qt_strings.h"
#include "tarnu/tarnu.h"
#include "totp/totp.h"
#include "workspace.h"

namespace tarnu::gui {

namespace {

const QString kShowText = QStringLiteral("\U0001F441 Show");
const QString kHideText = QStringLiteral("\U0001F512 Hide");

}  // namespace

// ---------------------------------------------------------------- the list

void EntryPage::refresh() {
  if (!ws_.ready()) return;
  report_uncaught("refreshing the list", [this] {
    const Json def = vault_rotation_default(*ws_.engine());
    {
      const QSignalBlocker block(list_->selectionModel());
      model_->set_query(search_->text().trimmed().toStdString());
      std::vector<Json> entries = ws_.engine()->list_entries();
      const std::map<std::string, std::string> unopened = unopened_from_agents(entries);
      model_->set_entries(std::move(entries), def, unopened);
      list_->clearSelection();
    }
    fill_tag_filter();
    const int64_t due = model_->due_count();
    due_label_->setText(due > 0 ? QString::number(due) +
                                      QStringLiteral(" password(s) due for a change \u2014 see "
                                                     "Vault \u2192 Password rotation")
                                : QString());
    // The line takes room only when it has something to say.
    due_label_->setVisible(due > 0);
  });
}

void EntryPage::fill_tag_filter() {
  const QString chosen = tag_filter_->currentIndex() > 0 ? tag_filter_->currentText() : QString();
  tag_filter_->clear();
  tag_filter_->addItem(QStringLiteral("All tags"));
  for (const std::string& t : model_->tags()) tag_filter_->addItem(qs(t));
  const int again = chosen.isEmpty() ? 0 : tag_filter_->findText(chosen, Qt::MatchExactly);
  tag_filter_->setCurrentIndex(again < 0 ? 0 : again);
  // A tag no entry holds any more shows them all again.
  model_->set_tag(again > 0 ? chosen.toStdString() : std::string());
}

void EntryPage::apply_search() {
  if (!ws_.ready()) return;
  {
    const QSignalBlocker block(list_->selectionModel());
    model_->set_tag(tag_filter_->currentIndex() > 0 ? tag_filter_->currentText().toStdString()
                                                     : std::string());
    model_->set_query(search_->text().trimmed().toStdString());
    list_->clearSelection();
  }
  // A new search leaves no entry in the form that the list may no longer show;
  // something typed and not yet saved stays.
  if (!form_dirty()) clear_form();
}

void EntryPage::select() {
  if (!ws_.ready()) return;
  report_uncaught("showing the entry", [this] {
    std::optional<Json> entry = selected_entry();
    if (!entry) return;
    const std::string target = json_str(*entry, "id");
    if (form_dirty() && (!shown_entry_ || json_str(*shown_entry_, "id") != target)) {
      // The question is about the entry still in the form, so its row is the
      // selected one while it is asked (and stays so on Cancel).
      select_row_of(shown_entry_ ? json_str(*shown_entry_, "id") : std::string());
      if (!may_leave_form()) return;
      select_row_of(target);  // a save refreshed the list
      entry = selected_entry();
      if (!entry) return;
    }
    show_entry(*entry);
    const int row = list_->selectionModel()->selectedRows().first().row();
    if (!model_->marked(row)) return;
    // Opened once: the mark goes. When the preferences cannot be written it
    // goes for this run only, and the entry is marked again next time.
    try {
      save_opened_agent_entry(json_str(*entry, "id"), ws_.options.preferences_path);
    } catch (const std::exception&) {
    }
    model_->mark_opened(row);
  });
}

std::map<std::string, std::string> EntryPage::unopened_from_agents(const std::vector<Json>& entries) const {
  std::map<std::string, std::string> out;
  std::optional<std::set<std::string>> opened;  // read once, and only when an agent wrote an entry
  for (const Json& e : entries) {
    const std::string id = json_str(e, "id");
    const std::string origin = ws_.engine()->entry_origin(id);
    if (origin.rfind("agent:", 0) != 0) continue;
    if (!opened) {
      try {
        opened = load_opened_agent_entries(ws_.options.preferences_path);
      } catch (const std::exception&) {
        opened.emplace();  // an unreadable file marks every agent's entry, which is the safe side
      }
    }
    if (opened->count(id) == 0) out.emplace(id, origin.substr(6));
  }
  return out;
}

bool EntryPage::may_leave_form() { return !leave_check_ || !form_dirty() || leave_check_(); }

void EntryPage::select_row_of(const std::string& id) {
  const QSignalBlocker block(list_->selectionModel());
  const int row = id.empty() ? -1 : model_->row_of(id);
  if (row < 0) {
    list_->clearSelection();
    list_->setCurrentIndex(QModelIndex());
    return;
  }
  list_->setCurrentIndex(model_->index(row, 0));
  list_->selectionModel()->select(model_->index(row, 0),
                                  QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

std::vector<Json> EntryPage::listed_entries() const { return model_->visible_entries(); }

const Json& EntryPage::listed_entry(int row) const { return model_->entry(row); }

std::optional<Json> EntryPage::selected_entry() const {
  const QModelIndexList rows = list_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return std::nullopt;
  const int row = rows.first().row();
  if (row < 0 || row >= model_->rowCount()) return std::nullopt;
  return model_->entry(row);
}

void EntryPage::open_entry(const std::string& id) {
  if (!ws_.ready() || id.empty()) return;
  if (model_->row_of(id) < 0) {
    tag_filter_->setCurrentIndex(0);
    search_->clear();  // filters at once
    model_->set_tag(std::string());
  }
  const int row = model_->row_of(id);
  if (row < 0) return;
  list_->setCurrentIndex(model_->index(row, 0));  // shows it, as a click does
  list_->scrollTo(model_->index(row, 0));
  list_->setFocus();
}

void EntryPage::find() {
  search_->setFocus();
  search_->selectAll();
}

void EntryPage::focus_search() { search_->setFocus(); }

bool EntryPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      search_->clear();
      return true;
    }
    if ((key->key() == Qt::Key_Down || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        model_->rowCount() > 0) {
      list_->setFocus();
      list_->setCurrentIndex(model_->index(0, 0));
      return true;
    }
  }
  return QWidget::eventFilter(watched, event);
}

void EntryPage::forget_vault() {
  totp_timer_->stop();
  // Show was meant for the entry in front of the user then, not for whatever
  // is selected after the next unlock.
  if (!masked_) toggle_show();
  current_password_.clear();
  model_->clear();
  {
    const QSignalBlocker block(search_);
    search_->clear();
    model_->set_query(std::string());
    model_->set_tag(std::string());
    tag_filter_->clear();
    tag_filter_->addItem(QStringLiteral("All tags"));
  }
  clear_form();
}

// ---------------------------------------------------------------- the form

EntryPage::Form EntryPage::read_form() const {
  Form form;
  for (const auto& [name, field] : fields_) form[name] = field->text().trimmed().toStdString();
  return form;
}

void EntryPage::set_field(const std::string& name, const std::string& value) {
  QLineEdit* f = fields_.at(name);
  f->setText(qs(value));
  f->setCursorPosition(0);  // a long value shows its beginning
}

void EntryPage::remember_form() { baseline_ = read_form(); }

bool EntryPage::form_dirty() const { return !fields_.empty() && read_form() != baseline_; }

void EntryPage::clear_form() {
  {
    const QSignalBlocker block(list_->selectionModel());
    list_->clearSelection();
    list_->setCurrentIndex(QModelIndex());
  }
  for (const std::string& name : FORM_FIELDS) fields_.at(name)->clear();
  rotation_label_->clear();
  shown_entry_.reset();
  current_password_.clear();
  update_totp();
  remember_form();
}

void EntryPage::new_entry() {
  if (!ws_.ready() || !may_leave_form()) return;
  clear_form();
  fields_.at("service")->setFocus();
}

void EntryPage::show_entry(const Json& entry) {
  for (const std::string& name : FORM_FIELDS) set_field(name, json_str(entry, name.c_str()));
  current_password_ = json_str(entry, "password");
  show_rotation(entry);
  shown_entry_ = entry;
  remember_form();
  update_totp();
}

void EntryPage::show_rotation(const Json& entry) {
  rotation_label_->setText(qs(rotation_line(entry, vault_rotation_default(*ws_.engine()))));
}

void EntryPage::toggle_show() {
  masked_ = !masked_;
  // The TOTP secret is as much a secret as the password: one switch for both.
  for (const char* name : {"password", "totp_secret"})
    fields_.at(name)->setEchoMode(masked_ ? QLineEdit::Password : QLineEdit::Normal);
  show_button_->setText(show_button_text());
}

QString EntryPage::show_button_text() const { return masked_ ? kShowText : kHideText; }

void EntryPage::update_totp() {
  const std::string secret = shown_entry_ ? json_str(*shown_entry_, "totp_secret") : std::string();
  if (secret.empty() || ws_.engine() == nullptr) {
    totp_copy_->setVisible(false);
    totp_label_->clear();
    totp_timer_->stop();
    return;
  }
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  try {
    // An otpauth URI may ask for another step and length than 30 s and 6 digits.
    const totp::TotpParams params = totp::totp_params(secret);
    const std::string code = totp::totp_now(secret, static_cast<double>(now), params);
    const int64_t left = params.period - now % params.period;
    const std::size_t half = code.size() / 2;
    totp_label_->setText(QStringLiteral("One-time code  ") + qs(code.substr(0, half)) + ' ' +
                         qs(code.substr(half)) + QStringLiteral("  \u00B7  %1 s left").arg(left));
    totp_copy_->setEnabled(true);
  } catch (const std::exception&) {
    totp_label_->setText(QStringLiteral("One-time code: the TOTP secret is not valid base32"));
    totp_copy_->setEnabled(false);
  }
  totp_copy_->setVisible(true);
  if (!totp_timer_->isActive()) totp_timer_->start();
}

}  // namespace tarnu::gui
