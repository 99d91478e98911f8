// Agent tokens, scopes and expiry: plain checks with no vault, shared by
// enrolment and agent sessions. (Which entries scopes cover is the engine's
// rule, tarnu/agent_rules.h.)

#include <limits>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "agents/internal.h"
#include "tarnu/envelope.h"

namespace tarnu {

namespace {

// Value of a URL-safe base64 character ("+" and "/" read as "-" and "_"), or
// -1 for any other character.
int b64url_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

// The lenient decoder tokens are read with: ASCII characters outside the
// alphabet are skipped, a complete padding group ends the input, and a last
// group that is cut short without padding is an error (nullopt), as is any
// non-ASCII byte. Lenient because people paste tokens through mail and chat,
// which add line breaks and blanks.
std::optional<SecretBytes> lenient_b64url(std::string_view text) {
  SecretBytes out;
  out.reserve(text.size() * 3 / 4);
  int quad = 0, pads = 0;
  unsigned left = 0;
  for (unsigned char c : text) {
    if (c >= 0x80) return std::nullopt;
    if (c == '=') {
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    const int v = b64url_value(c);
    if (v < 0) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = static_cast<unsigned>(v);
        quad = 1;
        break;
      case 1:
        out.push_back(static_cast<uint8_t>((left << 2) | (static_cast<unsigned>(v) >> 4)));
        left = static_cast<unsigned>(v) & 0x0f;
        quad = 2;
        break;
      case 2:
        out.push_back(static_cast<uint8_t>((left << 4) | (static_cast<unsigned>(v) >> 2)));
        left = static_cast<unsigned>(v) & 0x03;
        quad = 3;
        break;
      default:
        out.push_back(static_cast<uint8_t>((left << 6) | static_cast<unsigned>(v)));
        left = 0;
        quad = 0;
        break;
    }
  }
  if (quad != 0) return std::nullopt;
  return out;
}

}  // namespace

bool _valid_agent_id(std::string_view id) {
  if (id.empty() || id.size() > AGENT_ID_MAX) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && !(i > 0 && c == '-')) return false;
  }
  return true;
}

SecretString _build_token(const std::string& agent_id, const SecretBytes& secret) {
  std::string text = crypto::b64url_encode(secret.data(), secret.size());
  std::size_t len = text.size();
  while (len > 0 && text[len - 1] == '=') --len;
  SecretString token;
  token += AGENT_TOKEN_PREFIX;
  token += '.';
  token += agent_id;
  token += '.';
  token += std::string_view(text).substr(0, len);
  secure_wipe(text.data(), text.size());
  return token;
}

ParsedToken parse_token(std::string_view token) {
  const auto invalid = [] { return AgentAuthError(INVALID_TOKEN_MESSAGE); };
  if (token.empty()) throw invalid();
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) throw invalid();
  const std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    throw invalid();
  if (token.substr(0, first) != AGENT_TOKEN_PREFIX) throw invalid();
  const std::string_view id = token.substr(first + 1, second - first - 1);
  if (!_valid_agent_id(id)) throw invalid();
  std::string secret_text(token.substr(second + 1));
  while (secret_text.size() % 4 != 0) secret_text += '=';
  std::optional<SecretBytes> secret = lenient_b64url(secret_text);
  if (!secret || secret->size() != AGENT_SECRET_BYTES) throw invalid();
  return ParsedToken{std::string(id), std::move(*secret)};
}

std::string _token_hash(std::string_view token) { return crypto::hex(crypto::sha256(token)); }

std::vector<std::string> validate_scopes(const Json& scopes) {
  std::vector<std::string> out;
  if (scopes.is_null()) return out;
  if (!scopes.is_array()) throw ValueError("invalid agent scope: " + repr(scopes));
  out.reserve(scopes.size());
  for (const Json& scope : scopes) {
    if (!scope.is_string()) throw ValueError("invalid agent scope: " + repr(scope));
    const std::string& s = scope.get_ref<const std::string&>();
    const bool ok = s == "list" || s == "write" || (s.rfind("get:", 0) == 0 && s.size() > 4);
    if (!ok) throw ValueError("invalid agent scope: " + repr(s));
    out.push_back(s);
  }
  return out;
}

std::optional<int64_t> _validate_expires_days(const Json& days) {
  if (days.is_null()) return std::nullopt;
  if (days.is_boolean() || !days.is_number_integer()) throw ValueError(EXPIRY_TYPE_MESSAGE);
  if (days.is_number_unsigned() &&
      days.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw ValueError(EXPIRY_TYPE_MESSAGE);
  const int64_t n = days.get<int64_t>();
  if (n < 1) throw ValueError(EXPIRY_MIN_MESSAGE);
  // An expiry that a 64-bit time cannot hold is no expiry anyone can mean;
  // refused here rather than left to wrap around into the past.
  const int64_t room = std::numeric_limits<int64_t>::max() - _now();
  if (n > room / SECONDS_PER_DAY) throw ValueError(EXPIRY_TYPE_MESSAGE);
  return n;
}

}  // namespace tarnu
