// The sync tests' two devices: two vault folders and two device key files
// sharing one sync folder, each device's runs real tarnu_cli processes; plain
// OpenSSL references for the manifest's digests and signatures.
#pragma once

#include <fcntl.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "devices/devices.h"
#include "support/plain_crypto.h"
#include "support/test_util.h"
#include "sync/folder.h"
#include "sync/manifest.h"
#include "sync/state.h"
#include "vaultfile/vault_lock.h"

extern char** environ;

namespace tarnu::test::sync_support {

namespace fs = std::filesystem;

// The master password as one line of standard input for a CLI run.
inline const std::string kPw = kPassword + "\n";

inline std::string openssl_sha_hex(const std::string& data) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  char buf[65];
  // Each call writes two digits and a terminator that the next call overwrites. The last
  // terminator lands at index 64, hence the 65-byte buffer.
  for (unsigned int i = 0; i < len; ++i) snprintf(buf + 2 * i, 3, "%02x", md[i]);
  return std::string(buf, 64);
}

// EVP_DecodeBlock gives three bytes for every four characters and counts padding as zero bytes, so
// the padding is taken off by hand: "QQ==" decodes to 3 bytes, less 2, leaving "A". Bad base64
// returns an empty string, just as empty input does.
inline std::string b64dec(const std::string& s) {
  std::string out(s.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  if (n < 0) return "";
  std::size_t pad = 0;
  if (!s.empty() && s.back() == '=') ++pad;
  if (s.size() > 1 && s[s.size() - 2] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

inline bool openssl_ed25519_ok(const std::string& pub, const std::string& msg, const std::string& sig) {
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(pub.data()), pub.size());
  // A public key of the wrong length ends here as a plain false.
  if (key == nullptr) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(msg.data()), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// One installation: its vault folder and its device key file.
struct Device {
  // Every other path hangs off this one: with root /t/a the vault is /t/a/vault/vault.tarnu and
  // the key file /t/a/home/.tarnu/device-keys.json. Two devices with different roots therefore
  // share neither.
  std::string root;
  std::string dir() const { return root + "/vault"; }
  std::string vault() const { return dir() + "/vault.tarnu"; }
  std::string keys() const { return root + "/home/.tarnu/device-keys.json"; }
  std::map<std::string, std::string> env() const {
    return {{"TARNU_DEVICE_KEYS", keys()}, {"HOME", root + "/home"}};
  }
  CliResult cli(const std::vector<std::string>& args, const std::string& input = "") const {
    return run_cli(args, input, dir(), env());
  }
  // A change to what the vault publishes without a key derivation: the
  // bundle carries the audit log's bytes.
  void touch(const std::string& line) const {
    // A log that does not exist yet counts as empty, so the first call creates it.
    std::string log = slurp(vault() + ".audit.jsonl").value_or("");
    write_file(vault() + ".audit.jsonl", log + line + "\n");
  }
  // Needs a sync state already saved for this vault.
  Json state() const { return *load_state(vault()); }
};

// Reads "name: value" lines into a map. The split is at the first ": ", so "x: y: z" gives x the
// value "y: z". Lines without that separator are skipped, and a repeated name keeps its last
// value.
inline std::map<std::string, std::string> status_map(const std::string& out) {
  std::map<std::string, std::string> m;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    // The last line may lack a newline; it then runs to the end of the text.
    if (nl == std::string::npos) nl = out.size();
    const std::string line = out.substr(start, nl - start);
    const std::size_t colon = line.find(": ");
    if (colon != std::string::npos) m[line.substr(0, colon)] = line.substr(colon + 2);
    start = nl + 1;
  }
  return m;
}

class CliSync : public ::testing::Test {
 protected:
  void SetUp() override {
    // The vault folders must exist before any run, since cli() passes them to run_cli(). No vault
    // is made here; that is left to two_devices().
    for (Device* d : {&a, &b}) fs::create_directories(d->dir());
    fs::create_directories(folder());
  }
  std::string folder() const { return dir.file("shared"); }
  // Valid only once something has been pushed.
  Json manifest() const { return json_loads(*slurp(folder() + "/manifest.json")); }

  // A with a vault holding one entry, both devices enrolled in its registry,
  // A's first push, and B holding a copy of A's files (how a second machine
  // starts before pull exists on it), configured and pinned.
  void two_devices() {
    // Input holds the master password, then the entry's password. A failed ASSERT leaves only this
    // helper, so the calling test goes on unless it checks for fatal failures.
    ASSERT_EQ(a.cli({"add", "--service", "mail", "--username", "me"}, kPw + "pw-one-1234\n").status, 0);
    ASSERT_EQ(a.cli({"device-init", "--label", "a"}).status, 0);
    ASSERT_EQ(b.cli({"device-init", "--label", "b"}).status, 0);
    // B's card reaches A as a file, so B needs its keys before this and A can enrol it only
    // afterwards.
    ASSERT_EQ(b.cli({"device-card", "--file", dir.file("b.card")}).status, 0);
    ASSERT_EQ(a.cli({"device-enroll", "--self"}, kPw).status, 0);
    ASSERT_EQ(a.cli({"device-enroll", "--card", dir.file("b.card"), "--yes"}, kPw).status, 0);
    // Relative to A's vault folder, ../../shared is the same place as folder(), which B is given
    // below in full.
    const CliResult conf = a.cli({"sync-configure", "--folder", "../../shared"});
    ASSERT_EQ(conf.status, 0) << conf.err;
    EXPECT_EQ(conf.out, "🔄 Sync configured: folder ../../shared\n");
    const CliResult pushed = a.cli({"sync-push"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    // Copied after both enrolments, so B's vault already knows both devices.
    for (const std::string f : {"vault.tarnu", "vault.tarnu.audit-anchor.json"})
      fs::copy_file(a.dir() + "/" + f, b.dir() + "/" + f);
    ASSERT_EQ(b.cli({"sync-configure", "--folder", folder()}).status, 0);
    const CliResult pinned = b.cli({"sync-pin"}, kPw);
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_EQ(pinned.out, "📌 Signer keys + pairing pins refreshed from the vault registry.\n");
    EXPECT_EQ(pinned.err, "Enter Master Password: ");
    ASSERT_EQ(a.cli({"sync-pin"}, kPw).status, 0);
    const CliResult b_push = b.cli({"sync-push"});
    ASSERT_EQ(b_push.status, 0) << b_push.err;
    // B's vault is a copy of what A pushed, so there is nothing to publish and the generation
    // stays at 1.
    EXPECT_EQ(b_push.out, "🔄 sync-push: {\"result\": \"no-change\", \"generation\": 1}\n");
  }

  // Must stay above the two devices: members are initialised in the order declared, and both call
  // dir.file().
  TempDir dir;
  Device a{dir.file("a")};
  Device b{dir.file("b")};
};

}  // namespace tarnu::test::sync_support
