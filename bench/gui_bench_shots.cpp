// Screenshots of the desktop window for a visual check, driven through the
// real Qt dialogs:
//   xvfb-run -a -s "-screen 0 1280x900x24" gui_bench_shots OUT_DIR
// Writes first_start*.png, wrong_password*.png, main_95.png, sync_backup_menu.png, sync_status.png,
// locked.png,
// recovery*.png and rotation_10k.png into OUT_DIR. Under the offscreen
// platform (no X server) each window is grabbed on its own instead of the screen.
#include "tarnu/internal.h"  // before Qt: its keyword macros would rewrite member names

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QAbstractButton>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTreeView>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>

#include "backup/backup_pkg.h"
#include "crypto/crypto.h"
#include "devices/devices.h"
#include "sync/vault_sync.h"
#include "dialogs.h"
#include "star_style.h"
#include "tarnu_gui.h"
#include "text_window.h"

using namespace tarnu;
using namespace tarnu::gui;

namespace {

const char* kPassword = "correct horse battery";
// Set once in main from the command line, before the first picture; shoot() builds each file path
// on it.
QString out_dir;

// Runs a nested event loop instead of sleeping, so paint events and timers are still handled while
// the time passes. After a plain sleep the window could be captured before it had drawn its new
// state.
void wait_ms(int ms) {
  QEventLoop loop;
  QTimer::singleShot(ms, &loop, &QEventLoop::quit);
  loop.exec();
}

// The whole screen under X; each top-level window on its own otherwise.
void shoot(const QString& name, QWidget* fallback) {
  QCoreApplication::processEvents();
  QPixmap pixmap;
  // Window id 0 stands for the entire screen, so a dialog is captured together with the window
  // behind it.
  if (QGuiApplication::platformName() == QStringLiteral("xcb"))
    pixmap = QGuiApplication::primaryScreen()->grabWindow(0);
  // Also taken under X if the screen grab came back empty. window() climbs to the top-level
  // widget, so a child widget gives its complete window. Without a fallback the pixmap stays null
  // and the save below reports FAILED.
  if (pixmap.isNull() && fallback != nullptr) pixmap = fallback->window()->grab();
  const QString path = out_dir + '/' + name + QStringLiteral(".png");
  std::fprintf(stderr, "%s %s\n", pixmap.save(path) ? "wrote" : "FAILED", qPrintable(path));
}

// What to do with the next modal dialog: a screenshot name (or empty) and the
// answer, given the dialog.
struct Step {
  QString shot;
  // Must close the dialog it is given: the call that opened the dialog waits for that before the
  // scene can go on.
  std::function<void(QWidget*)> answer;
};

// The real dialogs, answered by a timer that waits for each one to appear.
class ShotDialogs final : public Dialogs {
 public:
  // One step for each dialog, used from front to back. Fill it before the call that opens the
  // dialogs, because arm() ends the program when it finds the queue empty.
  std::deque<Step> steps;

  void set_parent(QWidget* window) override { real_.set_parent(window); }
  void message(BoxKind kind, const QString& title, const QString& text) override {
    // Has to come before the real call, which does not return until the dialog is answered. The
    // timer started here fires inside the dialog's own event loop. The other forwarding methods
    // keep the same order.
    arm();
    real_.message(kind, title, text);
  }
  bool question(const QString& title, const QString& text) override {
    arm();
    return real_.question(title, text);
  }
  int choose(const QString& title, const QString& text, const QStringList& buttons) override {
    arm();
    return real_.choose(title, text, buttons);
  }
  std::optional<QString> text_input(const QString& title, const QString& prompt, bool masked) override {
    arm();
    return real_.text_input(title, prompt, masked);
  }
  std::optional<QString> recovery_phrase(const QString& title, const QString& heading,
                                         const QStringList& words, const QString& prompt) override {
    arm();
    return real_.recovery_phrase(title, heading, words, prompt);
  }
  std::optional<int> int_input(const QString& t, const QString& p, int v, int lo, int hi) override {
    arm();
    return real_.int_input(t, p, v, lo, hi);
  }
  // File choosers are never shown: the answer comes from files, so they use up no step and give no
  // picture.
  std::optional<QString> open_file(const QString&, const QStringList&) override {
    if (files.empty()) return std::nullopt;
    QString f = files.front();
    files.pop_front();
    return f;
  }
  std::optional<QString> save_file(const QString&, const QString&) override { return std::nullopt; }
  void open_url(const QUrl&) override {}
  // What the file choosers answer, in turn (none left: Cancel).
  std::deque<QString> files;

