/*
 * Manages locked memory for secrets, converts bytes to and from base64 and hex, and wraps OpenSSL
 * and argon2 for encryption, hashing, key derivation, key agreement and signatures. Text or
 * ciphertext that fails to decode or authenticate comes back as nullopt or false, while wrong key
 * sizes and library failures throw CryptoError, mostly through fail(), which also empties
 * OpenSSL's error queue. Fetched algorithms live in function statics for the whole process; cipher
 * contexts for one-call AES-GCM and the nonce batch are kept per thread. The streaming types need
 * their calls in order: construct, update with consecutive pieces, then finish once.
 */
#include "crypto/crypto.h"

#include <argon2.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <new>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
// Says only that the compiler can build the SSSE3 path; whether the running processor has it is
// asked separately in have_ssse3().
#define TARNU_B64_SSSE3 1
#endif

namespace tarnu {

// OPENSSL_cleanse is used because a plain memset just before memory is released may be removed by
// the optimiser. Null or a zero length does nothing.
void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

// Sets both the soft and the hard core limit to zero, so an unprivileged process cannot raise it
// again. The dumpable flag is needed as well, because Linux does not apply the size limit when
// cores are piped to a handler program.
void keep_secrets_out_of_core_dumps() noexcept {
  struct rlimit none {};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

namespace {
// Rounds up to a multiple of kSecretPageBytes, which must be a power of two for the mask to work.
// With 4096 as the page size, 1 gives 4096, 4096 stays 4096, 4097 gives 8192 and 0 stays 0.
std::size_t whole_pages(std::size_t bytes) {
  return (bytes + kSecretPageBytes - 1) & ~(kSecretPageBytes - 1);
}
}  // namespace

// Takes whole, page-aligned blocks because madvise and mlock act on pages: with a smaller block,
// unrelated heap data would share the locking and dump settings. Throws std::bad_alloc when memory
// runs out.
void* secret_pages_allocate(std::size_t bytes) {
  const std::size_t size = whole_pages(bytes);
  void* p = ::operator new(size, std::align_val_t{kSecretPageBytes});
  // Both are protection beyond what the process already has (no core dumps at
  // all): failures, e.g. over the memory-lock limit, are not errors.
  madvise(p, size, MADV_DONTDUMP);
  mlock(p, size);
  return p;
}

// `bytes` must be the amount given to secret_pages_allocate, since the same rounding is repeated
// to find the range to unlock. The page settings are undone before the delete, while the range
// still belongs to this block.
void secret_pages_free(void* p, std::size_t bytes) noexcept {
  const std::size_t size = whole_pages(bytes);
  munlock(p, size);
  // The heap hands these pages to other data next.
  madvise(p, size, MADV_DODUMP);
  ::operator delete(p, std::align_val_t{kSecretPageBytes});
}

namespace crypto {
namespace {

// Call this right after a failed OpenSSL call: it reports the oldest queued error and then drops
// the rest, so that a later, unrelated failure does not show a stale reason.
[[noreturn]] void fail(const char* what) {
  unsigned long code = ERR_get_error();
  std::string msg = what;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  throw CryptoError(msg);
}

// One deleter with an overload per OpenSSL type, so that Ptr<T> picks the matching free function
// at compile time. A new handle type needs its own overload here.
struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
template <class T>
using Ptr = std::unique_ptr<T, CtxFree>;

// Fetching an algorithm is costly in OpenSSL 3; fetch once per process. A vault
// with ten thousand entries performs tens of thousands of AES-GCM operations.
const EVP_CIPHER* aes_gcm() {
  // Initialised once, even when threads race to the first call, and never freed. A failed fetch is
  // remembered too, so each later call throws again.
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (c == nullptr) fail("AES-256-GCM unavailable");
  return c;
}
// Each branch has its own static, so a digest is fetched when first asked for. A name other than
// these three leaves m null and ends in fail().
const EVP_MD* md(const char* name) {
  EVP_MD* m = nullptr;
  if (std::strcmp(name, "SHA256") == 0) {
    static EVP_MD* s = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    m = s;
  } else if (std::strcmp(name, "SHA512") == 0) {
    static EVP_MD* s = EVP_MD_fetch(nullptr, "SHA512", nullptr);
    m = s;
  } else if (std::strcmp(name, "SHA1") == 0) {
    static EVP_MD* s = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    m = s;
  }
  if (m == nullptr) fail("digest unavailable");
  return m;
}

// b64_encode_at recognises the two alphabets by the address of these arrays, not by their content;
// a copy of the same characters would take the plain loop.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB64Url[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Encodes p[0..n) at `o`; returns the end. The padded form writes
// 4*ceil(n/3) characters, the unpadded one drops the '='.
#if defined(TARNU_B64_SSSE3)
// Twelve bytes to sixteen symbols per step with byte shuffles (the method of
// Muła and Lemire): the four 6-bit indices of each 3-byte group are moved
// into bytes, then turned into symbols by adding the offset of their range of
// the alphabet (A–Z, a–z, 0–9, and the two last symbols). Reads sixteen
// bytes per step, so it stops while sixteen remain; the plain loop finishes.
// Vaults and packages carry tens of megabytes of base64.
__attribute__((target("ssse3"))) std::size_t b64_encode_ssse3(const uint8_t* p, std::size_t n,
                                                               bool url, char*& o) {
  // _mm_set_epi8 lists bytes from the highest down, so in memory each group a, b, c becomes b, a,
  // c, b. That puts the bits of every 6-bit index next to each other inside one 16-bit half, ready
  // for the multiplications below.
  const __m128i shuffle = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Indexed by the `range` value computed below: 0 is a–z, 1 to 10 are the digits, 11 and 12 the
  // two last symbols, 13 is A–Z. Each entry is the symbol's code minus its index, for example 'a'
  // - 26 = 71.
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, static_cast<char>((url ? '-' : '+') - 62),
                    static_cast<char>((url ? '_' : '/') - 63), 'A', 0, 0);
  std::size_t i = 0;
  // With n = 28 the steps run at 0 and 12 and stop at 24, leaving 4 bytes. The returned position
  // is a multiple of 12, so the caller resumes on a 3-byte boundary.
  for (; i + 16 <= n; i += 12) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    in = _mm_shuffle_epi8(in, shuffle);
    // Keeping the high half of a 16-bit product acts as a right shift: by 10 for the lower half
    // and by 6 for the upper. This places the first and third index in bytes 0 and 2 of each
    // 32-bit lane.
    const __m128i hi = _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)),
                                       _mm_set1_epi32(0x04000040));
    // The low half of the product acts as a left shift, by 4 and by 8, placing the second and
    // fourth index in bytes 1 and 3. The bytes 4D 61 6E ("Man") thus give 19, 22, 5, 46.
    const __m128i lo = _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)),
                                       _mm_set1_epi32(0x01000010));
    const __m128i idx = _mm_or_si128(hi, lo);
    // The subtraction saturates at zero, so indices 0 to 51 give 0, 52 to 61 give 1 to 10, 62
    // gives 11 and 63 gives 12.
    __m128i range = _mm_subs_epu8(idx, _mm_set1_epi8(51));
    // Separates capitals from small letters, which both have range 0 so far: an index below 26
    // gets 13. Index 19 then yields 'A' + 19 = 'T', and index 46 keeps 0 and yields 71 + 46 = 'u'.
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), idx);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                     _mm_add_epi8(_mm_shuffle_epi8(offsets, range), idx));
    o += 16;
  }
  return i;
}

