#include "devices/key_material.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/clock.h"
#include "base/fileio.h"
#include "devices/devices.h"

namespace tarnu {
namespace fs = std::filesystem;

namespace key_material {

KeyFileRead read_key_file(const std::string& path) {
  KeyFileRead out;
  // O_NOFOLLOW: a link planted at the key path must not lend its target the
  // trust the path has; O_NONBLOCK: a FIFO there must not hang the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) {
      out.problem = KeyFileProblem::Missing;
    } else if (e == ELOOP) {
      out.problem = KeyFileProblem::Link;
    } else {
      out.problem = KeyFileProblem::Unreadable;
      out.detail = std::strerror(e);
    }
    return out;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    out.problem = KeyFileProblem::Unreadable;
    out.detail = std::strerror(errno);
    return out;
  }
  if (!S_ISREG(st.st_mode)) {
    out.problem = KeyFileProblem::NotRegular;
    return out;
  }
  if (st.st_uid != ::geteuid()) {
    out.problem = KeyFileProblem::OtherOwner;
    return out;
  }
  const unsigned perms = st.st_mode & 0777;
  if ((perms & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%03o", perms);
    out.problem = KeyFileProblem::GroupOther;
    out.detail = mode;
    return out;
  }
  // Room for the whole file first: a text that grew as it was read would
  // leave copies of its start in the blocks it outgrew. What was read is
  // wiped however this ends (moved out whole when it succeeds).
  std::string text;
  const auto wipe_text = wipe_on_exit(text);
  char buf[4096];
  const auto wipe_buf = WipeOnExit([&buf]() noexcept { secure_wipe(buf, sizeof buf); });
  text.reserve(std::min(static_cast<std::size_t>(st.st_size), MAX_KEY_FILE_BYTES) + sizeof buf);
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.problem = KeyFileProblem::Unreadable;
      out.detail = std::strerror(errno);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    if (text.size() > MAX_KEY_FILE_BYTES) {
      out.problem = KeyFileProblem::Unreadable;
      out.detail = "larger than " + std::to_string(MAX_KEY_FILE_BYTES / 1024) + " KiB";
      return out;
    }
  }
  out.text = std::move(text);
  return out;
}

std::string problem_message(const std::string& kind, const std::string& path,
                            const KeyFileRead& read) {
  switch (read.problem) {
    case KeyFileProblem::Link:
      return kind + " " + path + " is a symbolic link — refusing to use it";
    case KeyFileProblem::NotRegular:
      return kind + " " + path + " is not a regular file — refusing to use it";
    case KeyFileProblem::OtherOwner:
      return kind + " " + path + " belongs to another user — refusing to use it";
    case KeyFileProblem::GroupOther:
      return kind + " " + path + " is accessible by group/other (mode " + read.detail +
             ") — refusing to use it; chmod 600 it";
    case KeyFileProblem::Unreadable:
      return kind + " is unreadable: " + read.detail;
    case KeyFileProblem::Missing:
      break;
  }
  return kind + " " + path + " does not exist";
}

