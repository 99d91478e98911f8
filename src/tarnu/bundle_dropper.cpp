// The filter an unlock reads a vault file through: every byte is kept but
// the top-level `bundles` values of the shape this program writes, checked as
// they pass, so the megabytes of agents' bundles never take memory.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"
#include "tarnu/vault_document.h"

namespace tarnu {

namespace {

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Where a bundles value being read stands: what was read last.
enum BundleState : uint8_t {
  kOpened,       // its `{`
  kAgentId,      // an agent id
  kAgentColon,   // the `:` after it
  kBlobOpened,   // the blob's `{`
  kMemberName,   // a member name of the blob
  kMemberColon,  // the `:` after it
  kMemberValue,  // its text
  kMemberComma,  // a `,` between members
  kBlobClosed,   // the blob's `}`
  kAgentComma,   // a `,` between agents
};

}  // namespace

bool BundleDropper::feed(std::string_view bytes, std::string& kept) {
  if (follow(bytes, kept)) return true;
  dropped_ = false;
  return false;
}

bool BundleDropper::follow(std::string_view bytes, std::string& kept) {
  std::size_t i = 0;
  std::size_t keep_from = mode_ == Mode::Bundles ? std::string_view::npos : 0;
  while (i < bytes.size()) {
    switch (mode_) {
      case Mode::Text:
        text(bytes, i);
        break;
      case Mode::Structure:
        if (!structure(bytes, i, kept, keep_from)) return false;
        break;
      case Mode::Bundles:
        if (!bundles(bytes, i)) return false;
        if (mode_ == Mode::Structure) {
          kept += "{}";
          keep_from = i;
        }
        break;
    }
  }
  if (keep_from != std::string_view::npos) kept.append(bytes.substr(keep_from));
  return true;
}

// Between texts, outside bundles: brackets counted, member names of the top
// level told apart from values.
bool BundleDropper::structure(std::string_view bytes, std::size_t& i, std::string& kept,
                              std::size_t& keep_from) {
  while (i < bytes.size()) {
    const char c = bytes[i];
    if (is_space(c)) {
      ++i;
      continue;
    }
    if (await_value_) {
      await_value_ = false;
      if (c != '{') return false;  // a bundles value of another shape
      kept.append(bytes.substr(keep_from, i - keep_from));
      keep_from = std::string_view::npos;
      ++i;
      mode_ = Mode::Bundles;
      state_ = kOpened;
      in_text_ = false;
      dropped_ = true;
      return true;
    }
    ++i;
    const bool name_follows = expect_key_;
    expect_key_ = false;
    const bool after_bundles_key = bundles_key_;
    bundles_key_ = false;
    switch (c) {
      case '"':
        mode_ = Mode::Text;
        backslashes_ = 0;
        in_key_ = depth_ == 1 && name_follows;
        if (in_key_) key_.clear();
        return true;
      case '{':
        ++depth_;
        expect_key_ = depth_ == 1;
        break;
      case '[':
        ++depth_;
        break;
      case '}':
      case ']':
        // More closed than opened: no JSON, and the whole text says why.
        if (depth_ == 0) return false;
        --depth_;
        break;
      case ',':
        expect_key_ = depth_ == 1;
        break;
      case ':':
        await_value_ = depth_ == 1 && after_bundles_key;
        break;
      default:
        break;
    }
  }
  return true;
}

// Inside a text: up to its closing quote, escapes followed across reads.
void BundleDropper::text(std::string_view bytes, std::size_t& i) {
  const char* base = bytes.data();
  const std::size_t n = bytes.size();
  for (;;) {
    const void* quote = std::memchr(base + i, '"', n - i);
    const std::size_t end = quote == nullptr ? n : static_cast<std::size_t>(static_cast<const char*>(quote) - base);
    std::size_t run = 0;  // backslashes just before `end`
    while (end - run > i && base[end - 1 - run] == '\\') ++run;
    const bool only_backslashes = end - run == i;
    // A member name is only ever compared with "bundles": its first bytes do.
    if (in_key_ && key_.size() < 9) key_.append(base + i, std::min(end - i, 9 - key_.size()));
    if (quote == nullptr) {
      backslashes_ = only_backslashes ? backslashes_ + run : run;
      i = n;
      return;
    }
    if (only_backslashes) run += backslashes_;
    backslashes_ = 0;
    i = end + 1;
    if (run % 2 == 0) {
      mode_ = Mode::Structure;
      if (in_key_) bundles_key_ = key_ == "bundles";
      in_key_ = false;
      return;
    }
    if (in_key_ && key_.size() < 9) key_ += '"';  // an escaped quote
  }
}

// Inside a bundles value: exactly the shape the whole-text reading leaves out
// (Scanner::bundles_value), its texts plain.
bool BundleDropper::bundles(std::string_view bytes, std::size_t& i) {
  const char* base = bytes.data();
  const std::size_t n = bytes.size();
  while (i < n) {
    if (in_text_) {
      i += plain_json_run(base + i, base + n);
      if (i == n) return true;
      if (base[i] != '"') return false;
      ++i;
      in_text_ = false;
      continue;
    }
    const char c = base[i++];
    if (is_space(c)) continue;
    const auto text_then = [&](BundleState next) {
      if (c != '"') return false;
      in_text_ = true;
      state_ = next;
      return true;
    };
    const auto token_then = [&](char expected, BundleState next) {
      if (c != expected) return false;
      state_ = next;
      return true;
    };
    bool ok = false;
    switch (static_cast<BundleState>(state_)) {
      case kOpened:
        if (c == '}') {
          mode_ = Mode::Structure;
          return true;
        }
        ok = text_then(kAgentId);
        break;
      case kAgentId:
        ok = token_then(':', kAgentColon);
        break;
      case kAgentColon:
        ok = token_then('{', kBlobOpened);
        break;
      case kBlobOpened:
        ok = c == '}' ? token_then('}', kBlobClosed) : text_then(kMemberName);
        break;
      case kMemberName:
        ok = token_then(':', kMemberColon);
        break;
      case kMemberColon:
        ok = text_then(kMemberValue);
        break;
      case kMemberValue:
        ok = c == ',' ? token_then(',', kMemberComma) : token_then('}', kBlobClosed);
        break;
      case kMemberComma:
        ok = text_then(kMemberName);
        break;
      case kBlobClosed:
        if (c == '}') {
          mode_ = Mode::Structure;
          return true;
        }
        ok = token_then(',', kAgentComma);
        break;
      case kAgentComma:
        ok = text_then(kAgentId);
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace tarnu
