// The live list of entry records, in vault order. It wipes the secret members
// of every record it lets go of, and it can take back the changes of one edit
// when that edit's save fails, without copying the whole list first.
//
// After an unlock the list may still be sealed (sealed_entries.h): its
// records are then decrypted on first use of any member below but size(), so
// callers see one list either way; a lookup of one entry can go through
// sealed() instead and leave the rest sealed.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "json/json.h"

namespace tarnu {

class SealedEntries;

class EntryList {
 public:
  EntryList();
  explicit EntryList(std::vector<Json> entries);
  explicit EntryList(std::unique_ptr<SealedEntries> sealed);
  EntryList(const EntryList&) = delete;
  EntryList& operator=(const EntryList&) = delete;
  EntryList(EntryList&& o) noexcept;
  EntryList& operator=(EntryList&& o) noexcept;
  ~EntryList();

  const std::vector<Json>& items() const { return opened(); }
  std::size_t size() const;
  bool empty() const { return size() == 0; }
  const Json& operator[](std::size_t i) const { return opened()[i]; }
  auto begin() const { return opened().cbegin(); }
  auto end() const { return opened().cend(); }
  // The records not yet decrypted, or null once the list is open.
  const SealedEntries* sealed() const { return sealed_.get(); }

  void push_back(Json entry);
  // The record at i, to be changed; its value before the edit is kept for rollback.
  Json& edit(std::size_t i);
  // Removes and returns the record at i.
  Json erase(std::size_t i);
  // The list itself for an edit that works through many records at once (the
  // import merge): the caller reports what it changed with note_edited and
  // note_appended_from.
  std::vector<Json>& bulk() {
    opened();
    return items_;
  }
  void note_edited(std::size_t i, Json before);
  void note_appended_from(std::size_t count_before);

  // Changes after start_edit() are recorded until keep_edit(); undo_edit() restores the
  // list as it was at start_edit().
  void start_edit();
  void keep_edit();
  void undo_edit();

 private:
  void forget_journal() noexcept;
  // The records, decrypted first when they are still sealed.
  const std::vector<Json>& opened() const {
    if (sealed_) open_sealed();
    return items_;
  }
  void open_sealed() const;

  enum class Op { Appended, Edited, Erased };
  struct Change {
    Op op;
    std::size_t index;
    Json before;  // the record as it was (Edited, Erased)
  };
  // Filled from sealed_ on first use, by const members too: reading the list
  // is what opens it.
  mutable std::vector<Json> items_;
  mutable std::unique_ptr<SealedEntries> sealed_;
  bool recording_ = false;
  std::vector<Change> journal_;
  std::vector<bool> edited_;  // indices already noted in this edit
};

}  // namespace tarnu