// The processor is asked once and the answer kept. Without this check the SSSE3 code would stop an
// older processor with an illegal instruction.
bool have_ssse3() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#endif

// The caller provides room for the whole text; no terminating zero is written. The fast path,
// where usable, handles the front, and the loop and tail below finish from the index it reached.
char* b64_encode_at(const uint8_t* p, std::size_t n, const char* alphabet, bool pad, char* o) {
  std::size_t i = 0;
#if defined(TARNU_B64_SSSE3)
  // The vector code knows just the two built-in alphabets and needs at least sixteen readable
  // bytes.
  if (n >= 16 && (alphabet == kB64 || alphabet == kB64Url) && have_ssse3())
    i = b64_encode_ssse3(p, n, alphabet == kB64Url, o);
#endif
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  // One byte fills two symbols, the second with four zero bits at its end: 4D becomes "TQ", or
  // "TQ==" with padding.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    if (pad) {
      *o++ = '=';
      *o++ = '=';
    }
  } else if (n - i == 2) {
    // Two bytes fill three symbols, the last with two zero bits at its end: 4D 61 becomes "TWE",
    // or "TWE=" with padding.
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8);
    *o++ = alphabet[(v >> 18) & 63];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    if (pad) *o++ = '=';
  }
  return o;
}

std::string b64_encode_with(const uint8_t* p, std::size_t n, const char* alphabet, bool pad) {
  // Written into a buffer of the final size: vaults carry megabytes of base64.
  std::string out(b64_length(n), '\0');
  // Cuts the string to what was written, because dropping the padding makes it shorter: one byte
  // gives 2 characters instead of 4.
  out.resize(static_cast<std::size_t>(b64_encode_at(p, n, alphabet, pad, out.data()) - out.data()));
  return out;
}

