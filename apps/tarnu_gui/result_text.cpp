#include "result_text.h"

#include <QStringList>

namespace tarnu::gui {

namespace {

int64_t count(const Json& stats, const char* key) {
  const Json& v = json_member(stats, key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

}  // namespace

QString count_of(int64_t n, const QString& one, const QString& many) {
  return QString::number(n) + ' ' + (n == 1 ? one : many);
}

QString import_result_sentence(const Json& stats) {
  QStringList parts;
  parts << QStringLiteral("Imported %1 new").arg(count(stats, "added"));
  if (const int64_t n = count(stats, "duplicates"))
    parts << count_of(n, QStringLiteral("duplicate"), QStringLiteral("duplicates")) +
                 QStringLiteral(" already stored");
  if (const int64_t n = count(stats, "overwritten"))
    parts << count_of(n, QStringLiteral("conflict"), QStringLiteral("conflicts")) +
                 QStringLiteral(" overwritten");
  if (const int64_t n = count(stats, "kept_both"))
    parts << count_of(n, QStringLiteral("conflict"), QStringLiteral("conflicts")) +
                 QStringLiteral(" kept beside the stored entry");
  if (const int64_t n = count(stats, "skipped_conflicts"))
    parts << count_of(n, QStringLiteral("conflict"), QStringLiteral("conflicts")) + QStringLiteral(" skipped");
  return parts.join(QStringLiteral(", ")) + '.';
}

}  // namespace tarnu::gui
