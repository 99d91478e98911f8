/*
 * Turns a stored secret, either a bare base32 key or an otpauth URI, into a time-based one-time
 * code, and builds such URIs from separate fields. totp_now settles the parameters, decodes the
 * key, computes an HMAC over the number of the current time step and cuts decimal digits out of
 * the result. The parameter and key readers both split the URI through query_params, so they share
 * one set of decoding rules. Nothing is cached between calls: the stored text is parsed anew, and
 * bad input surfaces as ValueError.
 */
#include "totp/totp.h"

#include <chrono>
#include <cmath>
#include <utility>
#include <vector>

#include "base/errors.h"

namespace tarnu::totp {

namespace {

// Both messages are fixed texts, so no part of the secret ends up in an error.
constexpr const char* kNotBase32Char =
    "TOTP secret is not valid base32: it has a character outside A-Z and 2-7";
constexpr const char* kNotBase32Length =
    "TOTP secret is not valid base32: its length does not fit base32 padding";

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The result is a view into the caller's buffer, which has to outlive it.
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
      // "%41" gives 4 * 16 + 1 = 65, the letter A. The decoded byte is not looked at again, so
      // "%2B" yields a literal plus, not a blank.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Every parameter of an otpauth URI's query with a non-empty value, names and
// values form-decoded, in order.
std::vector<std::pair<std::string, SecretString>> query_params(std::string_view uri) {
  // Tabs and line breaks inside a URL are dropped, as URL parsers do.
  SecretString url;
  for (char c : uri)
    if (c != '\t' && c != '\r' && c != '\n') url += c;
  std::string_view rest(url);
  // The fragment goes first, so a "?" or "&" inside it is never taken for part of the query. An
  // encoded "%23" survives, because components are decoded only after splitting.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::vector<std::pair<std::string, SecretString>> out;
  auto q = rest.find('?');
  if (q == std::string_view::npos) return out;
  std::string_view query = rest.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Only the first "=" separates name from value, so a secret written with its base32 padding
    // keeps it.
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;  // a name without a value
    std::string_view value = pair.substr(eq + 1);
    if (value.empty()) continue;  // empty values are dropped
    out.emplace_back(form_decode(pair.substr(0, eq)), SecretString(form_decode(value)));
  }
  return out;
}

// The first value of parameter `name`, or nullopt.
std::optional<SecretString> first_param(std::string_view uri, std::string_view name) {
  // Names match by exact letter case. As empty values were dropped earlier, "secret=&secret=ABC"
  // yields ABC.
  for (auto& [k, v] : query_params(uri))
    if (k == name) return std::move(v);
  return std::nullopt;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_otpauth(std::string_view text) {
  static constexpr std::string_view kScheme = "otpauth://";
  return text.size() >= kScheme.size() && ascii_lower(text.substr(0, kScheme.size())) == kScheme;
}

// A value from a file, fit to quote in a one-line message: printable ASCII
// only, and short.
std::string quoted_value(std::string_view v) {
  std::string out = "'";
  // Bytes of 0x80 and above fail this test whether char is signed or not. A quote inside the value
  // becomes "?", so it cannot appear to end the quoted text.
  for (char c : v.substr(0, 24)) out += (c >= 0x20 && c < 0x7f && c != '\'') ? c : '?';
  if (v.size() > 24) out += "…";
  return out + "'";
}

// A whole number written in plain decimal digits, within [lo, hi].
std::optional<int> small_number(std::string_view v, int lo, int hi) {
  // Six digits keep n at 999999 or below, so it cannot overflow, and still cover MAX_TOTP_PERIOD.
  // Signs and blanks are refused; a leading zero such as "08" is accepted.
  if (v.empty() || v.size() > 6) return std::nullopt;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < lo || n > hi) return std::nullopt;
  return n;
}

// totp_now relies on these limits: a period of at least 1 keeps its division defined, and the
// algorithm check lets its last branch stand for SHA1.
void check_params(const TotpParams& p) {
  if (p.algorithm != "SHA1" && p.algorithm != "SHA256" && p.algorithm != "SHA512")
    throw ValueError("TOTP algorithm " + quoted_value(p.algorithm) +
                     " is not supported: use SHA1, SHA256 or SHA512");
  if (p.digits < 6 || p.digits > 8) throw ValueError("TOTP codes have 6 to 8 digits");
  if (p.period < 1 || p.period > MAX_TOTP_PERIOD)
    throw ValueError("TOTP period must be 1 to " + std::to_string(MAX_TOTP_PERIOD) + " seconds");
}

// A to Z map to 0 to 25 and 2 to 7 to 26 to 31. Lower case gives -1, so the caller must convert it
// first.
int base32_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= '2' && c <= '7') return c - '2' + 26;
  return -1;
}

}  // namespace