// Maps each possible byte to its 6-bit value, or to -1 when it is not a symbol. '=' is also -1, so
// a padding sign inside the body is refused by the decoder without a special test.
std::array<int8_t, 256> make_table(const char* alphabet) {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}

// The decoded length of `s` under the rules below, or nullopt when its length
// or padding is wrong.
std::optional<std::size_t> b64_decoded_length(std::string_view s, bool padded) {
  std::size_t n = s.size();
  std::size_t pad = 0;
  if (padded) {
    // At most two signs are counted as padding. In "A===" the third one therefore stays in the
    // body and is refused later as a non-symbol.
    if (n % 4 != 0) return std::nullopt;
    if (n >= 1 && s[n - 1] == '=') ++pad;
    if (n >= 2 && s[n - 2] == '=') ++pad;
  } else if (n % 4 == 1) {
    // One symbol left over carries six bits, too few for a byte.
    return std::nullopt;
  }
  std::size_t body = n - pad;
  // "TWFuTQ==" has 8 characters and 2 of padding, so a body of 6: one full group gives 3 bytes and
  // the 2 symbols left give 1, together 4.
  return body / 4 * 3 + (body % 4 ? body % 4 - 1 : 0);
}

// Decodes groups of four symbols; `padded` demands a length divisible by four with
// '=' padding, otherwise padding is forbidden. Non-zero leftover bits are refused,
// so every byte string has exactly one accepted text.
// Decodes into `out`, which has room for b64_decoded_length bytes and may
// start at s.data() or before it (each group is read before its bytes are
// written, and the bytes never overtake the text). False for any text the
// rules below refuse.
bool b64_decode_at(std::string_view s, const std::array<int8_t, 256>& t, bool padded, uint8_t* out) {
  // Bad lengths are refused before anything is written.
  if (!b64_decoded_length(s, padded)) return false;
  std::size_t pad = 0;
  if (padded) {
    if (!s.empty() && s.back() == '=') ++pad;
    if (s.size() >= 2 && s[s.size() - 2] == '=') ++pad;
  }
  const std::size_t body = s.size() - pad;
  std::size_t o = 0, i = 0;
  for (; i + 4 <= body; i += 4) {
    // All four symbols are read before the three bytes go out, which is what lets `out` overlap
    // the text. The cast keeps bytes above 127 from becoming negative indices.
    int a = t[static_cast<uint8_t>(s[i])], b = t[static_cast<uint8_t>(s[i + 1])];
    int c = t[static_cast<uint8_t>(s[i + 2])], d = t[static_cast<uint8_t>(s[i + 3])];
    // The OR is negative as soon as one value is -1. Groups before the bad one have already been
    // written, so after false the output must be discarded.
    if ((a | b | c | d) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6) | uint32_t(d);
    out[o++] = static_cast<uint8_t>(v >> 16);
    out[o++] = static_cast<uint8_t>(v >> 8);
    out[o++] = static_cast<uint8_t>(v);
  }
  std::size_t rest = body - i;
  if (rest == 1) return false;
  if (rest >= 2) {
    int a = t[static_cast<uint8_t>(s[i])], b = t[static_cast<uint8_t>(s[i + 1])];
    int c = rest == 3 ? t[static_cast<uint8_t>(s[i + 2])] : 0;
    if ((a | b | c) < 0) return false;
    uint32_t v = (uint32_t(a) << 18) | (uint32_t(b) << 12) | (uint32_t(c) << 6);
    // "TQ==" gives v = 4D0000 in hex, whose low 16 bits are zero, and decodes to 4D. "TR==" gives
    // 4D1000 and is refused, as it would otherwise be a second text for the same byte.
    if ((rest == 2 && (v & 0xffff)) || (rest == 3 && (v & 0xff))) return false;
    out[o++] = static_cast<uint8_t>(v >> 16);
    if (rest == 3) out[o++] = static_cast<uint8_t>(v >> 8);
  }
  return true;
}

