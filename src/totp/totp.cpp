#include "totp/totp.h"

#include <chrono>
#include <cmath>

#include "base/errors.h"

namespace tarnu::totp {

namespace {

constexpr const char* kNotBase32Char =
    "TOTP secret is not valid base32: it has a character outside A-Z and 2-7";
constexpr const char* kNotBase32Length =
    "TOTP secret is not valid base32: its length does not fit base32 padding";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component: "+" is a blank, "%XX" a byte; a "%"
// without two hex digits after it stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The first non-empty `secret` parameter of an otpauth URI's query, or "".
// Label, issuer, algorithm, digits and period are deliberately ignored: codes
// are always HMAC-SHA1, 30 seconds, 6 digits, whatever the URI claims.
std::string secret_from_uri(std::string_view uri) {
  // Tabs and line breaks inside a URL are dropped, as URL parsers do.
  std::string url;
  for (char c : uri)
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  std::string_view rest(url);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  auto q = rest.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view query = rest.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // a name without a value
    std::string_view value = pair.substr(eq + 1);
    if (value.empty()) continue;  // empty values are dropped
    if (form_decode(pair.substr(0, eq)) == "secret") return form_decode(value);
  }
  return "";
}

int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

SecretBytes _decode_secret(std::string_view secret) {
  SecretString text(trim(secret));
  static constexpr std::string_view kScheme = "otpauth://";
  if (text.size() >= kScheme.size()) {
    bool is_uri = true;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      is_uri = is_uri && c == kScheme[i];
    }
    if (is_uri) text = secret_from_uri(text);
  }
  SecretString clean;
  clean.reserve(text.size() + 8);
  for (char c : text) {
    if (c == ' ') continue;
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    clean += c;
  }
  while (clean.size() % 8 != 0) clean += '=';
  const std::string_view padded = clean;

  // Trailing "=" are padding; their count must be one that base32 can produce
  // for a final partial group (1, 3, 4 or 6), or none.
  std::size_t data_len = clean.size();
  while (data_len > 0 && padded[data_len - 1] == '=') --data_len;
  const std::size_t pad = clean.size() - data_len;

  SecretBytes out;
  out.reserve(data_len * 5 / 8 + 5);
  uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = base32_value(padded[i]);
    if (v < 0) throw ValueError(kNotBase32Char);
    acc = (acc << 5) | static_cast<uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) throw ValueError(kNotBase32Length);
  // Leftover bits of the last character are padding bits and are dropped.
  return out;
}

std::string totp_now(std::string_view secret, std::optional<double> time, int period, int digits) {
  if (period <= 0) throw ValueError("TOTP period must be a positive number of seconds");
  if (digits < 1 || digits > 10) throw ValueError("TOTP codes have 1 to 10 digits");
  double t = time ? *time
                  : std::chrono::duration<double>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  if (!std::isfinite(t) || t < 0 || t >= 1.8e19)
    throw ValueError("TOTP time must be a moment after the Unix epoch");
  SecretBytes key = _decode_secret(secret);
  // An empty key would still give a code, but one that no server accepts.
  if (key.empty()) throw ValueError("TOTP secret is empty");

  // Whole seconds first, so that step boundaries are exact integer arithmetic.
  const uint64_t counter = static_cast<uint64_t>(std::floor(t)) / static_cast<uint64_t>(period);
  uint8_t msg[8];
  for (int i = 7; i >= 0; --i) msg[7 - i] = static_cast<uint8_t>(counter >> (8 * i));
  Bytes mac = crypto::hmac_sha1(key.data(), key.size(), msg, sizeof msg);
  const std::size_t offset = mac.back() & 0x0f;
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                          static_cast<uint32_t>(mac[offset + 3]);
  uint64_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  std::string code = std::to_string(binary % modulus);
  if (code.size() < static_cast<std::size_t>(digits))
    code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  secure_wipe(mac.data(), mac.size());
  return code;
}

}  // namespace tarnu::totp
