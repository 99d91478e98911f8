// Conversion from simdjson's parsed tree to the ordered JSON value, for readers
// that parse with simdjson directly (the vault document).
#pragma once

#include <simdjson.h>

#include "json/json.h"

namespace tarnu {

// Repeated keys: the last value wins, in the first one's place.
Json json_from_dom(simdjson::dom::element el);

}  // namespace tarnu