 private:
  // Takes the next step and leaves a timer behind that looks for the modal dialog, photographs it
  // and answers it.
  void arm() {
    // Without a step nobody would answer the dialog and the run would hang, so it stops here with
    // exit code 1.
    if (steps.empty()) {
      std::cerr << "gui_bench_shots: a dialog nobody expected\n";
      std::exit(1);
    }
    // Removed from the queue at once, so a further dialog that opens later gets the following
    // step.
    Step step = steps.front();
    steps.pop_front();
    // Kept on the heap because arm() has returned by the time the timer fires, and the function
    // needs a handle on itself to schedule another look.
    auto poll = std::make_shared<std::function<void()>>();
    *poll = [step, poll] {
      QWidget* modal = QApplication::activeModalWidget();
      // Slow work before the dialog, such as checking a password, only means more rounds of 50 ms.
      if (modal == nullptr) {
        QTimer::singleShot(50, *poll);
        return;
      }
      // Leaves 400 ms for the dialog to be laid out and painted. Passing modal as the context
      // object cancels the call if the dialog is destroyed in the meantime, so the pointer is not
      // used after that.
      QTimer::singleShot(400, modal, [step, modal] {
        // The picture has to come first, since the answer closes the dialog.
        if (!step.shot.isEmpty()) shoot(step.shot, modal);
        step.answer(modal);
      });
    };
    QTimer::singleShot(50, *poll);
  }
  QtDialogs real_;
};

// Builds an answer for a text prompt. It does nothing on any other kind of dialog, so the step
// must line up with a prompt.
std::function<void(QWidget*)> type_text(const QString& text) {
  return [text](QWidget* w) {
    auto* input = qobject_cast<QInputDialog*>(w);
    if (input == nullptr) return;
    input->setTextValue(text);
    input->accept();
  };
}
// Message boxes are QDialogs too, so this accepts them as well as custom dialogs.
void ok(QWidget* w) {
  if (auto* box = qobject_cast<QDialog*>(w)) box->accept();
}
void no(QWidget* w) {
  if (auto* box = qobject_cast<QDialog*>(w)) box->reject();
}
// Presses the box's button with this index (the Save / Discard / Cancel kind).
std::function<void(QWidget*)> press(int index) {
  // Finds the button by its object name, so index 1 looks for "choice_1".
  return [index](QWidget* w) {
    if (auto* b = w->findChild<QAbstractButton*>(QStringLiteral("choice_%1").arg(index))) b->click();
  };
}
struct Sample {
  const char* service;
  const char* username;
  const char* url;
  // How many days before now the password counts as set.
  int age_days;
  bool totp;
};

// Ninety-five logins of the kind a person collects.
void fill_realistic(Tarnu& t) {
  // These 20 rows, the 15 shops and the 60 sites below add up to the 95 logins.
  const Sample samples[] = {
      {"GitHub", "ana.souza", "https://github.com/login", 30, true},
      {"GitHub", "ana-work", "https://github.com/login", 200, true},
      {"GitLab", "asouza", "https://gitlab.com/users/sign_in", 90, false},
      {"Google", "ana.souza@gmail.com", "https://accounts.google.com", 400, true},
      {"Amazon", "ana.souza@gmail.com", "https://www.amazon.com", 170, false},
      {"Netflix", "ana.souza@gmail.com", "https://www.netflix.com/login", 20, false},
      {"Spotify", "anasouza", "https://accounts.spotify.com", 60, false},
      {"Deutsche Bank", "4711-0815", "https://meine.deutsche-bank.de", 190, true},
      {"PayPal", "ana.souza@gmail.com", "https://www.paypal.com/signin", 10, true},
      {"Dropbox", "ana.souza@gmail.com", "https://www.dropbox.com/login", 250, false},
      {"Slack", "ana@acme.example", "https://acme.slack.com", 45, false},
      {"Zoom", "ana@acme.example", "https://zoom.us/signin", 120, false},
      {"LinkedIn", "ana.souza@gmail.com", "https://www.linkedin.com/login", 300, false},
      {"Mastodon", "@ana@social.example", "https://social.example", 5, false},
      {"Apple ID", "ana.souza@icloud.com", "https://appleid.apple.com", 168, true},
      {"Microsoft", "ana.souza@outlook.com", "https://login.live.com", 80, true},
      {"Steam", "anasz", "https://store.steampowered.com/login", 500, true},
      {"Booking.com", "ana.souza@gmail.com", "https://account.booking.com", 35, false},
      {"Airbnb", "ana.souza@gmail.com", "https://www.airbnb.com/login", 150, false},
      {"Home router", "admin", "http://192.168.1.1", 700, false},
  };
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EngineState& state = state_of(t);
  // The vault must already be unlocked. Entries go straight into its list and are saved together
  // by _persist at the end.
  EntryList& entries = _require_unlocked(state).entries;
  auto push = [&](const std::string& service, const std::string& username, const std::string& url,
                  int age, bool totp) {
    Json fields = {{"username", username},
                   {"password", crypto::b64encode(crypto::random_bytes(12))},
                   {"url", url},
                   {"notes", ""}};
    if (totp) fields["totp_secret"] = "JBFHX9CSUMMI2IFV";
    Json e = make_entry(service, fields);
    // An age of 200 days puts the date 17,280,000 seconds before now.
    e["password_set_at"] = now - int64_t(age) * 86400;
    // Must run before the move below, which leaves e without its contents.
    _register_new_entry(state, e);
    entries.push_back(std::move(e));
  };
  for (const Sample& s : samples) push(s.service, s.username, s.url, s.age_days, s.totp);
  const char* shops[] = {"Etsy", "eBay", "IKEA", "Zalando", "Otto", "Decathlon", "MediaMarkt",
                         "Thalia", "Lidl Plus", "REWE", "DM", "H&M", "Uniqlo", "Apple Store",
                         "Steam Deck shop"};
  const char* sites[] = {"Wikipedia", "Stack Overflow", "Hacker News", "Reddit", "Discord",
                         "Twitch", "YouTube", "Vimeo", "Figma", "Notion", "Trello", "Jira",
                         "Confluence", "Bitbucket", "npm", "PyPI", "Docker Hub", "crates.io",
                         "Heroku", "Fly.io", "Cloudflare", "Hetzner", "DigitalOcean", "AWS",
                         "Azure", "Backblaze", "Proton Mail", "Fastmail", "Tutanota", "Signal",
                         "Telegram", "WhatsApp Web", "Duolingo", "Strava", "Komoot", "Garmin",
                         "Fitbit", "Deutsche Bahn", "Lufthansa", "Ryanair", "easyJet", "Uber",
                         "Bolt", "Lieferando", "HelloFresh", "Audible", "Kindle", "Goodreads",
                         "Coursera", "Udemy", "edX", "Khan Academy", "ELSTER", "Krankenkasse",
                         "Stadtwerke", "Telekom", "Vodafone", "O2", "Check24", "Verivox"};
  // Runs on through both loops, so the sites start at 15, and the ages vary without random
  // numbers: the shop at 12 gets 444 % 420 = 24 days, the first site 795 % 500 = 295.
  int i = 0;
  for (const char* s : shops) {
    std::string host = std::string(s);
    // Makes a host name: "Lidl Plus" becomes "lidl-plus". The cast to unsigned char is needed
    // because tolower is undefined for negative char values.
    for (char& c : host) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    push(s, "ana.souza@gmail.com", "https://www." + host + ".example/login", (i * 37) % 420, false);
    ++i;
  }
  for (const char* s : sites) {
    std::string host = std::string(s);
    for (char& c : host) c = c == ' ' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Every third number gets the work address and every seventh a TOTP secret: 15 gets the
    // address only, 21 gets both.
    push(s, i % 3 == 0 ? "ana@acme.example" : "anasouza", "https://" + host + ".example", (i * 53) % 500,
         i % 7 == 0);
    ++i;
  }
  _persist(state);
}

void make_big(const std::string& path, long n) {
  Tarnu vault(kPassword, "argon2id", path);
  EngineState& state = state_of(vault);
  EntryList& entries = _require_unlocked(state).entries;
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  for (long i = 0; i < n; ++i) {
    std::string s = "service-" + std::to_string(i) + ".example.com";
    Json e = make_entry(s, Json{{"username", "user" + std::to_string(i) + "@example.com"},
                                {"password", crypto::b64encode(crypto::random_bytes(15))},
                                {"url", "https://" + s + "/login"}});
    // Ages repeat every 400 entries: entry 399 is 399 days old and entry 400 is new again. With
    // 10,000 entries each age occurs 25 times.
    e["password_set_at"] = now - (i % 400) * 86400;
    _register_new_entry(state, e);
    entries.push_back(std::move(e));
  }
  _persist(state);
}

// Returns a window that is shown but not started, so the caller can queue its steps before start()
// opens the first prompt. The window takes over the dialogs object; the pointer handed back
// through dialogs is only borrowed and must not be used once the window is gone.
std::unique_ptr<TarnuGUI> window_on(const std::string& vault, ShotDialogs*& dialogs, const QString& dir) {
  auto d = std::make_unique<ShotDialogs>();
  dialogs = d.get();
  GuiOptions o;
  o.vault_path = vault;
  o.preferences_path = (dir + "/preferences.json").toStdString();
  auto w = std::make_unique<TarnuGUI>(std::move(d), o);
  // A fixed place keeps whole-screen pictures comparable and leaves room for the report window,
  // which is moved to x = 560.
  w->move(20, 20);
  w->show();
  return w;
}

}  // namespace

