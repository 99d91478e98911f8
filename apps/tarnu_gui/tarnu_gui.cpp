#include "tarnu_gui.h"

#include <QCloseEvent>
#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <iostream>

#include "brand/brand.h"
#include "fonts.h"
#include "tarnu/tarnu.h"
#include "text_window.h"

namespace tarnu::gui {

namespace {

QString qs(const std::string& s) { return QString::fromStdString(s); }

const std::map<std::string, const char*> kCaptions = {
    {"service", "SERVICE NAME"}, {"username", "USERNAME"}, {"password", "PASSWORD"},
    {"url", "URL"},              {"notes", "NOTES"},       {"totp_secret", "TOTP SECRET"}};

const QString kShowText = QStringLiteral("\U0001F441 Show");
const QString kHideText = QStringLiteral("\U0001F512 Hide");

// Handlers the design leaves uncaught (list refresh and selection, saving the
// clipboard delay) must still never take the program down: their failures are
// reported on standard error and the window stays usable.
template <typename F>
void report_uncaught(const char* what, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    std::cerr << "tarnu_gui: " << what << " failed: " << e.what() << "\n";
  }
}

}  // namespace

QString error_text(const std::exception& e) {
  if (dynamic_cast<const NotFoundError*>(&e) != nullptr) return qs(repr(std::string(e.what())));
  return qs(e.what());
}

TarnuGUI::TarnuGUI(std::unique_ptr<Dialogs> dialogs, GuiOptions options)
    : dialogs_(std::move(dialogs)), options_(std::move(options)) {
  dialogs_->set_parent(this);
  const auto& b = brand::brand();
  setWindowTitle(qs(b.PRODUCT_NAME + " - " + b.PRODUCT_TAGLINE));
  resize(520, 640);
}

TarnuGUI::~TarnuGUI() = default;

QString TarnuGUI::product() const { return qs(brand::brand().PRODUCT_NAME); }

QString TarnuGUI::app_folder() const {
  return options_.app_folder.isEmpty() ? application_folder() : options_.app_folder;
}

void TarnuGUI::info(const QString& text) { dialogs_->message(BoxKind::Information, product(), text); }
void TarnuGUI::warn(const QString& text) { dialogs_->message(BoxKind::Warning, product(), text); }
void TarnuGUI::error(const QString& text) { dialogs_->message(BoxKind::Error, product(), text); }
void TarnuGUI::error(const std::exception& e) { error(error_text(e)); }

bool TarnuGUI::start() {
  std::optional<QString> password =
      dialogs_->text_input(product(), QStringLiteral("Enter Master Password:"), true);
  if (!password || password->isEmpty()) {
    close();
    return false;
  }
  try {
    auto engine = std::make_unique<Tarnu>(password->toStdString(), "argon2id", options_.vault_path);
    engine->unlock();
    engine_ = std::move(engine);
  } catch (const std::exception& e) {
    unlock_failed_ = true;
    error(qs(e.what()));
    close();
    return false;
  }
  current_password_.clear();
  masked_ = true;
  ClipboardGuardOptions guard_options = options_.clipboard;
  guard_options.clear_seconds = load_clipboard_clear_seconds(options_.preferences_path);
  guard_ = std::make_unique<ClipboardGuard>(std::move(guard_options));
  build_menus();
  build_content();
  refresh();
  return true;
}

void TarnuGUI::closeEvent(QCloseEvent* event) {
  // A password copied from here and still on the clipboard goes with the window.
  if (guard_) guard_->clear_now();
  event->accept();
}

bool TarnuGUI::eventFilter(QObject* watched, QEvent* event) {
  if (watched == search_ && event->type() == QEvent::KeyRelease) refresh();
  return QMainWindow::eventFilter(watched, event);
}

void TarnuGUI::build_menus() {
  QMenuBar* bar = menuBar();
  const QString name = product();

  QMenu* vault = bar->addMenu(QStringLiteral("Vault"));
  vault->addAction(QStringLiteral("Import passwords\u2026"), this, [this] { import_dialog(); });
  vault->addAction(QStringLiteral("Export CSV\u2026"), this, [this] { export_csv_dialog(); });
  vault->addAction(QStringLiteral("Set up recovery phrase\u2026"), this,
                   [this] { recovery_setup_dialog(); });
  vault->addAction(QStringLiteral("Password rotation\u2026"), this,
                   [this] { rotation_report_dialog(); });
  vault->addAction(QStringLiteral("Set rotation default\u2026"), this,
                   [this] { rotation_default_dialog(); });

  QMenu* settings = bar->addMenu(QStringLiteral("Settings"));
  settings->addAction(QStringLiteral("Clipboard clear delay\u2026"), this,
                      [this] { clipboard_delay_dialog(); });

  QMenu* help = bar->addMenu(QStringLiteral("Help"));
  help->addAction(QStringLiteral("How Tarnu works\u2026"), this, [this, name] {
    show_help(QStringLiteral("HELP.md"), QStringLiteral("How ") + name + QStringLiteral(" works"));
  });
  help->addAction(QStringLiteral("Common questions\u2026"), this,
                  [this] { show_help(QStringLiteral("FAQ.md"), QStringLiteral("Common questions")); });

  QMenu* about = bar->addMenu(QStringLiteral("About"));
  about->addAction(QStringLiteral("About ") + name, this, [this] { show_about(); });
}