// Works out the exact size first, so the result never has to be resized. Empty text is valid and
// gives an empty value, which differs from nullopt.
std::optional<Bytes> b64_decode_with(std::string_view s, const std::array<int8_t, 256>& t,
                                     bool padded) {
  const std::optional<std::size_t> length = b64_decoded_length(s, padded);
  if (!length) return std::nullopt;
  Bytes out(*length);
  if (!b64_decode_at(s, t, padded, out.data())) return std::nullopt;
  return out;
}

// Serves X25519 and Ed25519, whose raw private keys are both 32 bytes. The size error is thrown
// directly because OpenSSL has queued no reason at that point.
Ptr<EVP_PKEY> raw_private(int type, const SecretBytes& priv) {
  if (priv.size() != 32) throw CryptoError("private key must be 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(type, nullptr, priv.data(), priv.size());
  if (k == nullptr) fail("invalid private key");
  return Ptr<EVP_PKEY>(k);
}
Ptr<EVP_PKEY> raw_public(int type, const Bytes& pub) {
  if (pub.size() != 32) throw CryptoError("public key must be 32 bytes");
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(type, nullptr, pub.data(), pub.size());
  if (k == nullptr) fail("invalid public key");
  return Ptr<EVP_PKEY>(k);
}
// `len` goes in as the buffer's capacity and comes back as the bytes written, so it is checked
// again after the call.
Bytes public_of(EVP_PKEY* k) {
  Bytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(k, out.data(), &len) != 1 || len != 32) fail("public key export");
  return out;
}
SecretBytes private_of(EVP_PKEY* k) {
  SecretBytes out(32);
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_private_key(k, out.data(), &len) != 1 || len != 32) fail("private key export");
  return out;
}
// keygen allocates into k only on success; the generating context is freed on every path by its
// Ptr.
Ptr<EVP_PKEY> generate(int type) {
  EVP_PKEY* k = nullptr;
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &k) != 1)
    fail("key generation");
  return Ptr<EVP_PKEY>(k);
}

SecretBytes pbkdf2(const char* digest, const uint8_t* secret, std::size_t n, const Bytes& salt,
                   uint64_t iterations, std::size_t out_len) {
  // OpenSSL takes the count as an int, so the upper bound is the largest 32-bit signed value;
  // anything above it would change in the cast below.
  if (iterations == 0 || iterations > 0x7fffffff) throw CryptoError("iteration count out of range");
  SecretBytes out(out_len);
  // Gives OpenSSL a valid address when the secret or salt is empty, since the pointer of an empty
  // buffer may be null.
  static const uint8_t empty = 0;
  if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(n ? secret : &empty), static_cast<int>(n),
                        salt.empty() ? &empty : salt.data(), static_cast<int>(salt.size()),
                        static_cast<int>(iterations), md(digest), static_cast<int>(out_len),
                        out.data()) != 1)
    fail("PBKDF2 failed");
  return out;
}

// Out is chosen by the caller, so a result can land directly in SecretBytes or in plain Bytes
// without a copy through the other type.
template <class Out>
Out hmac(const char* digest, const uint8_t* key, std::size_t key_len, const uint8_t* msg,
         std::size_t n) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  if (mac == nullptr) fail("HMAC unavailable");
  Ptr<EVP_MAC_CTX> ctx(EVP_MAC_CTX_new(mac));
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_end()};
  static const uint8_t empty = 0;
  // A null key tells EVP_MAC_init that no key is being set, so an empty key must be passed as a
  // real address with length zero.
  if (!ctx || EVP_MAC_init(ctx.get(), key_len ? key : &empty, key_len, params) != 1 ||
      EVP_MAC_update(ctx.get(), n ? msg : &empty, n) != 1)
    fail("HMAC failed");
  // Sized for the longest digest and then cut to the real one: 20 bytes for SHA1, 32 for SHA256,
  // 64 for SHA512.
  Out out(EVP_MAX_MD_SIZE);
  std::size_t len = 0;
  if (EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) fail("HMAC failed");
  out.resize(len);
  return out;
}

}  // namespace

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  if (n != 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) fail("random source failed");
  return out;
}

