// The sealed inbox: entries agents submit, accepted by the human at unlock.

#include "tarnu/internal.h"

namespace tarnu {

// NOT YET BUILT: agent sessions come with agent access. Pending records found
// in a file are kept byte-identical by every save until then.
std::optional<std::vector<std::string>> _process_pending(EngineState&) { return std::nullopt; }

}  // namespace tarnu
