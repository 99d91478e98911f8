// The physical floor of opening or saving a vault, as one process with none of
// the program's bookkeeping:
//   floor open PATH   derive once (Argon2id, t=3, 64 MiB, p=4), read the
//                     file, and AES-256-GCM-decrypt every blob of it at its
//                     real length under a key of its own, on two threads
//   floor seal PATH   derive once, read the file, seal every blob afresh
//                     (fresh nonce, its own key, base64 out) on two threads,
//                     and write a file of the result beside it the way a save
//                     does: exclusive temporary, fsync, rename, fsync of the
//                     folder
// A blob is the base64 text after each "ciphertext": in the file. The keys are
// random, so every tag check fails; the work done for it is the same as for
// one that passes. The bench compares tarnu_cli's rows with these.
#include <argon2.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

std::string read_whole(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct stat st{};
  ::fstat(fd, &st);
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

// Where each blob's base64 text lies in the file.
std::vector<std::string_view> find_blobs(std::string_view text) {
  std::vector<std::string_view> blobs;
  constexpr std::string_view kMark = "\"ciphertext\": \"";
  for (std::size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at)) {
    at += kMark.size();
    const std::size_t end = text.find('"', at);
    if (end == std::string_view::npos) break;
    blobs.push_back(text.substr(at, end - at));
    at = end;
  }
  return blobs;
}

void derive() {
  static const char pw[] = "correct horse battery";
  uint8_t out[32];
  const uint8_t salt[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  argon2id_hash_raw(3, 1u << 16, 4, pw, sizeof pw - 1, salt, sizeof salt, out, sizeof out);
}

// Runs `work(from, to)` over [0, n) on two threads.
template <typename Work>
void two_threads(std::size_t n, Work work) {
  std::thread other([&] { work(n / 2, n); });
  work(0, n / 2);
  other.join();
}

std::size_t open_all(const std::vector<std::string_view>& blobs) {
  std::vector<std::size_t> failed(2, 0);
  two_threads(blobs.size(), [&](std::size_t from, std::size_t to) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> ct, pt;
    uint8_t key[32], nonce[12] = {0};
    RAND_bytes(key, sizeof key);
    std::size_t bad = 0;
    for (std::size_t i = from; i < to; ++i) {
      const std::string_view b64 = blobs[i];
      ct.resize(b64.size() / 4 * 3 + 3);
      const int n = EVP_DecodeBlock(ct.data(), reinterpret_cast<const uint8_t*>(b64.data()),
                                    static_cast<int>(b64.size()));
      if (n < 16) continue;
      const int len = n - 16;
      pt.resize(static_cast<std::size_t>(len) + 16);
      key[0] = static_cast<uint8_t>(i);  // a key of its own: a key schedule per blob
      int out = 0;
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonce);
      EVP_DecryptUpdate(ctx, pt.data(), &out, ct.data(), len);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, ct.data() + len);
      if (EVP_DecryptFinal_ex(ctx, pt.data() + out, &out) != 1) ++bad;
    }
    EVP_CIPHER_CTX_free(ctx);
    failed[from == 0 ? 0 : 1] = bad;
  });
  return failed[0] + failed[1];
}

bool seal_all(const std::string& path, std::string_view text,
              const std::vector<std::string_view>& blobs) {
  std::vector<std::string> halves(2);
  two_threads(blobs.size(), [&](std::size_t from, std::size_t to) {
    std::string& out = halves[from == 0 ? 0 : 1];
    out.reserve(text.size() / 2 + 4096);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::vector<uint8_t> pt, ct;
    uint8_t key[32], nonces[12 * 64];
    RAND_bytes(key, sizeof key);
    for (std::size_t i = from; i < to; ++i) {
      if ((i - from) % 64 == 0) RAND_bytes(nonces, sizeof nonces);
      const std::size_t len = blobs[i].size() / 4 * 3;
      const std::size_t plain = len > 16 ? len - 16 : 0;
      pt.assign(plain, 'x');
      ct.resize(plain + 16);
      key[0] = static_cast<uint8_t>(i);
      int n = 0;
      EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, nonces + 12 * ((i - from) % 64));
      EVP_EncryptUpdate(ctx, ct.data(), &n, pt.data(), static_cast<int>(plain));
      EVP_EncryptFinal_ex(ctx, ct.data() + n, &n);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, ct.data() + plain);
      const std::size_t at = out.size();
      out.resize(at + (ct.size() + 2) / 3 * 4 + 1 + 40);
      const int w = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(out.data() + at), ct.data(),
                                    static_cast<int>(ct.size()));
      out.resize(at + static_cast<std::size_t>(w));
      out += "\"}, {\"nonce\": \"AAAAAAAAAAAAAAAA\", \"ciphertext\": \"";
    }
    EVP_CIPHER_CTX_free(ctx);
  });
  const std::string tmp = path + ".floor-tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (const std::string& part : halves) {
    std::size_t put = 0;
    while (ok && put < part.size()) {
      const ssize_t n = ::write(fd, part.data() + put, part.size() - put);
      if (n <= 0) ok = false;
      else put += static_cast<std::size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ::close(fd);
  const std::string out = path + ".floor-out";
  ok = ok && ::rename(tmp.c_str(), out.c_str()) == 0;
  std::string dir = path;
  const std::size_t slash = dir.rfind('/');
  dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ok = ::fsync(dfd) == 0 && ok;
    ::close(dfd);
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "open") != 0 && std::strcmp(argv[1], "seal") != 0)) {
    std::fprintf(stderr, "usage: floor open|seal PATH\n");
    return 2;
  }
  derive();
  const std::string text = read_whole(argv[2]);
  const std::vector<std::string_view> blobs = find_blobs(text);
  if (blobs.empty()) {
    std::fprintf(stderr, "floor: no blobs in %s\n", argv[2]);
    return 1;
  }
  if (std::strcmp(argv[1], "open") == 0) {
    // Every tag fails under the random keys; say how many were tried.
    std::printf("%zu blobs, %zu opened\n", blobs.size(), blobs.size() - open_all(blobs));
    return 0;
  }
  return seal_all(argv[2], text, blobs) ? 0 : 1;
}
