// Reader of format-1 vault files (no "TNVLT" header).

#include "tarnu/internal.h"

namespace tarnu {

// NOT YET BUILT: migration of format-1 files. Until then anything without a
// "TNVLT" header is not a vault this program opens, and it is left untouched.
void _unlock_v1(EngineState&, const Json&) { throw VaultCorrupt("not a Tarnu vault file"); }

}  // namespace tarnu
