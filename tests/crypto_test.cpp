// The crypto wrappers and the encrypted-blob helpers, checked against published
// vectors and against outputs of other tools (the argon2 and Python reference
// programs), not against themselves.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include <openssl/evp.h>

#include "crypto/crypto.h"
#include "crypto/secret.h"
#include "tarnu/envelope.h"

using namespace tarnu;

namespace {

// Lets key material and digests be compared as text with the hex literals the published vectors
// come in.
std::string hexs(const SecretBytes& b) { return crypto::hex(b.data(), b.size()); }
// The result is dereferenced unchecked, so pass only well-formed hex: an even number of hex
// digits.
Bytes unhex(const std::string& s) { return *crypto::unhex(s); }

TEST(Base64, EncodesWithPadding) {
  // Lengths 1, 2 and 3 show the three endings: "f" takes two '=', "fo" one, "foo" none. The last
  // case has the high bit set in every byte: ff fe fd splits into the six-bit values 63, 63, 59,
  // 61, which are "//79".
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& [plain, text] : cases) {
    EXPECT_EQ(_b64e(to_bytes(plain)), text);
    EXPECT_EQ(_b64d(text), to_bytes(plain)) << text;
  }
}

TEST(Base64, StrictDecodingRefusesWhatItWouldHaveToRepair) {
  // "Zh==" and "Zm9=" have the right length and padding but set bits that no byte uses. 'h' is 33
  // (100001) and one byte needs only its top two bits, so only "Zg==" with zeros there is
  // accepted. The '-' and '_' cases belong to the other alphabet.
  const char* bad[] = {"Zm9v\n",  "Zm9v YmFy", "Zg=",  "Zg",   "Zm9vY", "Zm9v====",
                       "Zh==",    "Zm9=",      "Z===", "Zm-v", "Zm_v",  "=Zm9",
                       "Zm9v\r\n", "ab=c"};
  for (const char* text : bad) EXPECT_THROW(_b64d(text), ValueError) << text;
}

TEST(Base64, UrlSafeHasNoPadding) {
  // fb ff gives the values 62, 63 and 60, so the two characters that differ between the alphabets
  // both appear: "-_8" here, "+/8=" in the standard one.
  Bytes b = {0xfb, 0xff};
  EXPECT_EQ(crypto::b64url_encode(b.data(), b.size()), "-_8");
  EXPECT_EQ(*crypto::b64url_decode("-_8"), b);
  EXPECT_FALSE(crypto::b64url_decode("-_8="));
}

TEST(Kdf, Argon2idMatchesReferenceImplementation) {
  // Published example of the reference argon2 tool: "password", "somesalt",
  // t=2, m=64 MiB, p=1, version 0x13.
  std::string pw = "password";
  auto out = crypto::argon2id(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                              to_bytes("somesalt"), 2, 65536, 1);
  EXPECT_EQ(hexs(out), "09316115d5cf24ed5a15a31a3ba326e5cf32edc24702987c02b6566f61913cf7");
}

TEST(Kdf, Argon2idRejectsShortSaltWithLibraryMessage) {
  std::string pw = "password";
  try {
    // The empty salt has to end in CryptoError. A normal return reaches FAIL, and an exception of
    // another type leaves the try block and fails the test too.
    crypto::argon2id(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(), Bytes{}, 3, 65536, 4);
    FAIL() << "empty salt accepted";
  } catch (const crypto::CryptoError& e) {
    EXPECT_STREQ(e.what(), "Salt is too short");
  }
}

