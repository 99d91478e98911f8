#include "recovery/recovery.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <unordered_map>

#include "base/errors.h"
#include "base/fileio.h"
#include "json/json.h"

namespace tarnu::recovery {

namespace {

// The derivations after the seed use fixed parameters: they are not stored
// anywhere a reader could take them from, so they can never change.
constexpr uint32_t kArgonTimeCost = 3;
constexpr uint32_t kArgonMemoryKiB = 65536;
constexpr uint32_t kArgonParallelism = 4;
constexpr uint32_t kSeedIterations = 2048;
constexpr const char* kBackupSaltLabel = "tnbak-recovery-v1:";

void wipe(std::string& s) { secure_wipe(s.data(), s.size()); }

// Overwrites the UTF-16 buffer of an ICU string that held a phrase.
void wipe(icu::UnicodeString& s) {
  int32_t cap = s.getCapacity();
  UChar* p = s.getBuffer(cap);
  if (p != nullptr) {
    secure_wipe(p, static_cast<std::size_t>(cap) * sizeof(UChar));
    s.releaseBuffer(0);
  }
}

const icu::Normalizer2& nfkd_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKDInstance(status);
  if (U_FAILURE(status) || n == nullptr)
    throw std::runtime_error(std::string("Unicode normalisation is unavailable: ") +
                             u_errorName(status));
  return *n;
}

// NFKD of UTF-8 text, optionally lower-cased afterwards. Invalid UTF-8 bytes
// become U+FFFD, which no word of the list contains.
std::string nfkd(const std::string& text, bool lower = false) {
  icu::UnicodeString in = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  icu::UnicodeString out = nfkd_normalizer().normalize(in, status);
  wipe(in);
  if (U_FAILURE(status)) throw std::runtime_error("Unicode normalisation failed");
  if (lower) out.toLower(icu::Locale::getRoot());
  std::string utf8;
  out.toUTF8String(utf8);
  wipe(out);
  return utf8;
}

// White space as text splitting treats it: Unicode White_Space plus the four
// information separators U+001C..U+001F.
bool is_space(UChar32 c) { return u_isUWhiteSpace(c) || (c >= 0x1c && c <= 0x1f); }

// Next code point of valid UTF-8 text (the output of nfkd), advancing `i`.
UChar32 next_code_point(const std::string& s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  UChar32 c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (int k = 1; k < len && i + static_cast<std::size_t>(k) < s.size(); ++k)
    c = (c << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(len);
  return c;
}

// Splits at every run of white space; leading and trailing runs give nothing.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::string current;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    UChar32 c = next_code_point(text, i);
    if (is_space(c)) {
      if (!current.empty()) words.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, start, i - start);
    }
  }
  if (!current.empty()) words.push_back(std::move(current));
  wipe(current);
  return words;
}

// The text without white space at either end.
std::string trim(const std::string& text) {
  std::size_t first = text.size(), last = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    if (!is_space(next_code_point(text, i))) {
      if (first == text.size()) first = start;
      last = i;
    }
  }
  return first == text.size() ? std::string() : text.substr(first, last - first);
}

void wipe(std::vector<std::string>& words) {
  for (auto& w : words) wipe(w);
}

struct Loaded {
  std::vector<std::string> words;
  std::unordered_map<std::string, int> index;
};

const Loaded& loaded() {
  // A failed load throws out of the initialiser, so the next call tries again.
  static const Loaded list = [] {
    Loaded l;
    l.words = _load_wordlist(_wordlist_candidates());
    for (std::size_t i = 0; i < l.words.size(); ++i) l.index.emplace(l.words[i], static_cast<int>(i));
    return l;
  }();
  return list;
}

bool valid_strength(int strength) {
  for (int s : VALID_STRENGTHS)
    if (s == strength) return true;
  return false;
}

// Bit `i` (most significant first) of a byte string.
int bit_at(const uint8_t* p, std::size_t i) { return (p[i / 8] >> (7 - i % 8)) & 1; }

}  // namespace

// ---------------------------------------------------------------- word list