void TarnuGUI::build_content() {
  auto* content = new QWidget(this);
  auto* layout = new QVBoxLayout(content);
  layout->setContentsMargins(14, 14, 14, 14);
  layout->setSpacing(0);

  auto caption = [&](const QString& text) {
    auto* label = new QLabel(text, content);
    label->setFont(arial(8, true));
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    layout->addWidget(label);
    return label;
  };

  caption(QStringLiteral("SEARCH"));
  search_ = new QLineEdit(content);
  search_->setObjectName("search");
  search_->setFont(arial(11));
  search_->installEventFilter(this);
  layout->addWidget(search_);
  layout->addSpacing(6);

  list_ = new QListWidget(content);
  list_->setObjectName("entries");
  list_->setFont(arial(10));
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  const int row = QFontMetrics(list_->font()).height() + 2;
  list_->setFixedHeight(row * 8 + 2 * list_->frameWidth());
  connect(list_, &QListWidget::itemSelectionChanged, this, [this] { select(); });
  layout->addWidget(list_);
  layout->addSpacing(2);

  due_label_ = new QLabel(content);
  due_label_->setObjectName("due_count");
  due_label_->setFont(arial(9, true));
  layout->addWidget(due_label_);
  layout->addSpacing(10);

  for (const std::string& name : FORM_FIELDS) {
    caption(QString::fromLatin1(kCaptions.at(name)));
    auto* field = new QLineEdit(content);
    field->setObjectName(qs("field_" + name));
    field->setFont(arial(11));
    if (name == "password") field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);
    layout->addSpacing(6);
    fields_[name] = field;
  }

  layout->addSpacing(2);
  rotation_label_ = new QLabel(content);
  rotation_label_->setObjectName("rotation");
  rotation_label_->setFont(arial(9));
  layout->addWidget(rotation_label_);

  layout->addSpacing(4);
  auto* pair = new QHBoxLayout();
  pair->setSpacing(2);
  show_button_ = new QPushButton(kShowText, content);
  show_button_->setObjectName("show_hide");
  auto* copy = new QPushButton(QStringLiteral("\U0001F4CB Copy"), content);
  copy->setObjectName("copy");
  pair->addWidget(show_button_, 1);
  pair->addWidget(copy, 1);
  layout->addLayout(pair);
  layout->addSpacing(4);
  connect(show_button_, &QPushButton::clicked, this, [this] { toggle_show(); });
  connect(copy, &QPushButton::clicked, this, [this] { copy_password(); });

  layout->addSpacing(12);
  auto* line = new QFrame(content);
  line->setFrameShape(QFrame::HLine);
  line->setFrameShadow(QFrame::Sunken);
  layout->addWidget(line);
  layout->addSpacing(12);

  struct Action {
    const char* text;
    const char* name;
    void (TarnuGUI::*handler)();
  };
  const Action actions[] = {{"SAVE MY PASSWORD", "save", &TarnuGUI::save_my_password},
                            {"GENERATE && SAVE", "generate", &TarnuGUI::generate_and_save},
                            {"MARK AS CHANGED TODAY", "mark_changed", &TarnuGUI::mark_changed_today},
                            {"DELETE ENTRY", "delete", &TarnuGUI::delete_entry}};
  for (const Action& a : actions) {
    auto* button = new QPushButton(QString::fromLatin1(a.text), content);
    button->setObjectName(QString::fromLatin1(a.name));
    auto handler = a.handler;
    connect(button, &QPushButton::clicked, this, [this, handler] { (this->*handler)(); });
    layout->addSpacing(2);
    layout->addWidget(button);
    layout->addSpacing(2);
  }

  layout->addStretch(1);
  layout->addSpacing(8);
  const auto& b = brand::brand();
  auto* footer = new QLabel(qs("Secured by " + b.PRODUCT_NAME + " | " + b.DOMAIN), content);
  footer->setObjectName("footer");
  footer->setFont(arial(8));
  layout->addWidget(footer);
  layout->addSpacing(8);

  setCentralWidget(content);
}

Json TarnuGUI::vault_default() {
  Json settings = engine_->vault_settings();
  auto it = settings.find("default_rotate_days");
  return it == settings.end() ? Json() : *it;
}

std::map<std::string, std::string> TarnuGUI::read_form() const {
  std::map<std::string, std::string> form;
  for (const auto& [name, field] : fields_) form[name] = field->text().trimmed().toStdString();
  return form;
}

std::optional<std::string> TarnuGUI::username_or_any(const std::map<std::string, std::string>& form) {
  const std::string& u = form.at("username");
  if (u.empty()) return std::nullopt;
  return u;
}

void TarnuGUI::set_field(const std::string& name, const std::string& value) {
  fields_.at(name)->setText(qs(value));
}

