// What `show` tells about one entry, gathered in one place so that another
// output of the same facts (a machine-readable one) reads them from here.
#pragma once

#include <cstdint>

#include "cli.h"

namespace tarnu::cli {

// One entry's facts, as a JSON object with these members in this order:
//   id, service, username, url, notes (texts), tags (list of texts),
//   favourite (boolean), created, updated (seconds), password_set_at
//   (seconds or null), rotate_days (the entry's own period, or null when the
//   vault default applies),
//   rotation {rotate_days (the period in effect, null when none), due_at
//     (seconds or null), days_left (or null), state ("overdue", "due_soon",
//     "ok", "unknown" or "off")},
//   totp {set (boolean), code (the current code, or null), error (why no
//     code could be made from a stored secret, or null), algorithm ("SHA1",
//     "SHA256" or "SHA512"), digits, period (seconds) — the last three null
//     without a code},
//   origin ("human", "import", "agent" or "unknown"), origin_agent (the
//     agent's id when origin is "agent", else null),
//   password — only when `reveal`.
// Times are whole seconds since the epoch, read at `now`.
Json entry_details(Tarnu& vault, const Json& entry, bool reveal, int64_t now);

}  // namespace tarnu::cli
