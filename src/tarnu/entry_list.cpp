/*
 * Holds the vault's entry records, either as a sealed batch that is decrypted on first use or as a
 * plain vector, and journals changes so that a failed edit can be reversed. Between start_edit and
 * keep_edit or undo_edit, each change adds a journal item with what is needed to reverse it.
 * Records and journal copies have their secrets wiped before the list drops them.
 */
#include "tarnu/entry_list.h"

#include "tarnu/entry_record.h"
#include "tarnu/sealed_entries.h"

namespace tarnu {

namespace {

void wipe_all(std::vector<Json>& entries) noexcept {
  for (Json& e : entries) wipe_entry_secrets(e);
}

}  // namespace

EntryList::EntryList() = default;
EntryList::EntryList(std::vector<Json> entries) : items_(std::move(entries)) {}
EntryList::EntryList(std::unique_ptr<SealedEntries> sealed) : sealed_(std::move(sealed)) {}

EntryList::EntryList(EntryList&& o) noexcept
    : items_(std::move(o.items_)), sealed_(std::move(o.sealed_)), recording_(o.recording_),
      journal_(std::move(o.journal_)), edited_(std::move(o.edited_)) {
  o.items_.clear();
  o.recording_ = false;
}

std::size_t EntryList::size() const { return sealed_ ? sealed_->size() : items_.size(); }

void EntryList::open_sealed() const {
  // Failing, the list stays sealed: the next reader gets the same error.
  std::vector<Json> entries = sealed_->open_all();
  // Runs only after open_all has returned, so an exception there leaves both members untouched.
  items_ = std::move(entries);
  sealed_.reset();
}

EntryList& EntryList::operator=(EntryList&& o) noexcept {
  if (this != &o) {
    // The old records must be wiped before the move assignment below, which would release them as
    // they are.
    wipe_all(items_);
    forget_journal();
    items_ = std::move(o.items_);
    sealed_ = std::move(o.sealed_);
    recording_ = o.recording_;
    journal_ = std::move(o.journal_);
    edited_ = std::move(o.edited_);
    o.items_.clear();
    o.recording_ = false;
  }
  return *this;
}

EntryList::~EntryList() {
  wipe_all(items_);
  forget_journal();
}

void EntryList::push_back(Json entry) {
  opened();
  if (recording_) journal_.push_back({Op::Appended, items_.size(), nullptr});
  items_.push_back(std::move(entry));
}

Json& EntryList::edit(std::size_t i) {
  opened();
  // Only the first edit of an index copies the record; undo needs the value from before the edit,
  // not the steps between.
  if (recording_ && !(i < edited_.size() && edited_[i])) note_edited(i, items_[i]);
  return items_[i];
}

Json EntryList::erase(std::size_t i) {
  opened();
  Json removed = std::move(items_[i]);
  items_.erase(items_.begin() + static_cast<long>(i));
  if (recording_) {
    // The journal keeps its own copy, so the caller owns the returned record independently of a
    // later undo.
    journal_.push_back({Op::Erased, i, removed});
    edited_.clear();  // indices moved; a later edit notes its record afresh
  }
  return removed;
}

void EntryList::note_edited(std::size_t i, Json before) {
  if (!recording_) return;
  journal_.push_back({Op::Edited, i, std::move(before)});
  if (edited_.size() <= i) edited_.resize(i + 1, false);
  edited_[i] = true;
}

void EntryList::note_appended_from(std::size_t count_before) {
  if (!recording_) return;
  opened();
  for (std::size_t i = count_before; i < items_.size(); ++i)
    journal_.push_back({Op::Appended, i, nullptr});
}

void EntryList::start_edit() {
  opened();
  forget_journal();
  recording_ = true;
}

void EntryList::keep_edit() {
  forget_journal();
  recording_ = false;
}

// Replays the journal backwards, because each index is valid only for the list as it stood at that
// change. After edit(2), erase(0), edit(1), it restores index 1, reinserts at 0, then restores
// index 2.
void EntryList::undo_edit() {
  recording_ = false;
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    switch (it->op) {
      case Op::Appended:
        if (!items_.empty()) {
          wipe_entry_secrets(items_.back());
          items_.pop_back();
        }
        break;
      case Op::Edited:
        wipe_entry_secrets(items_[it->index]);
        items_[it->index] = std::move(it->before);
        break;
      case Op::Erased:
        items_.insert(items_.begin() + static_cast<long>(it->index), std::move(it->before));
        break;
    }
  }
  forget_journal();
}

void EntryList::forget_journal() noexcept {
  for (Change& c : journal_) wipe_entry_secrets(c.before);
  journal_.clear();
  edited_.clear();
}

}  // namespace tarnu
