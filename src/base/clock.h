// The wall clock as the whole system reads it.
#pragma once

#include <cstdint>
#include <ctime>

namespace tarnu {

// Whole seconds since the Unix epoch.
inline int64_t _now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace tarnu
