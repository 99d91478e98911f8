/*
 * Turns the Json results of an import, push, pull or status call into English text for message
 * boxes. The sentence functions keep no state: they read members by name, put the main sentence
 * first and add optional notes after it. Numbers go through count, so a value that is not an
 * integer reads as 0, and an empty string leaves its note out. Result and state names are compared
 * as exact strings, so a new name needs a branch here or it takes the fallback wording.
 */
#include "result_text.h"

#include <QStringList>

namespace tarnu::gui {

namespace {

// A value that is not an integer, such as a string or a fraction, counts as 0 instead of raising
// an error. Callers cannot tell it from a real 0.
int64_t count(const Json& stats, const char* key) {
  const Json& v = json_member(stats, key);
  return v.is_number_integer() ? v.get<int64_t>() : 0;
}

}  // namespace

// Only exactly 1 takes the singular, so a count of 0 gives the plural, as in "0 conflicts".
QString count_of(int64_t n, const QString& one, const QString& many) {
  return QString::number(n) + ' ' + (n == 1 ? one : many);
}

// Added 2, duplicates 1 and kept_both 2 give "Imported 2 new, 1 duplicate already stored, 2
// conflicts kept beside the stored entry." The first part is there even for 0, so the sentence is
// never empty.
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

namespace {

QString text_member(const Json& m, const char* key) {
  return QString::fromStdString(json_str(m, key));
}

QString generation_of(const Json& m, const char* key = "generation") {
  return QString::number(count(m, key));
}

}  // namespace

// The last branch takes any other result as a plain push. In sync_push_dialog failures arrive as
// exceptions and do not reach this function.
QString sync_push_sentence(const Json& result) {
  const std::string kind = json_str(result, "result");
  QString text;
  if (kind == "no-change")
    text = QStringLiteral("Nothing to push: the synced copy already is this vault (generation %1).")
               .arg(generation_of(result));
  else if (kind == "forced")
    text = QStringLiteral("Pushed generation %1, replacing the synced copy.").arg(generation_of(result));
  else
    text = QStringLiteral("Pushed generation %1.").arg(generation_of(result));
  // This note can follow any of the three sentences. arg fills the literal before it is appended,
  // so a % sign in the text so far is left alone.
  if (const std::string kept = json_str(result, "rejected_manifest"); !kept.empty())
    text += QStringLiteral(" The manifest it replaced was kept as %1.").arg(QString::fromStdString(kept));
  return text;
}

QString sync_pull_sentence(const Json& result) {
  const std::string kind = json_str(result, "result");
  // The two results that change nothing return at once; any other reads as a pull and may get the
  // notes below.
  if (kind == "no-remote") return QStringLiteral("Nothing to pull: the sync folder holds no vault yet.");
  if (kind == "no-change")
    return QStringLiteral("Nothing new: this vault already is generation %1 of the synced copy.")
        .arg(generation_of(result));
  QString text = QStringLiteral("Pulled generation %1.").arg(generation_of(result));
  if (const std::string snap = json_str(result, "snapshot"); !snap.empty())
    text += QStringLiteral(" This device's previous copy was kept as snapshot %1.")
                .arg(QString::fromStdString(snap));
  const Json& first = json_member(result, "first_contact");
  // Either shape works, as size() gives the elements of an array or the keys of an object: two
  // read as "2 new signers".
  if (first.is_array() || first.is_object()) {
    if (!first.empty())
      text += QStringLiteral(" It trusted %1 on first sight: compare with device-card on that device.")
                  .arg(count_of(static_cast<int64_t>(first.size()), QStringLiteral("new signer"),
                                QStringLiteral("new signers")));
  }
  return text;
}

QString sync_status_text(const Json& report) {
  const std::string state = json_str(report, "state");
  QString text;
  // The only state that skips the notes below; even an unknown state goes on to collect them.
  if (state == "unconfigured") return QStringLiteral("Sync is not set up: choose a sync folder first.");
  if (state == "in-sync") text = QStringLiteral("In sync: this vault is the synced copy.");
  else if (state == "behind") text = QStringLiteral("Behind: the synced copy is newer — pull to take it.");
  else if (state == "ahead") text = QStringLiteral("Ahead: this vault has changes to push.");
  else if (state == "diverged")
    text = QStringLiteral("Diverged: this vault and the synced copy both changed — merge them.");
  else if (state == "no-remote") text = QStringLiteral("The sync folder holds no vault yet — push to start.");
  else if (state == "no-local") text = QStringLiteral("No vault on this device yet — pull to take the synced copy.");
  else if (state == "error") text = QStringLiteral("Sync cannot go on:");
  else text = QStringLiteral("State: %1.").arg(QString::fromStdString(state));
  // For the error state this completes the sentence, which ends in a colon and has the detail on
  // the line under it.
  if (const std::string detail = json_str(report, "detail"); !detail.empty())
    text += QStringLiteral("\n") + QString::fromStdString(detail);
  // Generation 0 on both sides says nothing the first sentence did not.
  if (count(report, "accepted_generation") > 0 || count(report, "remote_generation") > 0)
    text += QStringLiteral("\n\nThis device last took generation %1; the folder is at generation %2.")
                .arg(generation_of(report, "accepted_generation"), generation_of(report, "remote_generation"));
  if (const std::string root = json_str(report, "provider_root"); !root.empty())
    text += QStringLiteral("\nFolder: %1").arg(QString::fromStdString(root));
  // Both values go into one arg call, which fills them in a single pass: a target that itself
  // holds "%2" is shown as it is.
  if (const std::string pairing = json_str(report, "pairing_state"); !pairing.empty())
    text += QStringLiteral("\nPairing target %1: %2").arg(text_member(report, "pairing_target"),
                                                          QString::fromStdString(pairing));
  const Json& copies = json_member(report, "conflict_copies");
  if (copies.is_array() && !copies.empty()) {
    QStringList names;
    // get runs only on strings; any other element is listed as an empty name.
    for (const Json& c : copies) names << QString::fromStdString(c.is_string() ? c.get<std::string>() : "");
    text += QStringLiteral("\nThe sync client kept conflict copies: %1").arg(names.join(QStringLiteral(", ")));
  }
  if (const std::string me = json_str(report, "this_device"); !me.empty())
    text += QStringLiteral("\nThis device is %1").arg(QString::fromStdString(me));
  return text;
}

}  // namespace tarnu::gui