// Draws 256 nonces, 3072 bytes, from the random source at once and hands them out in turn, which
// saves a call per encryption. Each thread has its own batch, so no lock is needed.
Bytes fresh_nonce() {
  constexpr std::size_t kNonce = 12, kBatch = 256 * kNonce;
  struct Batch {
    uint8_t bytes[kBatch];
    std::size_t used = kBatch;
    pid_t pid = 0;
  };
  thread_local Batch batch;
  const pid_t pid = getpid();
  // A forked child inherits the batch. Without the pid test, parent and child would hand out the
  // same nonces, and repeating a nonce under one key breaks AES-GCM. `used` starts at kBatch, so
  // the first call fills the batch.
  if (batch.used == kBatch || batch.pid != pid) {
    if (RAND_bytes(batch.bytes, static_cast<int>(kBatch)) != 1) fail("random source failed");
    // Updated only after the fill succeeded, so a call that threw is followed by another attempt
    // to fill.
    batch.used = 0;
    batch.pid = pid;
  }
  Bytes out(batch.bytes + batch.used, batch.bytes + batch.used + kNonce);
  // Handed out once: the batch forgets it.
  std::memset(batch.bytes + batch.used, 0, kNonce);
  batch.used += kNonce;
  return out;
}

// Draws from OpenSSL's separate generator for private values, so that key material does not share
// a stream with the public output of random_bytes.
SecretBytes random_key(std::size_t n) {
  SecretBytes out(n);
  if (n != 0 && RAND_priv_bytes(out.data(), static_cast<int>(n)) != 1) fail("random source failed");
  return out;
}

std::string uuid4_hex() {
  Bytes b = random_bytes(16);
  // The high half of byte 6 becomes version 4 (AB turns into 4B), and the top two bits of byte 8
  // become binary 10 (FF turns into BF). The result is 32 hex digits without dashes.
  b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
  return hex(b);
}

std::string hex(const uint8_t* p, std::size_t n) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (std::size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

// Accepts both letter cases; an odd length or any other character gives nullopt, and empty text
// gives empty bytes. "4d" is 4 * 16 + 13 = 77.
std::optional<Bytes> unhex(std::string_view s) {
  if (s.size() % 2 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(s.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = val(s[2 * i]), lo = val(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string b64encode(const uint8_t* p, std::size_t n) { return b64_encode_with(p, n, kB64, true); }
// Writes 4 characters for every started group of 3 bytes and no terminating zero; `out` must have
// that room.
void b64encode_into(const uint8_t* p, std::size_t n, char* out) { b64_encode_at(p, n, kB64, true, out); }
std::optional<Bytes> b64decode(std::string_view s) {
  static const auto table = make_table(kB64);
  return b64_decode_with(s, table, true);
}
std::optional<std::size_t> b64decoded_length(std::string_view s) { return b64_decoded_length(s, true); }
// Size `out` with b64decoded_length first. When decoding in place, a false result can leave the
// start of the text already overwritten.
bool b64decode_into(std::string_view s, uint8_t* out) {
  static const auto table = make_table(kB64);
  return b64_decode_at(s, table, true, out);
}
std::string b64url_encode(const uint8_t* p, std::size_t n) {
  return b64_encode_with(p, n, kB64Url, false);
}
// Takes unpadded text alone: "TQ" decodes, "TQ==" is refused, because '=' is not in the table.
std::optional<Bytes> b64url_decode(std::string_view s) {
  static const auto table = make_table(kB64Url);
  return b64_decode_with(s, table, false);
}

// The time taken depends on the lengths but not on where the contents differ. Two empty inputs are
// equal, and their pointers are not looked at.
bool ct_equal(const uint8_t* a, std::size_t na, const uint8_t* b, std::size_t nb) {
  if (na != nb) return false;
  if (na == 0) return true;
  return CRYPTO_memcmp(a, b, na) == 0;
}

// Returns the ciphertext followed by the 16-byte tag, so 5 bytes of text give 21. The nonce is not
// part of the result, and it must not repeat under the same key.
Bytes aes_gcm_seal(const uint8_t* key, std::size_t key_len, const Bytes& nonce, const uint8_t* pt,
                   std::size_t pt_len, const uint8_t* aad, std::size_t aad_len) {
  if (key_len != 32) throw CryptoError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != 12) throw CryptoError("AES-GCM nonce must be 12 bytes");
  // Reused by later calls on this thread to save an allocation; the init below sets a new key and
  // nonce each time.
  thread_local Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  Bytes out(pt_len + 16);
  int len = 0;
  if (EVP_EncryptInit_ex2(ctx.get(), aes_gcm(), key, nonce.data(), nullptr) != 1) fail("AES-GCM init");
  // A null output pointer is how EVP is told that the input is associated data. It has to come
  // before any text.
  if (aad_len != 0 && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_len)) != 1)
    fail("AES-GCM aad");
  if (pt_len != 0 &&
      EVP_EncryptUpdate(ctx.get(), out.data(), &len, pt, static_cast<int>(pt_len)) != 1)
    fail("AES-GCM encrypt");
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + pt_len, &len) != 1) fail("AES-GCM final");
  // The tag exists only once the final call has run. GCM's final call writes no bytes itself, so
  // the space after the ciphertext is still free for it.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, out.data() + pt_len) != 1)
    fail("AES-GCM tag");
  return out;
}

