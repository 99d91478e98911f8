// The reusable read-only text window (help documents, About), and the small
// pieces of text handling behind it.
#pragma once

#include <QString>
#include <QWidget>

#include <optional>
#include <string>

class QTextBrowser;
class QPushButton;

namespace tarnu::gui {

// A separate top-level window with a word-wrapped, scrollable text area and a
// "Close" button that closes only this window. It never blocks the main window.
class TextWindow : public QWidget {
  Q_OBJECT
 public:
  TextWindow(QWidget* owner, const QString& title, int width = 580, int height = 660);
  QTextBrowser* text_area() const { return text_; }
  QPushButton* close_button() const { return close_; }

 private:
  QTextBrowser* text_;
  QPushButton* close_;
};

// Turns the small Markdown subset of the help documents (headings, bullets,
// bold) into plain text: comments dropped, headings set off by empty lines,
// "- " bullets shown as "• ", "**" removed, one final line feed.
QString markdown_to_text(const QString& markdown);

// The directory holding the desktop program's own files (HELP.md, FAQ.md,
// project.toml): the first of the program's own directory (the build tree),
// ../share/tarnu from it (an installed tree) and share/tarnu under the prefix
// compiled in that holds HELP.md; else the program's own directory.
QString application_folder();

// The version this build was installed as.
std::optional<std::string> installed_version();
// The version shown in About: `recorded` when present and non-empty; else the
// `version = "…"` line of project.toml in `app_folder`; else "unknown".
QString find_version(const std::optional<std::string>& recorded, const QString& app_folder);

inline constexpr const char* PROJECT_METADATA_FILE = "project.toml";

}  // namespace tarnu::gui
