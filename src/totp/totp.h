// One-time codes of RFC 6238 (TOTP over the HOTP of RFC 4226, HMAC-SHA1) for the
// secrets stored in entries. Only the human side computes codes; agents never
// see TOTP secrets.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace tarnu::totp {

// The code for `secret` at `time` (seconds since the epoch, may have a fraction;
// the clock when absent) as exactly `digits` decimal digits with leading zeros.
// The secret is read by _decode_secret; ValueError when it cannot be decoded,
// when it holds no key bytes, or for a time before the epoch.
std::string totp_now(std::string_view secret, std::optional<double> time = std::nullopt,
                     int period = 30, int digits = 6);

// The key bytes of a stored secret: a bare base32 text (blanks and lower case
// allowed, padding optional) or a whole otpauth:// URI, of which only the
// `secret` query parameter is used. ValueError when the text is not base32.
// An empty text gives an empty key.
SecretBytes _decode_secret(std::string_view secret);

}  // namespace tarnu::totp