// Each scene has its own block and window, closed before the next scene. The order matters: the
// vault created by the first start is filled next and then opened by the two scenes after that.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  // QApplication takes ownership of the style, so it is not deleted here.
  QApplication::setStyle(new StarPasswordStyle);  // as the program itself shows passwords
  if (argc < 2) {
    std::cerr << "usage: gui_bench_shots OUT_DIR\n";
    return 2;
  }
  out_dir = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(out_dir);
  // Removed with its contents when main returns, so vaults, keys and backups do not outlive the
  // run.
  QTemporaryDir dir;
  const std::string vault = (dir.path() + "/vault.tarnu").toStdString();

  // 1. First start: the password, then the same again.
  {
    auto dialogs = std::make_unique<ShotDialogs>();
    ShotDialogs* d = dialogs.get();
    // Must match the order in which start() opens its dialogs: the choice, the password, the
    // repeat.
    d->steps = {{QStringLiteral("first_start_choice"), press(0)},
                {QStringLiteral("first_start"), type_text(kPassword)},
                {QStringLiteral("first_start_confirm"), type_text(kPassword)}};
    GuiOptions o;
    o.vault_path = vault;
    o.preferences_path = (dir.path() + "/preferences.json").toStdString();
    TarnuGUI w(std::move(dialogs), o);
    w.move(20, 20);
    w.show();
    if (!w.start()) return 1;
    w.close();
  }
  // Fill the new vault with 95 logins.
  {
    // Opens the file the first window created, with the same password. The block ends before the
    // next window opens the vault, so that window sees the saved entries.
    Tarnu t(kPassword, "argon2id", vault);
    t.unlock();
    fill_realistic(t);
  }
  // 2. A wrong password, its error box, and the prompt again; 3. the main
  // window; 4. locked; 5. recovery set-up.
  {
    ShotDialogs* d = nullptr;
    auto w = window_on(vault, d, dir.path());
    // The first password differs from the right one in its last letter. Its prompt has no shot
    // name, so the pictures begin with the error box.
    d->steps = {{QString(), type_text(QStringLiteral("correct horse batterz"))},
                {QStringLiteral("wrong_password"), ok},
                {QStringLiteral("wrong_password_again"), type_text(kPassword)}};
    if (!w->start()) return 1;
    auto* list = w->findChild<QTreeView*>(QStringLiteral("entries"));
    list->setCurrentIndex(list->model()->index(1, 0));
    wait_ms(500);
    shoot(QStringLiteral("main_95"), w.get());
    // The Sync & Backup menu dropped down from the menu bar.
    if (auto* menu = w->findChild<QMenu*>(QStringLiteral("sync_backup_menu"))) {
      // Opens the menu without a mouse. Outside X the menu itself is grabbed, as a popup is its
      // own top-level window.
      w->menuBar()->setActiveAction(menu->menuAction());
      wait_ms(400);
      shoot(QStringLiteral("sync_backup_menu"), menu);
      // Closed again so that it does not show up in the pictures that follow.
      menu->hide();
      w->menuBar()->setActiveAction(nullptr);
      wait_ms(200);
    }
    // The sync status box of a vault bound to a folder it has not pushed to.
    VaultSync(vault).configure((dir.path() + "/shared").toStdString(),
                               (dir.path() + "/keys/device-keys.json").toStdString());
    d->steps = {{QStringLiteral("sync_status"), ok}};
    w->menus().sync_backup.sync_status_dialog();
    w->locker().lock();
    wait_ms(300);
    shoot(QStringLiteral("locked"), w.get());
    // Only opens the vault again for the recovery set-up, so no picture is taken.
    d->steps = {{QString(), type_text(kPassword)}};
    w->locker().unlock_dialog();
    d->steps = {{QStringLiteral("recovery"),
                 [](QWidget* dialog) {
                   // Plays the user who copies the phrase: reads the words off the labels and
                   // types them back, separated by spaces.
                   QStringList words;
                   for (int i = 1; i <= 24; ++i) {
                     auto* l = dialog->findChild<QLabel*>(QStringLiteral("word_%1").arg(i));
                     if (l == nullptr) break;
                     // Keeps what follows the last space, so a label such as "3. apple" would give
                     // "apple".
                     words << l->text().section(' ', -1);
                   }
                   dialog->findChild<QLineEdit*>(QStringLiteral("typed_back"))->setText(words.join(' '));
                   qobject_cast<QDialog*>(dialog)->accept();
                 }},
                {QStringLiteral("recovery_verified"), ok}};
    w->menus().vault.recovery_setup_dialog();
    w->close();
  }
  // The import preview; the question before a backup replaces the vault.
  {
    ShotDialogs* d = nullptr;
    auto w = window_on(vault, d, dir.path());
    d->steps = {{QString(), type_text(kPassword)}};
    if (!w->start()) return 1;
    const QString csv = dir.path() + QStringLiteral("/export.csv");
    {
      // The inner block closes the file, which writes out its buffer before the import reads it.
      QFile f(csv);
      if (!f.open(QIODevice::WriteOnly)) return 1;
      // GitHub and Netflix repeat the service, address and username of logins already in the
      // vault, while Codeberg is new, so the preview has both cases to show.
      f.write("name,url,username,password\nGitHub,https://github.com/login,ana.souza,changed\n"
              "Codeberg,https://codeberg.org,ana,new-one\nNetflix,https://www.netflix.com/login,"
              "ana.souza@gmail.com,x\n");
    }
    d->files = {csv};
    d->steps = {{QStringLiteral("import_preview"), no}};
    w->menus().vault.import_dialog();
    w->close();
  }
  // The restore flow of a new machine: the choice, the fingerprint, the
  // phrase, the result.
  {
    const std::string old_vault = (dir.path() + "/old.tarnu").toStdString();
    // Declared outside the block because the restore dialogs need them after the old vault object
    // is gone.
    std::string phrase, code, fingerprint;
    {
      Tarnu t(kPassword, "argon2id", old_vault);
      t.unlock();
      fill_realistic(t);
      phrase = t.setup_recovery();
      DeviceIdentity old = DeviceIdentity::generate("old laptop");
      enroll_device(t, old.card());
      code = *backup::export_package(t, old, (dir.path() + "/lost.tarnubak").toStdString()).backup_code;
      fingerprint = old.fingerprint();
    }
    // Gives the restored machine a key file path of its own. The variable stays set for the rest
    // of the run.
    qputenv("TARNU_DEVICE_KEYS", (dir.path() + "/new-keys/device-keys.json").toUtf8());
    ShotDialogs* d = nullptr;
    auto w = window_on((dir.path() + "/new/vault.tarnu").toStdString(), d, dir.path());
    QDir().mkpath(dir.path() + "/new");
    d->files = {dir.path() + "/lost.tarnubak"};
    // No vault exists at the new path, so the first question appears again, this time answered
    // with the second button. The backup file comes from files and therefore has no step in this
    // list.
    d->steps = {{QStringLiteral("restore_choice"), press(1)},
                {QStringLiteral("restore_fingerprint"), type_text(QString::fromStdString(fingerprint))},
                {QStringLiteral("restore_phrase"), type_text(QString::fromStdString(phrase))},
                {QStringLiteral("restore_code"), type_text(QString::fromStdString(code))},
                {QStringLiteral("restore_done"), ok},
                {QStringLiteral("restore_password"), type_text(kPassword)}};
    if (!w->start()) return 1;
    wait_ms(500);
    shoot(QStringLiteral("restore_unlocked"), w.get());
    w->close();
  }
  // 6. The rotation report of 10,000 entries.
  {
    const std::string big = (dir.path() + "/big.tarnu").toStdString();
    make_big(big, 10000);
    ShotDialogs* d = nullptr;
    auto w = window_on(big, d, dir.path());
    d->steps = {{QString(), type_text(kPassword)}};
    if (!w->start()) return 1;
    w->menus().vault.rotation_report_dialog();
    auto* report = w->findChild<TextWindow*>(QStringLiteral("rotation_report"));
    // Moved to the right, so a whole-screen picture shows part of the main window as well.
    if (report != nullptr) report->move(560, 20);
    wait_ms(600);
    // Falls back to the main window if no report was found. The cast gives both branches the same
    // pointer type.
    shoot(QStringLiteral("rotation_10k"), report != nullptr ? static_cast<QWidget*>(report) : w.get());
    w->close();
  }
  return 0;
}
