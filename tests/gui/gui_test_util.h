// Shared pieces of the desktop program's Qt tests: scripted dialogs that answer
// questions from queues and record every box, a guard timer the test fires by
// hand, and a helper that opens a window over a vault in a scratch directory.
#pragma once

#include <QAbstractItemModel>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QTreeView>
#include <QPushButton>
#include <QFileInfo>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTest>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fileio.h"
#include "dialogs.h"
#include "tarnu/tarnu.h"
#include "tarnu_gui.h"

namespace tarnu::gui::test {

// Every file under a folder with its bytes: "nothing local changed" means
// this map is the same before and after.
inline std::map<std::string, std::string> file_tree(const std::string& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path().string()] = read_file(e.path().string()).value_or("?");
  return out;
}

inline const std::string kPassword = "correct horse battery";

struct Box {
  BoxKind kind;
  QString title;
  QString text;
};

struct Prompt {
  QString title;
  QString prompt;
  bool masked = false;
  int value = 0;  // int prompts: the pre-filled value
  int min = 0;
  int max = 0;
};

class ScriptedDialogs final : public Dialogs {
 public:
  void set_parent(QWidget*) override {}
  void message(BoxKind kind, const QString& title, const QString& text) override {
    boxes.push_back({kind, title, text});
    if (message_hook) message_hook(text);
  }
  int choose(const QString& title, const QString& text, const QStringList& buttons) override {
    choice_questions.push_back({title, text + QStringLiteral(" [") + buttons.join('/') + ']'});
    if (choices.empty()) {
      unexpected.push_back(QStringLiteral("choice: ") + text);
      return -1;
    }
    const int a = choices.front();
    choices.pop_front();
    return a;
  }
  bool question(const QString& title, const QString& text) override {
    questions.push_back({title, text});
    if (yes_no.empty()) {
      unexpected.push_back(QStringLiteral("question: ") + text);
      return false;
    }
    bool a = yes_no.front();
    yes_no.pop_front();
    return a;
  }
  std::optional<QString> text_input(const QString& title, const QString& prompt,
                                    bool masked) override {
    prompts.push_back({title, prompt, masked});
    if (texts.empty() && text_responder) return text_responder(prompt);
    if (texts.empty()) {
      unexpected.push_back(QStringLiteral("text prompt: ") + prompt);
      return std::nullopt;
    }
    auto a = texts.front();
    texts.pop_front();
    return a;
  }
  // Recorded like a text prompt whose text is the heading, the words and the
  // prompt, each part separated by a blank line; answered from the same queue.
  std::optional<QString> recovery_phrase(const QString& title, const QString& heading,
                                         const QStringList& words, const QString& prompt) override {
    phrase_words.push_back(words);
    return text_input(title, heading + QStringLiteral("\n\n") + words.join(' ') +
                                 QStringLiteral("\n\n") + prompt,
                      false);
  }
  std::optional<int> int_input(const QString& title, const QString& prompt, int value, int min,
                               int max) override {
    prompts.push_back({title, prompt, false, value, min, max});
    if (ints.empty()) {
      unexpected.push_back(QStringLiteral("int prompt: ") + prompt);
      return std::nullopt;
    }
    auto a = ints.front();
    ints.pop_front();
    return a;
  }
  std::optional<QString> open_file(const QString& title, const QStringList& filters) override {
    file_dialogs.push_back({title, filters.join(";;")});
    return next_file(title);
  }
  std::optional<QString> save_file(const QString& title, const QString& suffix) override {
    file_dialogs.push_back({title, suffix});
    return next_file(title);
  }
  std::optional<QString> open_folder(const QString& title) override {
    file_dialogs.push_back({title, QStringLiteral("(folder)")});
    return next_file(title);
  }
  void open_url(const QUrl& url) override { urls.push_back(url); }

  std::deque<bool> yes_no;
  // Button indexes for choose(); -1 is Escape.
  std::deque<int> choices;
  // Runs after a box was recorded (to stand in a real modal box, say).
  std::function<void(const QString& text)> message_hook;
  std::deque<std::optional<QString>> texts;
  std::deque<std::optional<int>> ints;
  std::deque<std::optional<QString>> files;
  // Answers text prompts once `texts` is used up (for answers that depend on
  // what the prompt shows).
  std::function<std::optional<QString>(const QString& prompt)> text_responder;

  std::vector<Box> boxes;
  std::vector<std::pair<QString, QString>> questions;  // title, text
  std::vector<std::pair<QString, QString>> choice_questions;  // title, "text [A/B/C]"
  std::vector<Prompt> prompts;
  std::vector<std::pair<QString, QString>> file_dialogs;  // title, filters or suffix
  std::vector<QUrl> urls;
  std::vector<QStringList> phrase_words;
  std::vector<QString> unexpected;

 private:
  std::optional<QString> next_file(const QString& title) {
    if (files.empty()) {
      unexpected.push_back(QStringLiteral("file dialog: ") + title);
      return std::nullopt;
    }
    auto a = files.front();
    files.pop_front();
    return a;
  }
};

// Guard timers that fire only when the test calls fire().
struct ManualTimers {
  struct Timer {
    int seconds = 0;
    std::function<void()> action;
    bool cancelled = false;
  };
  std::vector<std::shared_ptr<Timer>> made;