AesGcmStream::AesGcmStream(const SecretBytes& key, const Bytes& nonce, const Bytes& aad) : ctx_(nullptr) {
  if (key.size() != 32) throw CryptoError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != 12) throw CryptoError("AES-GCM nonce must be 12 bytes");
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_gcm(), key.data(), nonce.data(), nullptr) != 1)
    fail("AES-GCM init");
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1)
    fail("AES-GCM aad");
  // Ownership moves to the object last: if the constructor throws earlier, the destructor does not
  // run and the Ptr frees the context instead.
  ctx_ = ctx.release();
}

AesGcmStream::~AesGcmStream() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// May be called repeatedly; the pieces form one message, and their sizes do not affect the result.
// `out` needs room for n bytes.
void AesGcmStream::update(const uint8_t* in, std::size_t n, uint8_t* out) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  // EVP takes int lengths; GCM writes exactly as many bytes as it reads.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  while (n != 0) {
    // Long input goes in steps of at most 1 GiB, so 2.5 GiB takes three calls.
    const std::size_t step = n < kStep ? n : kStep;
    int len = 0;
    if (EVP_EncryptUpdate(ctx, out, &len, in, static_cast<int>(step)) != 1 ||
        static_cast<std::size_t>(len) != step)
      fail("AES-GCM encrypt");
    in += step;
    out += step;
    n -= step;
  }
}

// Call once, after the last update. `none` is there because the final call wants an output
// address, although GCM writes nothing to it.
void AesGcmStream::finish(uint8_t tag[16]) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(ctx_);
  uint8_t none[16];
  int len = 0;
  if (EVP_EncryptFinal_ex(ctx, none, &len) != 1) fail("AES-GCM final");
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag) != 1) fail("AES-GCM tag");
}

std::optional<SecretBytes> aes_gcm_open(const uint8_t* key, std::size_t key_len,
                                        const Bytes& nonce, const uint8_t* ct, std::size_t ct_len,
                                        const uint8_t* aad, std::size_t aad_len) {
  if (key_len != 32) throw CryptoError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != 12) throw CryptoError("AES-GCM nonce must be 12 bytes");
  // Shorter than a tag cannot be a sealed message, and the subtraction below would wrap around.
  // Exactly 16 bytes is a valid empty message.
  if (ct_len < 16) return std::nullopt;
  thread_local Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  std::size_t body = ct_len - 16;
  // The text is decrypted before the tag is checked, so it stays in this local buffer and is
  // dropped if the check fails.
  SecretBytes out(body);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), aes_gcm(), key, nonce.data(), nullptr) != 1) fail("AES-GCM init");
  if (aad_len != 0 && EVP_DecryptUpdate(ctx.get(), nullptr, &len, aad, static_cast<int>(aad_len)) != 1)
    fail("AES-GCM aad");
  if (body != 0 && EVP_DecryptUpdate(ctx.get(), out.data(), &len, ct, static_cast<int>(body)) != 1)
    fail("AES-GCM decrypt");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16,
                          const_cast<uint8_t*>(ct + body)) != 1)
    fail("AES-GCM tag");
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    // A failed tag is an ordinary answer here, so its queued error must not turn up in a later
    // fail().
    ERR_clear_error();
    return std::nullopt;
  }
  return out;
}

