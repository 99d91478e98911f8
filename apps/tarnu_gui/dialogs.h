// Every question the desktop program asks and every box it shows goes through
// this one interface, so tests can answer dialogs and read what was shown
// without a person at the screen. QtDialogs is the real implementation.
#pragma once

#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <optional>

namespace tarnu::gui {

enum class BoxKind { Information, Warning, Error };

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // The window that modal dialogs belong to.
  virtual void set_parent(QWidget* window) = 0;

  virtual void message(BoxKind kind, const QString& title, const QString& text) = 0;
  // A yes/no question; true for yes.
  virtual bool question(const QString& title, const QString& text) = 0;
  // A question answered by one of `buttons` (the first is the default, the
  // last the one Escape presses); the index of the button chosen, or -1 when
  // the box was closed without one.
  virtual int choose(const QString& title, const QString& text, const QStringList& buttons) = 0;
  // A single-line text prompt (shown as `*` when masked); nullopt on cancel.
  virtual std::optional<QString> text_input(const QString& title, const QString& prompt,
                                            bool masked) = 0;
  // Shows a new recovery phrase as numbered words in a grid under `heading` and
  // asks for it to be typed back below `prompt`; the typed text, or nullopt on
  // cancel.
  virtual std::optional<QString> recovery_phrase(const QString& title, const QString& heading,
                                                 const QStringList& words,
                                                 const QString& prompt) = 0;
  // A whole-number prompt that accepts only min..max; nullopt on cancel.
  virtual std::optional<int> int_input(const QString& title, const QString& prompt, int value,
                                       int min, int max) = 0;
  // File choosers; nullopt on cancel. `filters` use Qt's "Name (*.a *.b)" form.
  virtual std::optional<QString> open_file(const QString& title, const QStringList& filters) = 0;
  virtual std::optional<QString> save_file(const QString& title, const QString& default_suffix) = 0;
  // A folder chooser; nullopt on cancel (and from front ends that have none).
  virtual std::optional<QString> open_folder(const QString& /*title*/) { return std::nullopt; }
  // Opens a web address in the default browser.
  virtual void open_url(const QUrl& url) = 0;
};

class QtDialogs final : public Dialogs {
 public:
  void set_parent(QWidget* window) override { parent_ = window; }
  void message(BoxKind kind, const QString& title, const QString& text) override;
  bool question(const QString& title, const QString& text) override;
  int choose(const QString& title, const QString& text, const QStringList& buttons) override;
  std::optional<QString> text_input(const QString& title, const QString& prompt,
                                    bool masked) override;
  std::optional<QString> recovery_phrase(const QString& title, const QString& heading,
                                         const QStringList& words, const QString& prompt) override;
  std::optional<int> int_input(const QString& title, const QString& prompt, int value, int min,
                               int max) override;
  std::optional<QString> open_file(const QString& title, const QStringList& filters) override;
  std::optional<QString> save_file(const QString& title, const QString& default_suffix) override;
  std::optional<QString> open_folder(const QString& title) override;
  void open_url(const QUrl& url) override;

 private:
  QPointer<QWidget> parent_;
};

}  // namespace tarnu::gui
