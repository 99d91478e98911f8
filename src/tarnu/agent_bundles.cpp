// Agent bundles: what each enabled agent may open, re-issued on every save, and
// the retirement of agents whose tokens expired.

#include "tarnu/internal.h"

namespace tarnu {

// NOT YET BUILT: agents come with agent enrolment. No agent can exist yet, so
// there is no bundle to issue and none to retire.
Json _issue_bundles(const EngineState&) { return Json::object(); }
bool _retire_expired_agents(EngineState&) { return false; }

}  // namespace tarnu
