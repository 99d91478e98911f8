// A string-keyed map that keeps insertion order (the order in which registries are
// written to the core) with constant-time lookup.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnu {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;

  bool contains(std::string_view k) const { return slot_of(k).second; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Room for `n` keys, so a map read from a file of known size is neither
  // rehashed nor moved as it fills.
  void reserve(std::size_t n) {
    items_.reserve(n);
    if (slots_.size() < table_size_for(n)) rebuild(table_size_for(n));
  }

  // Looked up by view: a caller holding an id inside a larger text needs no
  // string of its own for it.
  V* find(std::string_view k) {
    const auto [slot, found] = slot_of(k);
    return found ? &items_[slots_[slot]].second : nullptr;
  }
  const V* find(std::string_view k) const {
    const auto [slot, found] = slot_of(k);
    return found ? &items_[slots_[slot]].second : nullptr;
  }

  // Inserts at the end, or replaces the value in place when the key exists.
  V& set(const std::string& k, V v) { return set(std::string(k), std::move(v)); }
  V& set(std::string&& k, V v) {
    auto [slot, found] = slot_of(k);
    if (found) {
      V& value = items_[slots_[slot]].second;
      value = std::move(v);
      return value;
    }
    if ((items_.size() + 1) * 2 > slots_.size()) {
      rebuild(table_size_for(items_.size() + 1));
      slot = slot_of(k).first;
    }
    slots_[slot] = static_cast<uint32_t>(items_.size());
    items_.emplace_back(std::move(k), std::move(v));
    return items_.back().second;
  }

  // Position of the key in insertion order, or nullopt.
  std::optional<std::size_t> position(std::string_view k) const {
    const auto [slot, found] = slot_of(k);
    if (!found) return std::nullopt;
    return slots_[slot];
  }

  // Inserts a new key at position `pos` (at most size()), moving later ones back.
  void insert_at(std::size_t pos, const std::string& k, V v) {
    if (pos > items_.size()) pos = items_.size();
    items_.insert(items_.begin() + static_cast<long>(pos), value_type(k, std::move(v)));
    rebuild(table_size_for(items_.size()));
  }

  bool erase(std::string_view k) {
    const auto [slot, found] = slot_of(k);
    if (!found) return false;
    items_.erase(items_.begin() + static_cast<long>(slots_[slot]));
    rebuild(slots_.size());
    return true;
  }

  void clear() {
    items_.clear();
    slots_.clear();
  }

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.cbegin(); }
  auto end() const { return items_.cend(); }

 private:
  // The index is open addressing over positions in items_, at most half full:
  // each key is held once, in items_, with no node or copy of its own beside
  // it (a large vault's core holds three maps of as many keys as entries).
  static constexpr uint32_t kFree = UINT32_MAX;

  static std::size_t table_size_for(std::size_t n) {
    std::size_t size = 16;
    while (size < n * 2) size *= 2;
    return size;
  }
  static std::size_t hash_of(std::string_view k) { return std::hash<std::string_view>{}(k); }

  // The slot holding `k`, or the free slot where it would go.
  std::pair<std::size_t, bool> slot_of(std::string_view k) const {
    if (slots_.empty()) return {0, false};
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash_of(k) & mask;; i = (i + 1) & mask) {
      const uint32_t at = slots_[i];
      if (at == kFree) return {i, false};
      if (items_[at].first == k) return {i, true};
    }
  }

  void rebuild(std::size_t table_size) {
    slots_.assign(table_size, kFree);
    const std::size_t mask = table_size - 1;
    for (std::size_t pos = 0; pos < items_.size(); ++pos) {
      std::size_t i = hash_of(items_[pos].first) & mask;
      while (slots_[i] != kFree) i = (i + 1) & mask;
      slots_[i] = static_cast<uint32_t>(pos);
    }
  }

  std::vector<value_type> items_;
  std::vector<uint32_t> slots_;
};

}  // namespace tarnu