void TarnuGUI::refresh() {
  report_uncaught("refreshing the list", [this] {
    const QString query = search_->text().trimmed();
    std::vector<Json> entries =
        query.isEmpty() ? engine_->list_entries() : engine_->search_entries(query.toStdString());
    const Json def = vault_default();
    QStringList rows;
    for (const Json& e : entries) {
      QString row = qs(json_str(e, "service"));
      const std::string username = json_str(e, "username");
      if (!username.empty()) row += qs(" (" + username + ")");
      const std::string state = json_str(rotation_status(e, def), "state");
      if (state == "overdue") row += QStringLiteral("  \u26A0\uFE0F change overdue");
      else if (state == "due_soon") row += QStringLiteral("  \u23F0 change due");
      rows << row;
    }
    const int64_t due = engine_->rotation_due_count();
    listed_ = std::move(entries);
    list_->clearSelection();
    list_->clear();
    list_->addItems(rows);
    due_label_->setText(due > 0 ? QString::number(due) +
                                      QStringLiteral(" password(s) due for a change \u2014 see "
                                                     "Vault \u2192 Password rotation")
                                : QString());
  });
}

void TarnuGUI::select() {
  report_uncaught("showing the entry", [this] {
    const QList<QListWidgetItem*> selected = list_->selectedItems();
    if (selected.isEmpty()) return;
    const int row = list_->row(selected.first());
    if (row < 0 || static_cast<std::size_t>(row) >= listed_.size()) return;
    const Json& entry = listed_[static_cast<std::size_t>(row)];
    for (const std::string& name : FORM_FIELDS) set_field(name, json_str(entry, name.c_str()));
    current_password_ = json_str(entry, "password");
    rotation_label_->setText(qs(rotation_line(entry, vault_default())));
  });
}

void TarnuGUI::toggle_show() {
  masked_ = !masked_;
  fields_.at("password")->setEchoMode(masked_ ? QLineEdit::Password : QLineEdit::Normal);
  show_button_->setText(masked_ ? kShowText : kHideText);
}

void TarnuGUI::copy_password() {
  std::string value = fields_.at("password")->text().toStdString();  // exactly as typed
  if (value.empty()) value = current_password_;
  if (value.empty()) return;
  current_password_ = value;
  try {
    guard_->copy(value);
  } catch (const std::exception& e) {
    error(QStringLiteral("Copy failed: ") + qs(e.what()));
  }
}

void TarnuGUI::save_my_password() {
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty() || form.at("password").empty()) {
    warn(QStringLiteral("Service and password are both required."));
    return;
  }
  const auto username = username_or_any(form);
  try {
    bool exists = true;
    try {
      engine_->get_entry(service, username);
    } catch (const NotFoundError&) {
      exists = false;
    }
    if (exists) {
      engine_->update_entry(service, username,
                            Json{{"password", form.at("password")},
                                 {"url", form.at("url")},
                                 {"notes", form.at("notes")},
                                 {"totp_secret", form.at("totp_secret")}});
    } else {
      Json fields = Json::object();
      for (const std::string& name : FORM_FIELDS)
        if (name != "service") fields[name] = form.at(name);
      engine_->add_entry(make_entry(service, fields));
    }
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  refresh();
}

void TarnuGUI::generate_and_save() {
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty()) {
    warn(QStringLiteral("Service is required."));
    return;
  }
  SecretString password;
  try {
    password = Tarnu::generate_password();
    // The TOTP field is deliberately not passed: an updated entry keeps its
    // secret and a new one starts without.
    engine_->save_password(service, password.str(),
                           Json{{"username", form.at("username")},
                                {"url", form.at("url")},
                                {"notes", form.at("notes")}});
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  set_field("password", password.str());
  current_password_ = password.str();
  refresh();
}

void TarnuGUI::mark_changed_today() {
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty()) return;
  try {
    Json entry = engine_->mark_password_changed(service, username_or_any(form));
    rotation_label_->setText(qs(rotation_line(entry, vault_default())));
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  refresh();
}

void TarnuGUI::delete_entry() {
  const auto form = read_form();
  const std::string& service = form.at("service");
  if (service.empty()) return;
  if (!dialogs_->question(product(), qs("Delete " + service + "?"))) return;
  try {
    engine_->delete_entry(service, username_or_any(form));
  } catch (const std::exception& e) {
    error(e);
    return;
  }
  refresh();
}

void TarnuGUI::clipboard_delay_dialog() {
  std::optional<int> answer = dialogs_->int_input(
      QStringLiteral("Clipboard clear delay"),
      QStringLiteral("Clear copied passwords after how many seconds?\n"
                     "(Shortest 60, longest 300. Default is 60.)"),
      guard_->clear_seconds(), CLIPBOARD_CLEAR_MIN_SECONDS, CLIPBOARD_CLEAR_MAX_SECONDS);
  if (!answer) return;
  guard_->set_clear_seconds(*answer);
  report_uncaught("saving the clipboard delay", [this] {
    save_clipboard_clear_seconds(guard_->clear_seconds(), options_.preferences_path);
  });
}

}  // namespace tarnu::gui
