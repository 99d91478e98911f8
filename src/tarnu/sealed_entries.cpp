#include "tarnu/sealed_entries.h"

#include <cstring>
#include <exception>

#include "tarnu/entry_record.h"
#include "tarnu/parallel.h"

namespace tarnu {

SealedEntries::SealedEntries(std::shared_ptr<const VaultDocument> doc,
                             std::vector<const RecordView*> records, const Keyring& keyring,
                             const SecretBytes& kmeta)
    : doc_(std::move(doc)), records_(std::move(records)), kmeta_(kmeta), slots_(records_.size()) {
  split_in_two(records_.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) check_entry_record(*records_[i], keyring.hash(records_[i]->id));
  });
  // Where each record's keys will lie, then the keys themselves in one block.
  std::size_t total = 0;
  std::vector<const EntryKeys*> found(records_.size());
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const EntryKeys* keys = found[i] = keyring.keys(records_[i]->id);
    if (keys == nullptr) continue;
    KeySlot& slot = slots_[i];
    slot.has_pw = true;
    slot.pw_at = total;
    slot.pw_len = keys->pw.size();
    total += slot.pw_len;
    if (keys->totp) {
      slot.has_totp = true;
      slot.totp_at = total;
      slot.totp_len = keys->totp->size();
      total += slot.totp_len;
    }
  }
  key_pool_.resize(total);
  for (std::size_t i = 0; i < records_.size(); ++i) {
    const EntryKeys* keys = found[i];
    if (keys == nullptr) continue;
    if (!keys->pw.empty()) std::memcpy(key_pool_.data() + slots_[i].pw_at, keys->pw.data(), keys->pw.size());
    if (keys->totp && !keys->totp->empty())
      std::memcpy(key_pool_.data() + slots_[i].totp_at, keys->totp->data(), keys->totp->size());
  }
}

RecordKeys SealedEntries::keys_of(std::size_t i) const {
  const KeySlot& slot = slots_[i];
  RecordKeys k;
  if (!slot.has_pw) return k;
  // A key of no bytes still counts as one; it fails where it is used.
  static const uint8_t kNone = 0;
  k.pw = slot.pw_len ? key_pool_.data() + slot.pw_at : &kNone;
  k.pw_len = slot.pw_len;
  if (slot.has_totp) {
    k.totp = slot.totp_len ? key_pool_.data() + slot.totp_at : &kNone;
    k.totp_len = slot.totp_len;
  }
  return k;
}

std::vector<Json> SealedEntries::open_all() const {
  std::vector<Json> entries(records_.size());
  split_in_two(records_.size(), [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) entries[i] = open_checked_entry_record(*records_[i], keys_of(i), kmeta_);
  });
  return entries;
}

Json SealedEntries::open(std::size_t i) const {
  return open_checked_entry_record(*records_[i], keys_of(i), kmeta_);
}

bool SealedEntries::matches(std::size_t i, const std::string& service,
                            const std::optional<std::string>& username) const {
  switch (match_entry_metadata(*records_[i], kmeta_, service, username)) {
    case MetadataMatch::Yes: return true;
    case MetadataMatch::No: return false;
    case MetadataMatch::Unknown: break;
  }
  // Only the whole record tells (or says why it does not open).
  Json e = open(i);
  const bool same = e["service"] == service && (!username || e["username"] == *username);
  wipe_entry_secrets(e);
  return same;
}

std::array<SealedEntries::HalfScan, 2> SealedEntries::scan(const std::string& service,
                                                           const std::optional<std::string>& username,
                                                           bool first_only) const {
  std::array<HalfScan, 2> halves;
  split_in_two(records_.size(), [&](std::size_t from, std::size_t to) {
    HalfScan& half = halves[from == 0 ? 0 : 1];
    try {
      for (std::size_t i = from; i < to; ++i) {
        if (!matches(i, service, username)) continue;
        half.matches.push_back(i);
        if (first_only) return;
      }
    } catch (...) {
      half.error = std::current_exception();
    }
  });
  return halves;
}

long SealedEntries::find(const std::string& service, const std::optional<std::string>& username) const {
  // Each half stops at its first match; an error in a half counts only when
  // no match comes before it, as in one pass from the start.
  for (const HalfScan& half : scan(service, username, true)) {
    if (!half.matches.empty()) return static_cast<long>(half.matches.front());
    if (half.error) std::rethrow_exception(half.error);
  }
  return -1;
}

std::vector<std::size_t> SealedEntries::find_all(const std::string& service,
                                                 const std::optional<std::string>& username) const {
  // Every record is read, so a record that fails anywhere fails the lookup,
  // as it would fail opening the whole list.
  std::vector<std::size_t> out;
  for (const HalfScan& half : scan(service, username, false)) {
    if (half.error) std::rethrow_exception(half.error);
    out.insert(out.end(), half.matches.begin(), half.matches.end());
  }
  return out;
}

}  // namespace tarnu