// Checks the nonce's size here because the pointer version it calls receives no nonce length and
// reads 12 bytes.
bool aes_gcm_open_in_place(const SecretBytes& key, const Bytes& nonce, uint8_t* data,
                           std::size_t len, const uint8_t* aad, std::size_t aad_len) {
  if (key.size() != 32) throw CryptoError("AES-256-GCM key must be 32 bytes");
  if (nonce.size() != 12) throw CryptoError("AES-GCM nonce must be 12 bytes");
  return aes_gcm_open_in_place(key.data(), key.size(), nonce.data(), data, len, aad, aad_len);
}

// On true, the first len - 16 bytes of `data` are the plaintext and the tag still follows them. On
// false with len of at least 16, `data` has already been overwritten with unauthenticated output
// and must not be used.
bool aes_gcm_open_in_place(const uint8_t* key, std::size_t key_len, const uint8_t* nonce,
                           uint8_t* data, std::size_t len, const uint8_t* aad, std::size_t aad_len) {
  if (key_len != 32) throw CryptoError("AES-256-GCM key must be 32 bytes");
  if (len < 16) return false;
  thread_local Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) fail("cipher context");
  const std::size_t body = len - 16;
  uint8_t tag[16];
  std::memcpy(tag, data + body, 16);
  int out_len = 0;
  if (EVP_DecryptInit_ex2(ctx.get(), aes_gcm(), key, nonce, nullptr) != 1)
    fail("AES-GCM init");
  if (aad_len != 0 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &out_len, aad, static_cast<int>(aad_len)) != 1)
    fail("AES-GCM aad");
  // EVP takes int lengths; GCM writes exactly as many bytes as it reads, so
  // the output may be the input itself.
  constexpr std::size_t kStep = std::size_t{1} << 30;
  for (std::size_t done = 0; done < body;) {
    const std::size_t step = body - done < kStep ? body - done : kStep;
    if (EVP_DecryptUpdate(ctx.get(), data + done, &out_len, data + done, static_cast<int>(step)) != 1)
      fail("AES-GCM decrypt");
    done += step;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag) != 1) fail("AES-GCM tag");
  if (EVP_DecryptFinal_ex(ctx.get(), data + body, &out_len) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

Bytes sha256(const uint8_t* p, std::size_t n) {
  Bytes out(32);
  unsigned int len = 0;
  static const uint8_t empty = 0;
  if (EVP_Digest(n ? p : &empty, n, out.data(), &len, md("SHA256"), nullptr) != 1) fail("SHA-256");
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex2(static_cast<EVP_MD_CTX*>(ctx_), md("SHA256"), nullptr) != 1)
    fail("SHA-256");
}
Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }
void Sha256::update(const uint8_t* p, std::size_t n) {
  if (n != 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), p, n) != 1) fail("SHA-256");
}
// Ends the computation: the context is not set up again, so neither update nor a second finish may
// follow.
Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1) fail("SHA-256");
  return out;
}

SecretBytes hmac_sha256(const uint8_t* key, std::size_t key_len, const uint8_t* msg, std::size_t n) {
  return hmac<SecretBytes>("SHA256", key, key_len, msg, n);
}
Bytes hmac_sha1(const uint8_t* key, std::size_t key_len, const uint8_t* msg, std::size_t n) {
  return hmac<Bytes>("SHA1", key, key_len, msg, n);
}
Bytes hmac_sha512(const uint8_t* key, std::size_t key_len, const uint8_t* msg, std::size_t n) {
  return hmac<Bytes>("SHA512", key, key_len, msg, n);
}

SecretBytes hkdf_sha256(const uint8_t* ikm, std::size_t ikm_len, const Bytes& salt,
                        std::string_view info, std::size_t out_len) {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) fail("HKDF unavailable");
  Ptr<EVP_KDF_CTX> ctx(EVP_KDF_CTX_new(kdf));
  if (!ctx) fail("HKDF context");
  // Five slots cover digest, key, info, the optional salt and the end mark. The entries hold
  // pointers, so the inputs must stay alive until the derive call.
  OSSL_PARAM params[5];
  int i = 0;
  params[i++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(ikm), ikm_len);
  params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                                  info.size());
  // An absent salt is RFC 5869's string of HashLen zero bytes; OpenSSL does the same
  // when no salt is passed.
  if (!salt.empty())
    params[i++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                                    const_cast<uint8_t*>(salt.data()), salt.size());
  params[i] = OSSL_PARAM_construct_end();
  SecretBytes out(out_len);
  // HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes; a larger out_len fails here and
  // throws.
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) fail("HKDF failed");
  return out;
}