TEST(Kdf, Pbkdf2Sha256MatchesRfc7914) {
  std::string pw = "passwd";
  // 64 bytes are two SHA-256 outputs, so the second derived block is checked as well as the first.
  auto out = crypto::pbkdf2_sha256(reinterpret_cast<const uint8_t*>(pw.data()), pw.size(),
                                   to_bytes("salt"), 1, 64);
  EXPECT_EQ(hexs(out),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

TEST(Mac, HmacSha256MatchesRfc4231Case2) {
  std::string key = "Jefe", msg = "what do ya want for nothing?";
  auto out = crypto::hmac_sha256(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                                 reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
  EXPECT_EQ(hexs(out), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

// The prepared MAC (many messages under one key) against RFC 4231: a short
// key, a key longer than the hash block (hashed first), and one message
// after another under the same prepared key.
TEST(Mac, PreparedHmacSha256MatchesRfc4231) {
  struct Case {
    std::string key_hex, msg, mac;
  };
  // The 262 'a' digits decode to 131 bytes of 0xaa, more than the 64-byte SHA-256 block, so that
  // key is the one hashed first. The others, 4 and 20 bytes, fit in the block.
  const Case cases[] = {
      {"4a656665", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(262, 'a'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
  };
  for (const Case& c : cases) {
    const Bytes raw = unhex(c.key_hex);
    // The object is const and used twice: a MAC must leave the prepared key state as it found it,
    // or the second call below would give another value.
    const crypto::HmacSha256 mac(SecretBytes(raw.begin(), raw.end()));
    EXPECT_EQ(mac.hex_mac(c.msg), c.mac) << c.msg;
    EXPECT_EQ(mac.hex_mac(c.msg), c.mac) << "second message under the same key";
  }
}

TEST(Hash, ShortTextHashMatchesOneShot) {
  // The empty text passes a length of zero, "abc" fits in one block, and 200 bytes fill three
  // 64-byte blocks and leave 8 over.
  for (std::string text : {std::string(), std::string("abc"), std::string(200, 'x')}) {
    uint8_t out[32];
    crypto::sha256_into(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out);
    EXPECT_EQ(crypto::hex(out, 32), crypto::hex(crypto::sha256(text))) << text.size();
  }
}

TEST(Hash, Sha256OfAbc) {
  EXPECT_EQ(crypto::hex(crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A plaintext sealed in pieces gives the very bytes of the one-piece seal,
// whatever the cut points (pieces of one byte, empty pieces, one piece).
TEST(AesGcm, StreamInPiecesEqualsOneShot) {
  const SecretBytes key(32, 7);
  const Bytes nonce = unhex("cafebabefacedbaddecaf888");
  const Bytes aad = to_bytes("bundle|agent-1");
  std::string pt;
  for (int i = 0; i < 1000; ++i) pt += static_cast<char>('a' + i % 26);
  const Bytes expected = crypto::aes_gcm_seal(key.data(), key.size(), nonce,
                                              reinterpret_cast<const uint8_t*>(pt.data()), pt.size(),
                                              aad.data(), aad.size());
  // Cuts are end offsets and must not decrease, because each piece length is the unsigned cut -
  // at. With the final 1000 appended, {17, 17, 999} gives pieces of 17, 0, 982 and 1 bytes.
  for (std::vector<std::size_t> cuts : {std::vector<std::size_t>{}, {0, 1, 2, 3, 500}, {17, 17, 999}}) {
    crypto::AesGcmStream stream(key, nonce, aad);
    // GCM ciphertext is as long as its plaintext, so each piece goes to the offset it was read
    // from. The extra 16 bytes hold the tag, which finish writes at offset 1000.
    Bytes out(pt.size() + 16);
    std::size_t at = 0;
    // Closes the last piece at the end of the text; with no cuts listed, this makes the whole text
    // one piece.
    cuts.push_back(pt.size());
    for (std::size_t cut : cuts) {
      stream.update(reinterpret_cast<const uint8_t*>(pt.data()) + at, cut - at, out.data() + at);
      at = cut;
    }
    stream.finish(out.data() + pt.size());
    EXPECT_EQ(crypto::hex(out), crypto::hex(expected)) << cuts.size();
  }
}

// A string's buffer is wiped as it is when the scope ends, after it grew.
TEST(WipeOnExit, WipesAStringWhereItIsWhenTheScopeEnds) {
  std::string text = "short";
  {
    // The guard needs a name: an unnamed temporary would be destroyed at the end of this
    // statement, before the text grows.
    const auto wipe = wipe_on_exit(text);
    // Growing to 5000 characters moves the text to a larger buffer. A guard that had kept the
    // pointer or length of "short" would miss it.
    text.assign(5000, 's');
  }
  // The wipe overwrites the characters but keeps the size, so 5000 zero bytes are expected, not an
  // empty string.
  EXPECT_EQ(text, std::string(5000, '\0'));
}

TEST(Base64, EncodeIntoMatchesEncode) {
  const std::string text = "any carnal pleas";
  for (std::size_t n = 0; n <= text.size(); ++n) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    // The caller sizes the buffer exactly. '?' is not a base64 symbol, so a position left
    // unwritten shows up in the comparison.
    std::string into(crypto::b64_length(n), '?');
    crypto::b64encode_into(p, n, into.data());
    EXPECT_EQ(into, crypto::b64encode(p, n)) << n;
  }
}

TEST(Base64, AgreesWithOpenSslAtEveryLengthAndEveryByte) {
  // Long inputs go sixteen symbols a step where the processor has SSSE3;
  // each length up to a few steps (every way the tail can fall to the plain
  // loop) and every byte value, in both alphabets, against OpenSSL's own
  // encoder.
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 100; ++n) lengths.push_back(n);
  for (std::size_t n = 250; n <= 420; ++n) lengths.push_back(n);
  // 4095 is a multiple of 3 and ends without padding; 4096 and 100003 each leave one byte over and
  // end in "==".
  for (std::size_t n : {4095u, 4096u, 100003u}) lengths.push_back(n);
  for (std::size_t n : lengths) {
    Bytes data = crypto::random_bytes(n);
    // Up to 256 bytes the random data is replaced by 0, 1, 2 and so on, so length 256 holds every
    // byte value once. Longer inputs stay random.
    for (std::size_t i = 0; i < n && n <= 256; ++i) data[i] = static_cast<uint8_t>(i);
    // EVP_EncodeBlock also writes a terminating NUL, hence the + 1. It returns the length without
    // it, and the resize cuts to that: for n = 4, room for 9 and a result of 8.
    std::string expected(4 * ((n + 2) / 3) + 1, '\0');
    expected.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(expected.data()), data.data(), static_cast<int>(n))));
    EXPECT_EQ(crypto::b64encode(data), expected) << n;
    std::string url = expected;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // Cuts after the last character that is not '=': in "Zg==" that is index 1, so the erase
    // starts at 2 and leaves "Zg".
    url.erase(url.find_last_not_of('=') + 1);
    if (n == 0) url.clear();
    EXPECT_EQ(crypto::b64url_encode(data.data(), n), url) << n;
  }
}

TEST(AesGcm, MatchesGcmSpecTestCase16) {
  // AES-256-GCM test case 16 of McGrew & Viega's GCM paper, 60-byte
  // plaintext with 20 bytes of associated data and a 96-bit IV.
  Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  Bytes iv = unhex("cafebabefacedbaddecaf888");
  Bytes pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
      "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
  Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes out = crypto::aes_gcm_seal(key.data(), key.size(), iv, pt.data(), pt.size(), aad.data(),
                                   aad.size());
  EXPECT_EQ(crypto::hex(out),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
            "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto back = crypto::aes_gcm_open(key.data(), key.size(), iv, out.data(), out.size(), aad.data(),
                                   aad.size());
  // Stops the test before an empty result is dereferenced below.
  ASSERT_TRUE(back);
  EXPECT_EQ(Bytes(back->begin(), back->end()), pt);
  // One flipped ciphertext bit must make the open return nothing, rather than altered plaintext.
  out[5] ^= 1;
  EXPECT_FALSE(crypto::aes_gcm_open(key.data(), key.size(), iv, out.data(), out.size(), aad.data(),
                                    aad.size()));
}

TEST(X25519, MatchesRfc7748Section6) {
  SecretBytes alice = to_secret(unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
  Bytes bob_pub = unhex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  EXPECT_EQ(crypto::hex(crypto::x25519_public_from_private(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hexs(crypto::x25519_shared(alice, bob_pub)),
            "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");

  // A key loaded once agrees with each peer, again and again, from two
  // threads at once, as the inbox opens many records with one key.
  const crypto::X25519Private loaded(alice);
  const crypto::X25519KeyPair other = crypto::x25519_generate();
  // Worked out by the one-shot call before the thread starts, so the loaded key is checked against
  // a separate result.
  const std::string with_other = hexs(crypto::x25519_shared(alice, other.pub));
  // Both elements exist before the thread starts and each thread writes only its own, so no lock
  // is needed. Growing the vector meanwhile would break that.
  std::vector<std::string> seen(2);
  std::thread second([&] { seen[1] = hexs(loaded.shared(other.pub)); });
  seen[0] = hexs(loaded.shared(bob_pub));
  // seen[1] may be read only after this join.
  second.join();
  EXPECT_EQ(seen[0], "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(seen[1], with_other);
  EXPECT_EQ(hexs(loaded.shared(bob_pub)), seen[0]);
  // An X25519 public key is 32 bytes; one of 31 must be refused with an exception.
  EXPECT_THROW(loaded.shared(Bytes(31, 9)), crypto::CryptoError);
}

TEST(Ed25519, SignsAndVerifiesRfc8032Test1) {
  SecretBytes priv = to_secret(unhex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
  Bytes pub = crypto::ed25519_public_from_private(priv);
  EXPECT_EQ(crypto::hex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // Ed25519 signatures are deterministic, so the bytes can be compared exactly. The message is
  // empty, passed as a null pointer with length 0.
  Bytes sig = crypto::ed25519_sign(priv, nullptr, 0);
  EXPECT_EQ(crypto::hex(sig),
            "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
            "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
  EXPECT_TRUE(crypto::ed25519_verify(pub, nullptr, 0, sig));
  sig[0] ^= 1;
  EXPECT_FALSE(crypto::ed25519_verify(pub, nullptr, 0, sig));
}

TEST(Hkdf, MatchesRfc5869Case3WithoutSalt) {
  Bytes ikm(22, 0x0b);
  // 42 bytes take one full 32-byte HMAC output and the first 10 bytes of a second, so both
  // chaining and truncation are checked.
  auto okm = crypto::hkdf_sha256(ikm.data(), ikm.size(), Bytes{}, "", 42);
  EXPECT_EQ(hexs(okm),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
}

TEST(Random, Uuid4HexHasVersionAndVariant) {
  std::string id = crypto::uuid4_hex();
  // The fixed positions read below need the full length, so a wrong size ends the test here.
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(id[12], '4');
  // The variant sets the top two bits of this digit to 10, which leaves 8, 9, a or b.
  EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(crypto::uuid4_hex(), id);
}

class Envelope : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so every test gets its own random key.
  SecretBytes key = crypto::random_key(32);
};

TEST_F(Envelope, SamePlaintextTwiceGivesDifferentBlobs) {
  Json a = _enc(key, "secret", _aad("meta", "e1"));
  Json b = _enc(key, "secret", _aad("meta", "e1"));
  EXPECT_EQ(a.size(), 2u);
  // "ciphertext" sorts before "nonce", so this holds only if members keep the order they were
  // written in.
  EXPECT_EQ(a.begin().key(), "nonce");
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_NE(a["ciphertext"], b["ciphertext"]);
  EXPECT_EQ(_b64d(a["nonce"].get<std::string>()).size(), 12u);
  // The 6 bytes of "secret" plus the 16-byte GCM tag, 22 in all.
  EXPECT_EQ(_b64d(a["ciphertext"].get<std::string>()).size(), 6u + 16u);
}

TEST_F(Envelope, BlobIsBoundToItsAssociatedData) {
  Json blob = _enc(key, "secret", _aad("meta", "entry-a"));
  EXPECT_EQ(to_string(_dec(key, blob, _aad("meta", "entry-a"))), "secret");
  // From here one thing changes at a time: the identifier, then the kind, then the key. Each alone
  // must fail authentication.
  EXPECT_THROW(_dec(key, blob, _aad("meta", "entry-b")), InvalidTag);
  EXPECT_THROW(_dec(key, blob, _aad("secret", "entry-a")), InvalidTag);
  EXPECT_THROW(_dec(crypto::random_key(32), blob, _aad("meta", "entry-a")), InvalidTag);
}

TEST_F(Envelope, AadIsKindV3Ident) { EXPECT_EQ(to_string(_aad("core", "abc")), "core:v3:abc"); }

TEST_F(Envelope, MalformedBlobsRaiseValueErrors) {
  Json blob = _enc(key, "x", _aad("meta", "e"));
  // Each variant is a separate copy with one change, so a failure points to that change. An
  // unknown extra member is ignored and the blob still opens.
  Json no_nonce = blob;
  no_nonce.erase("nonce");
  Json bad_b64 = blob;
  bad_b64["ciphertext"] = "***";
  Json extra = blob;
  extra["ephemeral"] = "ignored";
  EXPECT_THROW(_dec(key, no_nonce, _aad("meta", "e")), ValueError);
  EXPECT_THROW(_dec(key, bad_b64, _aad("meta", "e")), ValueError);
  EXPECT_EQ(to_string(_dec(key, extra, _aad("meta", "e"))), "x");
}

}  // namespace
