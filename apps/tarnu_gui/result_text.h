// Results of the engine said in sentences, for the boxes that report them:
// "Imported 3 new, 1 conflict skipped." instead of the statistics map.
#pragma once

#include <QString>

#include "json/json.h"

namespace tarnu::gui {

// "N thing" or "N things".
QString count_of(int64_t n, const QString& one, const QString& many);

// The import statistics (added, duplicates, overwritten, kept_both,
// skipped_conflicts) as one sentence; counts of 0 are left out.
QString import_result_sentence(const Json& stats);

// A push's result: "Pushed generation 4.", a forced push's replacement, or
// nothing to push; the manifest kept aside after a revoked device, if any.
QString sync_push_sentence(const Json& result);

// A pull's result: "Pulled generation 4.", with where this device's copy was
// snapshotted; "Nothing new …" when the vault already was that generation.
QString sync_pull_sentence(const Json& result);

// The sync status report as sentences: what the state means and what to do,
// then the generations, the folder and any notes (conflict copies, this
// device not yet in the folder's history, the detail of an error).
QString sync_status_text(const Json& report);

}  // namespace tarnu::gui