std::vector<std::string> _wordlist_candidates() {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  std::error_code ec;
  // The running program's own directory first (the build tree, or an unpacked
  // folder that holds the list beside the programs), then share/tarnu beside
  // its bin directory, so an installed tree works wherever it was installed or
  // moved to; the prefix compiled in only after those.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && exe.has_parent_path()) {
    out.push_back((exe.parent_path() / WORDLIST_FILE).string());
    out.push_back((exe.parent_path().parent_path() / "share" / "tarnu" / WORDLIST_FILE).string());
  }
#ifdef TARNU_DATA_DIR
  out.push_back((fs::path(TARNU_DATA_DIR) / WORDLIST_FILE).string());
#endif
  fs::path cwd = fs::current_path(ec);
  out.push_back(ec ? std::string(WORDLIST_FILE) : (cwd / WORDLIST_FILE).string());
  return out;
}

std::vector<std::string> _load_wordlist(const std::vector<std::string>& candidates) {
  namespace fs = std::filesystem;
  const std::string* chosen = nullptr;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) {
      chosen = &c;
      break;
    }
  }
  if (chosen == nullptr) throw std::runtime_error("bip39_english.txt not found next to recovery");
  std::optional<std::string> text;
  try {
    text = read_file(*chosen);
  } catch (const FileError& e) {
    throw std::runtime_error("cannot read " + *chosen + ": " + e.reason());
  }
  if (!text) throw std::runtime_error("bip39_english.txt not found next to recovery");

  std::vector<std::string> words;
  std::size_t pos = 0;
  while (pos <= text->size()) {
    std::size_t nl = text->find('\n', pos);
    if (nl == std::string::npos) nl = text->size();
    std::string word = trim(text->substr(pos, nl - pos));
    if (!word.empty()) words.push_back(std::move(word));
    pos = nl + 1;
  }
  std::unordered_map<std::string, int> seen;
  for (const auto& w : words) seen.emplace(w, 0);
  if (words.size() != WORDLIST_SIZE || seen.size() != WORDLIST_SIZE)
    throw std::runtime_error("BIP-39 wordlist is corrupt: expected 2048 unique words");
  return words;
}

const std::vector<std::string>& wordlist() { return loaded().words; }

int word_index(const std::string& word) {
  const auto& index = loaded().index;
  auto it = index.find(word);
  return it == index.end() ? -1 : it->second;
}

// ---------------------------------------------------------------- phrases

std::string generate_mnemonic(int strength) {
  if (!valid_strength(strength))
    throw ValueError("strength must be one of (128, 160, 192, 224, 256)");
  SecretBytes entropy = crypto::random_key(static_cast<std::size_t>(strength / 8));
  return entropy_to_mnemonic(entropy);
}

std::string entropy_to_mnemonic(std::span<const uint8_t> entropy) {
  const std::size_t n = entropy.size();
  if (n < 16 || n > 32 || n % 4 != 0)
    throw ValueError("entropy must be 128–256 bits in 32-bit steps");
  const auto& words = wordlist();
  Bytes digest = crypto::sha256(entropy.data(), n);
  const std::size_t ent_bits = n * 8;
  const std::size_t total_bits = ent_bits + ent_bits / 32;
  std::string phrase;
  for (std::size_t group = 0; group < total_bits / 11; ++group) {
    int idx = 0;
    for (std::size_t b = group * 11; b < group * 11 + 11; ++b) {
      int bit = b < ent_bits ? bit_at(entropy.data(), b) : bit_at(digest.data(), b - ent_bits);
      idx = (idx << 1) | bit;
    }
    if (!phrase.empty()) phrase += ' ';
    phrase += words[static_cast<std::size_t>(idx)];
  }
  secure_wipe(digest.data(), digest.size());
  return phrase;
}