  TimerFactory factory() {
    return [this](int seconds, std::function<void()> action) -> std::unique_ptr<ClipboardTimer> {
      auto t = std::make_shared<Timer>();
      t->seconds = seconds;
      t->action = std::move(action);
      made.push_back(t);
      struct Handle : ClipboardTimer {
        std::shared_ptr<Timer> t;
        void start() override {}
        void cancel() override { t->cancelled = true; }
      };
      auto h = std::make_unique<Handle>();
      h->t = t;
      return h;
    };
  }
};

// A scratch directory with a vault path and a preferences path in it.
struct Scratch {
  QTemporaryDir dir;
  std::string vault() const { return (dir.path() + "/vault.tarnu").toStdString(); }
  std::string prefs() const { return (dir.path() + "/prefs/preferences.json").toStdString(); }
  std::string file(const QString& name) const { return (dir.path() + '/' + name).toStdString(); }
  // A fresh engine on the vault, as another program would open it.
  std::unique_ptr<Tarnu> engine() const {
    auto t = std::make_unique<Tarnu>(kPassword, "argon2id", vault());
    t->unlock();
    return t;
  }
};

struct OpenWindow {
  std::unique_ptr<TarnuGUI> window;
  ScriptedDialogs* dialogs = nullptr;
  bool started = false;
};

// Opens the window over the scratch vault, answering the password prompt (and
// the prompts after it from `more`: a confirmation, another try).
inline OpenWindow open_window(const Scratch& s, std::optional<QString> password,
                              ManualTimers* timers = nullptr, QString app_folder = {},
                              std::vector<std::optional<QString>> more = {}) {
  auto dialogs = std::make_unique<ScriptedDialogs>();
  const bool first_start = !QFileInfo::exists(QString::fromStdString(s.vault()));
  // A first start offers a new vault or a restore: a new one, by default.
  if (first_start) dialogs->choices.push_back(0);
  // It asks for the new password twice; by default it is typed the same.
  if (more.empty() && password && !password->isEmpty() && first_start) more.push_back(password);
  dialogs->texts.push_back(std::move(password));
  for (auto& m : more) dialogs->texts.push_back(std::move(m));
  OpenWindow w;
  w.dialogs = dialogs.get();
  GuiOptions o;
  o.vault_path = s.vault();
  o.preferences_path = s.prefs();
  o.app_folder = std::move(app_folder);
  if (timers) o.clipboard.timer_factory = timers->factory();
  w.window = std::make_unique<TarnuGUI>(std::move(dialogs), std::move(o));
  w.started = w.window->start();
  return w;
}

// open_window, then shown and active, as the user's window is: keys and
// focus behave as on a desktop.
inline OpenWindow open_active_window(const Scratch& s, ManualTimers* timers = nullptr) {
  OpenWindow w = open_window(s, QString::fromStdString(kPassword), timers);
  w.window->show();
  w.window->activateWindow();
  [[maybe_unused]] bool active = QTest::qWaitForWindowActive(w.window.get());
  return w;
}

inline QString field_text(TarnuGUI& w, const char* name) {
  auto* f = w.findChild<QLineEdit*>(QStringLiteral("field_") + name);
  return f ? f->text() : QStringLiteral("<missing>");
}

// ---- Reaching the window's widgets the way a user would ----

inline QLineEdit* field(TarnuGUI& w, const char* name) {
  return w.findChild<QLineEdit*>(QStringLiteral("field_") + name);
}
inline QPushButton* button(TarnuGUI& w, const char* name) {
  return w.findChild<QPushButton*>(QString::fromLatin1(name));
}
inline QTreeView* list(TarnuGUI& w) { return w.findChild<QTreeView*>(QStringLiteral("entries")); }
inline QLineEdit* search(TarnuGUI& w) { return w.findChild<QLineEdit*>(QStringLiteral("search")); }
inline QLabel* label(TarnuGUI& w, const char* name) {
  return w.findChild<QLabel*>(QString::fromLatin1(name));
}

inline void type(TarnuGUI& w, const char* name, const QString& text) {
  QLineEdit* f = field(w, name);
  f->clear();
  QTest::keyClicks(f, text);
}
// Clicks land only on a laid-out window, as the user's always is.
inline void click(TarnuGUI& w, const char* name) {
  if (!w.isVisible()) w.show();
  QTest::mouseClick(button(w, name), Qt::LeftButton);
}

inline QStringList rows(TarnuGUI& w) {
  QStringList out;
  QAbstractItemModel* m = list(w)->model();
  for (int i = 0; i < m->rowCount(); ++i) out << m->index(i, 0).data().toString();
  return out;
}

inline void click_row(TarnuGUI& w, int row) {
  QTreeView* l = list(w);
  QTest::mouseClick(l->viewport(), Qt::LeftButton, {}, l->visualRect(l->model()->index(row, 0)).center());
}

inline void add(Tarnu& t, const std::string& service, const std::string& username,
                const std::string& password, const Json& extra = Json::object()) {
  Json fields = extra;
  fields["username"] = username;
  fields["password"] = password;
  t.add_entry(make_entry(service, fields));
}

inline QString clipboard_text() { return QGuiApplication::clipboard()->text(); }

}  // namespace tarnu::gui::test
