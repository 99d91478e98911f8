// The live list of entry records, in vault order. It wipes the secret members
// of every record it lets go of, and it can take back the changes of one edit
// when that edit's save fails, without copying the whole list first.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tarnu {

class EntryList {
 public:
  EntryList() = default;
  explicit EntryList(std::vector<Json> entries) : items_(std::move(entries)) {}
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;
  EntryList(EntryList&& o) noexcept;
  EntryList& operator=(EntryList&& o) noexcept;
  ~EntryList();

  const std::vector<Json>& items() const { return items_; }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const Json& operator[](std::size_t i) const { return items_[i]; }
  auto begin() const { return items_.cbegin(); }
  auto end() const { return items_.cend(); }

  void push_back(Json entry);
  // The record at i, to be changed; its value before the edit is kept for rollback.
  Json& edit(std::size_t i);
  // Removes and returns the record at i.
  Json erase(std::size_t i);
  // The list itself for an edit that works through many records at once (the
  // import merge): the caller reports what it changed with note_edited and
  // note_appended_from.
  std::vector<Json>& bulk() { return items_; }
  void note_edited(std::size_t i, Json before);
  void note_appended_from(std::size_t count_before);

  // Changes after start_edit() are recorded until keep_edit(); undo_edit() restores the
  // list as it was at start_edit().
  void start_edit();
  void keep_edit();
  void undo_edit();

 private:
  void forget_journal() noexcept;

  enum class Op { Appended, Edited, Erased };
  struct Change {
    Op op;
    std::size_t index;
    Json before;  // the record as it was (Edited, Erased)
  };
  std::vector<Json> items_;
  bool recording_ = false;
  std::vector<Change> journal_;
  std::vector<bool> edited_;  // indices already noted in this edit
};

}  // namespace tarnu
