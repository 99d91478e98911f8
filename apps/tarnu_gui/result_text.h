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

}  // namespace tarnu::gui
