// One-time codes of RFC 6238 (TOTP over the HOTP of RFC 4226) for the secrets
// stored in entries. Only the human side computes codes; agents never see TOTP
// secrets.
//
// A stored secret is either a bare base32 key (HMAC-SHA1, 6 digits, 30 s, what
// nearly every service uses) or a whole otpauth:// key URI. The URI is stored
// as it came, so a token with other parameters (8 digits, 60 s, SHA-256) keeps
// them without a new member in the vault format: the parameters are read back
// from the text every time a code is made.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "crypto/crypto.h"

namespace tarnu::totp {

// How a code is made from the key.
struct TotpParams {
  std::string algorithm = "SHA1";  // "SHA1", "SHA256" or "SHA512"
  int digits = 6;                  // 6, 7 or 8
  int period = 30;                 // seconds per step
  bool operator==(const TotpParams&) const = default;
};

// Longest step accepted from a URI: a day. Anything longer is a typing slip,
// and the code would not change often enough to be a second factor.
constexpr int MAX_TOTP_PERIOD = 86400;

// The parameters a stored secret asks for. A bare base32 secret gives the
// defaults. An otpauth URI gives its `algorithm` (SHA1, SHA256 or SHA512, any
// letter case), `digits` (6 to 8) and `period` (1 to MAX_TOTP_PERIOD seconds)
// query parameters, each defaulting as above when absent. ValueError for any
// other value, and for an otpauth://hotp URI (counter-based codes need a
// counter that is never stored).
TotpParams totp_params(std::string_view secret);

// The code for `secret` at `time` (seconds since the epoch, may have a fraction;
// the clock when absent) as exactly the parameters' number of digits, with
// leading zeros. Without `params` the secret's own (totp_params) are used;
// given, they replace whatever the secret says. The key is read by
// _decode_secret; ValueError when it cannot be decoded, when it holds no key
// bytes, for bad parameters, or for a time before the epoch.
std::string totp_now(std::string_view secret, std::optional<double> time = std::nullopt,
                     const std::optional<TotpParams>& params = std::nullopt);

// The key bytes of a stored secret: a bare base32 text (blanks and lower case
// allowed, padding optional) or a whole otpauth:// URI, of which the `secret`
// query parameter holds the key. ValueError when the text is not base32.
// An empty text gives an empty key.
SecretBytes _decode_secret(std::string_view secret);

// An otpauth://totp URI for a base32 key and parameters, for importers that
// find the parameters in separate fields. Parameters equal to the defaults are
// left out, so a plain token's URI stays short; `label` is percent-encoded.
std::string otpauth_uri(std::string_view label, std::string_view base32_secret,
                        const TotpParams& params);

}  // namespace tarnu::totp
