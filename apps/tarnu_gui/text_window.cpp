#include "text_window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "fonts.h"

namespace tarnu::gui {

TextWindow::TextWindow(QWidget* owner, const QString& title, int width, int height)
    : QWidget(owner, Qt::Window) {
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowTitle(title);
  resize(width, height);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(12, 12, 12, 12);
  layout->setSpacing(0);
  text_ = new QTextBrowser(this);
  text_->setObjectName("text");
  text_->setFont(arial(11));
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setOpenLinks(false);
  text_->setReadOnly(true);
  layout->addWidget(text_, 1);
  layout->addSpacing(10);
  close_ = new QPushButton(QStringLiteral("Close"), this);
  close_->setObjectName("close");
  layout->addWidget(close_);
  connect(close_, &QPushButton::clicked, this, &QWidget::close);
  // Esc closes a reading window, as it does a dialog.
  auto* esc = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  esc->setContext(Qt::WindowShortcut);
  connect(esc, &QShortcut::activated, this, &QWidget::close);
}

QString markdown_to_text(const QString& markdown) {
  static const QRegularExpression comment(QStringLiteral("<!--.*?-->"),
                                          QRegularExpression::DotMatchesEverythingOption);
  QString rest = markdown;
  rest.remove(comment);
  rest.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  QStringList out;
  for (const QString& raw : rest.split('\n')) {
    const QString s = raw.trimmed();
    if (s.startsWith(QStringLiteral("### "))) {
      out << QString() << s.mid(4) << QString();
    } else if (s.startsWith(QStringLiteral("## "))) {
      out << QString() << s.mid(3) << QString();
    } else if (s.startsWith(QStringLiteral("# "))) {
      out << s.mid(2) << QString();
    } else if (s.startsWith(QStringLiteral("- "))) {
      out << QStringLiteral("\u2022 ") + s.mid(2);
    } else {
      out << s;
    }
  }
  QString text = out.join('\n');
  text.remove(QStringLiteral("**"));
  return text.trimmed() + '\n';
}

QString application_folder() {
  // The same order as the word list's: beside the program (the build tree),
  // share/tarnu beside its bin directory (an installed tree, wherever it was
  // installed or moved to), then the prefix compiled in. The first folder that
  // holds the help document wins; with none, the program's own folder, so the
  // missing-file message names the place a build would have it.
  const QString program_dir = QCoreApplication::applicationDirPath();
  QStringList candidates{program_dir, QDir::cleanPath(program_dir + QStringLiteral("/../share/tarnu"))};
#ifdef TARNU_DATA_DIR
  candidates << QStringLiteral(TARNU_DATA_DIR);
#endif
  for (const QString& dir : candidates)
    if (QFileInfo(dir + QStringLiteral("/HELP.md")).isFile()) return dir;
  return program_dir;
}

std::optional<std::string> installed_version() {
#ifdef TARNU_VERSION
  return std::string(TARNU_VERSION);
#else
  return std::nullopt;
#endif
}

QString find_version(const std::optional<std::string>& recorded, const QString& app_folder) {
  if (recorded && !recorded->empty()) return QString::fromStdString(*recorded);
  QFile file(app_folder + '/' + QString::fromLatin1(PROJECT_METADATA_FILE));
  if (file.open(QIODevice::ReadOnly | QIODevice::Text)) {
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    for (const QString& line : lines) {
      if (!line.startsWith(QStringLiteral("version"))) continue;
      const qsizetype eq = line.indexOf('=');
      if (eq < 0) break;
      QString value = line.mid(eq + 1).trimmed();
      while (value.startsWith('"')) value.remove(0, 1);
      while (value.endsWith('"')) value.chop(1);
      if (!value.isEmpty()) return value;
      break;
    }
  }
  return QStringLiteral("unknown");
}

}  // namespace tarnu::gui