SecretBytes _decode_secret(std::string_view secret) {
  SecretString text(trim(secret));
  // A URI without a secret parameter becomes an empty text and hence an empty key, which totp_now
  // rejects.
  if (is_otpauth(text)) text = first_param(text, "secret").value_or(SecretString());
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
  // Two characters are filled up to eight with six "=", which passes. One, three or six characters
  // would need 7, 5 or 2, which the check after the loop refuses.
  const std::size_t pad = clean.size() - data_len;

  SecretBytes out;
  out.reserve(data_len * 5 / 8 + 5);
  uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    int v = base32_value(padded[i]);
    if (v < 0) throw ValueError(kNotBase32Char);
    // "ME" has values 12 and 4, so acc is 12 * 32 + 4 = 388 with 10 bits; shifting out the 2 spare
    // bits gives the byte 97. Older bits simply run off the top of acc, since only the newest few
    // are read.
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

TotpParams totp_params(std::string_view secret) {
  TotpParams p;
  const std::string_view text = trim(secret);
  if (!is_otpauth(text)) return p;
  const std::string_view after = text.substr(std::string_view("otpauth://").size());
  // An otpauth type other than hotp is treated as time-based.
  if (ascii_lower(after.substr(0, after.find_first_of("/?#"))) == "hotp")
    throw ValueError("counter-based (HOTP) one-time codes are not supported, only time-based (TOTP)");
  bool seen_algorithm = false, seen_digits = false, seen_period = false;
  for (const auto& [name, value] : query_params(text)) {
    // The first of each counts, as for the secret.
    if (name == "algorithm" && !seen_algorithm) {
      seen_algorithm = true;
      std::string a;
      for (char c : value)
        if (c != '-') a += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      p.algorithm = a;
    } else if (name == "digits" && !seen_digits) {
      seen_digits = true;
      auto n = small_number(value, 6, 8);
      if (!n) throw ValueError("TOTP digits " + quoted_value(value) + " is not supported: codes have 6 to 8 digits");
      p.digits = *n;
    } else if (name == "period" && !seen_period) {
      seen_period = true;
      auto n = small_number(value, 1, MAX_TOTP_PERIOD);
      if (!n)
        throw ValueError("TOTP period " + quoted_value(value) + " is not supported: use 1 to " +
                         std::to_string(MAX_TOTP_PERIOD) + " seconds");
      p.period = *n;
    }
  }
  check_params(p);
  return p;
}

std::string totp_now(std::string_view secret, std::optional<double> time,
                     const std::optional<TotpParams>& given) {
  // When parameters are given, those in the URI are not parsed, so a bad value there raises no
  // error.
  const TotpParams p = given ? *given : totp_params(secret);
  check_params(p);
  const int period = p.period, digits = p.digits;
  double t = time ? *time
                  : std::chrono::duration<double>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  // The upper bound lies below 2^64, which keeps the conversion to uint64_t defined.
  if (!std::isfinite(t) || t < 0 || t >= 1.8e19)
    throw ValueError("TOTP time must be a moment after the Unix epoch");
  SecretBytes key = _decode_secret(secret);
  // An empty key would still give a code, but one that no server accepts.
  if (key.empty()) throw ValueError("TOTP secret is empty");

  // Whole seconds first, so that step boundaries are exact integer arithmetic.
  const uint64_t counter = static_cast<uint64_t>(std::floor(t)) / static_cast<uint64_t>(period);
  uint8_t msg[8];
  // The counter is hashed as eight bytes, most significant first: 1 becomes seven zero bytes and
  // then 01.
  for (int i = 7; i >= 0; --i) msg[7 - i] = static_cast<uint8_t>(counter >> (8 * i));
  Bytes mac;
  if (p.algorithm == "SHA256") {
    SecretBytes m = crypto::hmac_sha256(key.data(), key.size(), msg, sizeof msg);
    mac.assign(m.begin(), m.end());
  } else if (p.algorithm == "SHA512") {
    mac = crypto::hmac_sha512(key.data(), key.size(), msg, sizeof msg);
  } else {
    mac = crypto::hmac_sha1(key.data(), key.size(), msg, sizeof msg);
  }
  // The low four bits of the last byte choose where to read, at most 15. The four bytes then end
  // at index 18 or earlier, inside even the 20 bytes of a SHA-1 MAC.
  const std::size_t offset = mac.back() & 0x0f;
  // Masking the top bit keeps the number below 2^31.
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                          static_cast<uint32_t>(mac[offset + 3]);
  uint64_t modulus = 1;
  for (int i = 0; i < digits; ++i) modulus *= 10;
  // For six digits, 1200004321 leaves 4321, which is then filled up to "004321".
  std::string code = std::to_string(binary % modulus);
  if (code.size() < static_cast<std::size_t>(digits))
    code.insert(0, static_cast<std::size_t>(digits) - code.size(), '0');
  secure_wipe(mac.data(), mac.size());
  return code;
}

std::string otpauth_uri(std::string_view label, std::string_view base32_secret,
                        const TotpParams& params) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string_view s) {
    std::string out;
    for (char ch : s) {
      // The unsigned copy keeps the table index within 0 to 15 for bytes above 0x7f: 0xC3 becomes
      // "%C3".
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
          c == '.' || c == '_' || c == '~') {
        out += ch;
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
    return out;
  };
  // The key is encoded too: a field that holds "&digits=…" must not become
  // a parameter.
  SecretString key;
  // Blanks and padding can go because _decode_secret restores the padding when it reads the key.
  for (char c : base32_secret)
    if (c != ' ' && c != '=') key += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  std::string uri = "otpauth://totp/" + encode(label) + "?secret=" + encode(key);
  const TotpParams defaults;
  // A parameter left out here comes back as the same default from totp_params. Values are written
  // as given; their ranges are checked on reading.
  if (params.algorithm != defaults.algorithm) uri += "&algorithm=" + encode(params.algorithm);
  if (params.digits != defaults.digits) uri += "&digits=" + std::to_string(params.digits);
  if (params.period != defaults.period) uri += "&period=" + std::to_string(params.period);
  return uri;
}

}  // namespace tarnu::totp