SecretBytes mnemonic_to_entropy(const std::string& phrase) {
  std::string normal = nfkd(phrase);
  std::vector<std::string> words = split_words(normal);
  wipe(normal);
  const std::size_t count = words.size();
  if (count < 12 || count > 24 || count % 3 != 0) {
    wipe(words);
    throw ValueError("mnemonic must be 12, 15, 18, 21 or 24 words");
  }
  std::vector<int> indices;
  indices.reserve(count);
  for (const auto& w : words) {
    int idx = word_index(w);
    if (idx < 0) {
      std::string message = "word not in BIP-39 wordlist: " + repr(w);
      wipe(words);
      throw ValueError(message);
    }
    indices.push_back(idx);
  }
  wipe(words);

  const std::size_t total_bits = count * 11;
  const std::size_t cs_bits = total_bits / 33;
  const std::size_t ent_bits = total_bits - cs_bits;
  SecretBytes entropy(ent_bits / 8, 0);
  uint32_t checksum = 0;
  for (std::size_t b = 0; b < total_bits; ++b) {
    int bit = (indices[b / 11] >> (10 - b % 11)) & 1;
    if (b < ent_bits)
      entropy[b / 8] = static_cast<uint8_t>(entropy[b / 8] | (bit << (7 - b % 8)));
    else
      checksum = (checksum << 1) | static_cast<uint32_t>(bit);
  }
  secure_wipe(indices.data(), indices.size() * sizeof(int));
  Bytes digest = crypto::sha256(entropy.data(), entropy.size());
  uint32_t expected = 0;
  for (std::size_t b = 0; b < cs_bits; ++b)
    expected = (expected << 1) | static_cast<uint32_t>(bit_at(digest.data(), b));
  if (expected != checksum)
    throw ValueError("mnemonic checksum mismatch — phrase is mistyped or invalid");
  return entropy;
}

bool validate_mnemonic(const std::string& phrase) {
  // Load the list outside the try: a missing list is not a wrong phrase.
  (void)wordlist();
  try {
    mnemonic_to_entropy(phrase);
    return true;
  } catch (const ValueError&) {
    return false;
  }
}

SecretBytes mnemonic_to_seed(const std::string& phrase, const std::string& passphrase) {
  mnemonic_to_entropy(phrase);
  std::string password = nfkd(phrase);
  Bytes salt = to_bytes("mnemonic" + nfkd(passphrase));
  SecretBytes seed = crypto::pbkdf2_sha512(reinterpret_cast<const uint8_t*>(password.data()),
                                           password.size(), salt, kSeedIterations, 64);
  wipe(password);
  secure_wipe(salt.data(), salt.size());
  return seed;
}

SecretBytes derive_recovery_key(const std::string& phrase, const Bytes& salt) {
  SecretBytes seed = mnemonic_to_seed(phrase);
  return crypto::argon2id(seed.data(), seed.size(), salt, kArgonTimeCost, kArgonMemoryKiB,
                          kArgonParallelism, 32);
}

crypto::X25519KeyPair recovery_backup_keypair(const std::string& phrase, const std::string& vault_id) {
  SecretBytes seed = mnemonic_to_seed(phrase);
  Bytes digest = crypto::sha256(std::string(kBackupSaltLabel) + vault_id);
  Bytes salt(digest.begin(), digest.begin() + 16);
  crypto::X25519KeyPair pair;
  pair.priv = crypto::argon2id(seed.data(), seed.size(), salt, kArgonTimeCost, kArgonMemoryKiB,
                               kArgonParallelism, 32);
  // The key exchange clamps the scalar (RFC 7748); the raw bytes are kept as derived.
  pair.pub = crypto::x25519_public_from_private(pair.priv);
  return pair;
}

// ---------------------------------------------------------------- backup codes

std::string generate_backup_code() {
  const auto& words = wordlist();
  std::string code;
  for (int i = 0; i < BACKUP_CODE_WORDS; ++i) {
    // 2048 is a power of two, so the low 11 bits of two random bytes are uniform.
    Bytes r = crypto::random_bytes(2);
    std::size_t idx = ((static_cast<std::size_t>(r[0]) << 8) | r[1]) & (WORDLIST_SIZE - 1);
    if (!code.empty()) code += ' ';
    code += words[idx];
  }
  return code;
}

std::string normalize_backup_code(const std::string& code) {
  if (!is_valid_utf8(code)) throw ValueError("backup code must be text");
  std::vector<std::string> words = split_words(nfkd(code, /*lower=*/true));
  if (words.size() != static_cast<std::size_t>(BACKUP_CODE_WORDS))
    throw ValueError("a backup code has " + std::to_string(BACKUP_CODE_WORDS) +
                     " words — this one has " + std::to_string(words.size()));
  std::string out;
  for (const auto& w : words) {
    if (word_index(w) < 0) throw ValueError("word not in the word list: " + repr(w));
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace tarnu::recovery