SecretBytes pbkdf2_sha256(const uint8_t* secret, std::size_t n, const Bytes& salt,
                          uint64_t iterations, std::size_t out_len) {
  return pbkdf2("SHA256", secret, n, salt, iterations, out_len);
}
SecretBytes pbkdf2_sha512(const uint8_t* secret, std::size_t n, const Bytes& salt,
                          uint64_t iterations, std::size_t out_len) {
  return pbkdf2("SHA512", secret, n, salt, iterations, out_len);
}

// memory_kib counts KiB, so 65536 means 64 MiB. The null and 0 arguments ask for the raw hash
// without the encoded text form. Parameters outside the library's limits, such as a salt under 8
// bytes, throw with the library's own message, as argon2 does not use OpenSSL's error queue.
SecretBytes argon2id(const uint8_t* secret, std::size_t n, const Bytes& salt, uint32_t time_cost,
                     uint32_t memory_kib, uint32_t parallelism, std::size_t out_len) {
  SecretBytes out(out_len);
  int rc = argon2_hash(time_cost, memory_kib, parallelism, secret, n, salt.data(), salt.size(),
                       out.data(), out.size(), nullptr, 0, Argon2_id, ARGON2_VERSION_13);
  if (rc != ARGON2_OK) throw CryptoError(argon2_error_message(rc));
  return out;
}

X25519KeyPair x25519_generate() {
  auto k = generate(EVP_PKEY_X25519);
  return {private_of(k.get()), public_of(k.get())};
}
Bytes x25519_public_from_private(const SecretBytes& priv) {
  return public_of(raw_private(EVP_PKEY_X25519, priv).get());
}
// Imports the private key for this one agreement; to agree with several peers, keep an
// X25519Private and import it once.
SecretBytes x25519_shared(const SecretBytes& priv, const Bytes& peer_pub) {
  return X25519Private(priv).shared(peer_pub);
}

// The object owns the released key until its destructor frees it.
X25519Private::X25519Private(const SecretBytes& priv)
    : key_(raw_private(EVP_PKEY_X25519, priv).release()) {}

X25519Private::~X25519Private() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// Uses a new context per call and leaves the stored key unchanged. OpenSSL refuses a peer key that
// leads to an all-zero secret, which ends in a CryptoError.
SecretBytes X25519Private::shared(const Bytes& peer_pub) const {
  auto peer = raw_public(EVP_PKEY_X25519, peer_pub);
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(static_cast<EVP_PKEY*>(key_), nullptr));
  std::size_t len = 32;
  SecretBytes out(32);
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32)
    fail("X25519 agreement failed");
  return out;
}

Ed25519KeyPair ed25519_generate() {
  auto k = generate(EVP_PKEY_ED25519);
  return {private_of(k.get()), public_of(k.get())};
}
Bytes ed25519_public_from_private(const SecretBytes& priv) {
  return public_of(raw_private(EVP_PKEY_ED25519, priv).get());
}
Bytes ed25519_sign(const SecretBytes& priv, const uint8_t* msg, std::size_t n) {
  auto k = raw_private(EVP_PKEY_ED25519, priv);
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  Bytes sig(64);
  std::size_t len = sig.size();
  // No digest is named because Ed25519 does its own hashing. It also needs the whole message in
  // one call, so there is no update and final pair.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, msg, n) != 1)
    fail("Ed25519 signing failed");
  sig.resize(len);
  return sig;
}
bool ed25519_verify(const Bytes& pub, const uint8_t* msg, std::size_t n, const Bytes& sig) {
  // Wrong sizes count as a failed verification; tested first, they do not reach the size exception
  // in raw_public.
  if (pub.size() != 32 || sig.size() != 64) return false;
  auto k = raw_public(EVP_PKEY_ED25519, pub);
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, k.get()) != 1) {
    ERR_clear_error();
    return false;
  }
  // The call returns 0 for a wrong signature and may return a negative value on error, so just 1
  // counts as valid.
  bool ok = EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg, n) == 1;
  ERR_clear_error();
  return ok;
}

}  // namespace crypto
}  // namespace tarnu
