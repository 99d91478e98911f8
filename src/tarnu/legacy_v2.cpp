// Reader of format-2 vault files.

#include "tarnu/internal.h"

namespace tarnu {

// NOT YET BUILT: migration of format-2 files. They are refused without being
// changed.
void _unlock_v2(EngineState&, const Json&) {
  throw VaultCorrupt("vault format v2 cannot be opened by this version yet");
}

}  // namespace tarnu
