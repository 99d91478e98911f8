// Types that hold secrets and wipe them when they go away: key material
// (SecretBytes), typed secrets such as passwords (SecretString), texts of
// secrets (WipingString), and the wipe of memory someone else owns at the end
// of a scope (wipe_on_exit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

void secure_wipe(void* p, std::size_t n) noexcept;

// Turns core dumps off for the whole process (a zero core size limit and not
// dumpable), so a crash cannot write the master password, entry passwords or
// the recovery phrase to disk. Each program calls it first thing.
void keep_secrets_out_of_core_dumps() noexcept;

// Allocations of at least this many bytes get pages of their own, kept out of
// core dumps (MADV_DONTDUMP) and, where the memory-lock limit allows, out of
// swap (mlock). Smaller ones come from the ordinary heap: a large vault holds
// many short secrets, and a system call for each would slow every unlock.
constexpr std::size_t kSecretPageBytes = 4096;
void* secret_pages_allocate(std::size_t bytes);
void secret_pages_free(void* p, std::size_t bytes) noexcept;

// Allocator that wipes memory (OPENSSL_cleanse) before handing it back, so key
// material does not linger in freed heap blocks, including across reallocations.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n);
  void deallocate(T* p, std::size_t n) noexcept;
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};
template <class T>
T* WipingAllocator<T>::allocate(std::size_t n) {
  if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
  if (n * sizeof(T) >= kSecretPageBytes && alignof(T) <= kSecretPageBytes)
    return static_cast<T*>(secret_pages_allocate(n * sizeof(T)));
  return std::allocator<T>{}.allocate(n);
}
template <class T>
void WipingAllocator<T>::deallocate(T* p, std::size_t n) noexcept {
  secure_wipe(p, n * sizeof(T));
  if (n * sizeof(T) >= kSecretPageBytes && alignof(T) <= kSecretPageBytes)
    secret_pages_free(p, n * sizeof(T));
  else
    std::allocator<T>{}.deallocate(p, n);
}

// Key material: wiped when it goes away.
using SecretBytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// A text of secrets built with string operations (a bundle's plaintext): its
// heap buffer is wiped whenever it is freed or outgrown. The short-string
// buffer inside the object is not; SecretString wipes that too.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Wipes memory that another object owns and would free unwiped, when the
// scope ends, however it ends: a std::string an interface insists on, a
// parser's copy of the strings it read. `wipe` runs only then, so it finds
// that memory wherever it is by that time (a string may have grown, a parser
// allocates as it parses). Made by wipe_on_exit, for a std::string here and
// for a simdjson parser in json/json_dom.h.
template <class Wipe>
class [[nodiscard]] WipeOnExit {
 public:
  explicit WipeOnExit(Wipe wipe) noexcept : wipe_(std::move(wipe)) {}
  ~WipeOnExit() { wipe_(); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  Wipe wipe_;
};

// The whole buffer of `text` as it is when the scope ends, its spare room and
// the inline short-string buffer included.
inline auto wipe_on_exit(std::string& text) noexcept {
  return WipeOnExit([&text]() noexcept { secure_wipe(text.data(), text.capacity()); });
}

// A typed secret (a master password, a generated password, a plaintext export
// buffer). Its heap buffer is wiped by the allocator whenever it is freed or
// outgrown; the short-string buffer inside the object is wiped by the
// destructor, and a moved-from value is wiped as well. Converting to
// std::string makes a copy that is no longer protected: pass views instead.
class SecretString {
 public:
  using Str = WipingString;

  SecretString() = default;
  SecretString(std::string_view s) : s_(s.data(), s.size()) {}  // NOLINT: implicit by design
  SecretString(const char* s) : SecretString(std::string_view(s)) {}
  SecretString(const std::string& s) : SecretString(std::string_view(s)) {}
  // Takes the text and wipes the caller's buffer.
  SecretString(std::string&& s) : SecretString(std::string_view(s)) {
    secure_wipe(s.data(), s.capacity());
    s.clear();
  }
  SecretString(const SecretString&) = default;
  SecretString(SecretString&& o) noexcept : s_(std::move(o.s_)) { o.wipe(); }
  SecretString& operator=(const SecretString& o) {
    if (this != &o) {
      wipe();
      s_ = o.s_;
    }
    return *this;
  }
  SecretString& operator=(SecretString&& o) noexcept {
    if (this != &o) {
      wipe();
      s_ = std::move(o.s_);
      o.wipe();
    }
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const { return {s_.data(), s_.size()}; }
  operator std::string_view() const { return view(); }  // NOLINT: implicit by design
  const char* data() const { return s_.data(); }
  char* data() { return s_.data(); }
  std::size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  char operator[](std::size_t i) const { return s_[i]; }
  auto begin() const { return s_.begin(); }
  auto end() const { return s_.end(); }
  void reserve(std::size_t n) { s_.reserve(n); }
  void push_back(char c) { s_.push_back(c); }
  SecretString& operator+=(std::string_view t) {
    s_.append(t.data(), t.size());
    return *this;
  }
  SecretString& operator+=(char c) {
    s_.push_back(c);
    return *this;
  }
  // A plain copy, for the few interfaces that need one (a JSON value, a widget).
  std::string str() const { return std::string(view()); }

  friend bool operator==(const SecretString& a, const SecretString& b) { return a.view() == b.view(); }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const SecretString& a, const std::string& b) { return a.view() == std::string_view(b); }

 private:
  void wipe() noexcept {
    secure_wipe(s_.data(), s_.capacity());
    s_.clear();
  }
  Str s_;
};

}  // namespace tarnu
