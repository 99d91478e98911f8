// The audit seal and the anchor file: the human side's checks of the agent audit
// log at unlock, and the anchor refreshed after every save.

#include "tarnu/internal.h"

namespace tarnu {

// NOT YET BUILT: the audit log, its seal in the core and the anchor file come
// with the audit trail. Until then there is nothing to check or refresh.
void _verify_audit_at_unlock(EngineState&) {}
void _anchor_checkpoint(EngineState&) {}

}  // namespace tarnu