bool is_id(const std::string& text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

int64_t int_member(const Json& obj, const char* key, int64_t fallback) {
  const Json& v = json_member(obj, key);
  if (v.is_number_integer()) return v.get<int64_t>();
  return fallback;
}

std::optional<Bytes> b64_member(const Json& obj, const char* key) {
  const Json& v = json_member(obj, key);
  if (!v.is_string()) return std::nullopt;
  return crypto::b64decode(v.get_ref<const std::string&>());
}

bool x25519_low_order(const Bytes& pub) {
  if (pub.size() != 32) return true;
  // Every scalar is clamped to a multiple of the cofactor, so a point of small
  // order gives the all-zero secret whatever key meets it; the library
  // refuses that agreement.
  try {
    const SecretBytes probe = crypto::random_key(32);
    const SecretBytes shared = crypto::x25519_shared(probe, pub);
    return std::all_of(shared.begin(), shared.end(), [](uint8_t b) { return b == 0; });
  } catch (const crypto::CryptoError&) {
    return true;
  }
}

std::optional<std::string> label_refusal(const std::string& what, const std::string& label) {
  const std::size_t n = label_chars(label);
  if (n <= MAX_LABEL_CHARS) return std::nullopt;
  return what + " label is longer than " + std::to_string(MAX_LABEL_CHARS) + " characters (" +
         std::to_string(n) + ")";
}

std::vector<std::string> sorted_ids(const Json& registry) {
  std::vector<std::string> ids;
  if (registry.is_object())
    for (const auto& [id, rec] : registry.items()) ids.push_back(id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace key_material

// ---- Fingerprints ----

std::string _grouped_fingerprint(const Bytes& hashed) {
  const Bytes digest = crypto::sha256(hashed.data(), hashed.size());
  const std::string hex = crypto::hex(digest.data(), 16);
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i) out += ':';
    out += hex.substr(i, 4);
  }
  return out;
}

std::string device_fingerprint(const Bytes& x_pub, const Bytes& e_pub) {
  Bytes both(x_pub);
  both.insert(both.end(), e_pub.begin(), e_pub.end());
  return _grouped_fingerprint(both);
}

std::string signing_key_fingerprint(const Bytes& e_pub) { return _grouped_fingerprint(e_pub); }

// ---- Labels ----

std::size_t label_chars(std::string_view text) {
  // Every byte but a continuation byte starts a character.
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// ---- Files ----

std::string default_device_keys_path() {
  const char* env = std::getenv("TARNU_DEVICE_KEYS");
  if (env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  std::string base = (home != nullptr && *home != '\0') ? home : ".";
  return (fs::path(base) / ".tarnu" / "device-keys.json").string();
}

namespace {

// Creates the missing directories above `file`, each with mode 0700. Only a
// directory made here is set to 0700: an existing one (the home directory,
// the working directory) is the user's and keeps its mode.
void make_private_parents(const fs::path& file) {
  const fs::path dir = file.parent_path();
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: not ours to chmod
      throw FileError(errno, "cannot create " + it->string());
    }
    ::chmod(it->c_str(), 0700);  // the umask may have taken bits; never adds any
  }
}

}  // namespace

void _atomic_write_json(const std::string& path, const Json& value) {
  const fs::path abs = fs::absolute(fs::path(path));
  make_private_parents(abs);
  // Key files carry private keys as text: the copy made here does not outlive the write.
  std::string text = dumps(value);
  const auto wipe_text = wipe_on_exit(text);
  write_private_file(abs.string(), text);
}

std::optional<std::string> keep_replaced_key_file(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    throw FileError(errno, "cannot read " + path);
  }
  const std::string base = path + ".replaced-" + std::to_string(_now());
  for (int n = 1; n < 1000; ++n) {
    const std::string aside = n == 1 ? base : base + "-" + std::to_string(n);
    // A second name for the same file, made only where no name is: the key
    // file stays in place until the caller's atomic replace, and a name a
    // time stamp chose earlier is never overwritten.
    if (::link(path.c_str(), aside.c_str()) == 0) return aside;
    if (errno == EEXIST) continue;
    throw FileError(errno, "cannot keep " + path + " as " + aside);
  }
  throw FileError(EEXIST, "cannot keep " + path + ": too many replaced copies");
}

bool same_file(const std::string& a, const std::string& b) {
  std::error_code ea, eb;
  const fs::path pa = fs::weakly_canonical(fs::absolute(a), ea);
  const fs::path pb = fs::weakly_canonical(fs::absolute(b), eb);
  if (!ea && !eb && pa == pb) return true;
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

std::string resolve_id_prefix(const std::vector<std::string>& ids, const std::string& prefix,
                              const std::string& what) {
  std::vector<std::string> matches;
  for (const std::string& id : ids) {
    if (id == prefix) return id;
    if (id.rfind(prefix, 0) == 0) matches.push_back(id);
  }
  if (matches.empty()) return prefix;
  if (matches.size() > 1)
    throw ValueError("the " + what + " id prefix " + prefix + " matches " +
                     std::to_string(matches.size()) + " " + what +
                     "s — give more of the id; nothing was changed");
  return matches.front();
}

}  // namespace tarnu
