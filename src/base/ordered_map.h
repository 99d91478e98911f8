// A string-keyed map that keeps insertion order (the order in which registries are
// written to the core) with constant-time lookup.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tarnu {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;

  bool contains(std::string_view k) const { return index_.find(k) != index_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Room for `n` keys, so a map read from a file of known size is neither
  // rehashed nor moved as it fills.
  void reserve(std::size_t n) {
    items_.reserve(n);
    index_.reserve(n);
  }

  // Looked up by view: a caller holding an id inside a larger text needs no
  // string of its own for it.
  V* find(std::string_view k) {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }
  const V* find(std::string_view k) const {
    auto it = index_.find(k);
    return it == index_.end() ? nullptr : &items_[it->second].second;
  }

  // Inserts at the end, or replaces the value in place when the key exists.
  V& set(const std::string& k, V v) {
    auto it = index_.find(std::string_view(k));
    if (it != index_.end()) {
      items_[it->second].second = std::move(v);
      return items_[it->second].second;
    }
    index_.emplace(k, items_.size());
    items_.emplace_back(k, std::move(v));
    return items_.back().second;
  }

  // Position of the key in insertion order, or nullopt.
  std::optional<std::size_t> position(std::string_view k) const {
    auto it = index_.find(k);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }

  // Inserts a new key at position `pos` (at most size()), moving later ones back.
  void insert_at(std::size_t pos, const std::string& k, V v) {
    if (pos > items_.size()) pos = items_.size();
    items_.insert(items_.begin() + static_cast<long>(pos), value_type(k, std::move(v)));
    for (std::size_t i = pos; i < items_.size(); ++i) index_[items_[i].first] = i;
  }

  bool erase(std::string_view k) {
    auto it = index_.find(k);
    if (it == index_.end()) return false;
    std::size_t pos = it->second;
    index_.erase(it);
    items_.erase(items_.begin() + static_cast<long>(pos));
    for (std::size_t i = pos; i < items_.size(); ++i) index_[items_[i].first] = i;
    return true;
  }

  void clear() {
    items_.clear();
    index_.clear();
  }

  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::vector<value_type> items_;
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> index_;
};

}  // namespace tarnu
