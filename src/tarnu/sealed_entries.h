// The committed records of an unlocked vault before they are decrypted.
//
// An unlock checks every record against the hash sealed in the core at once;
// decrypting and building all of them is left to the first reader that needs
// them all. A lookup of one entry (get, totp) reads only the metadata of the
// records before it and opens that one record, so on a large vault it does
// not build an entry object per record that nobody reads.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crypto/secret.h"
#include "json/json.h"
#include "tarnu/keyring.h"
#include "tarnu/record_codec.h"
#include "tarnu/vault_document.h"

namespace tarnu {

class SealedEntries {
 public:
  // Checks every record against the hash the keyring holds for it
  // (VaultCorrupt as check_entry_record says), and keeps the document and a
  // copy of the keys the records open with, so later changes to the
  // keyring do not reach them.
  SealedEntries(std::shared_ptr<const VaultDocument> doc, std::vector<const RecordView*> records,
                const Keyring& keyring, const SecretBytes& kmeta);
  SealedEntries(const SealedEntries&) = delete;
  SealedEntries& operator=(const SealedEntries&) = delete;

  std::size_t size() const { return records_.size(); }
  // The id of the entry at `i`: the record's own, which its entry carries.
  std::string_view id_at(std::size_t i) const { return records_[i]->id; }
  // Every entry, in vault order (VaultCorrupt "entry {id} failed to decrypt").
  std::vector<Json> open_all() const;
  // The entry at `i` alone.
  Json open(std::size_t i) const;
  // The position of the first entry with that service (and username when
  // given), or -1: what a search of the opened list would find.
  long find(const std::string& service, const std::optional<std::string>& username) const;
  // The positions of every entry with that service (and username when
  // given), in vault order: what telling one entry from its namesakes needs,
  // without opening the rest.
  std::vector<std::size_t> find_all(const std::string& service,
                                    const std::optional<std::string>& username) const;

 private:
  struct KeySlot {
    std::size_t pw_at = 0, pw_len = 0, totp_at = 0, totp_len = 0;
    bool has_pw = false, has_totp = false;
  };
  RecordKeys keys_of(std::size_t i) const;
  // The records of each half, in order, that have that service (and
  // username), each half stopping at its first match when `first_only`, and
  // what stopped a half that failed.
  struct HalfScan {
    std::vector<std::size_t> matches;
    std::exception_ptr error;
  };
  std::array<HalfScan, 2> scan(const std::string& service, const std::optional<std::string>& username,
                               bool first_only) const;
  // Whether the entry at `i` has that service and username.
  bool matches(std::size_t i, const std::string& service, const std::optional<std::string>& username) const;

  std::shared_ptr<const VaultDocument> doc_;  // the records' views point into it
  std::vector<const RecordView*> records_;
  SecretBytes kmeta_;
  SecretBytes key_pool_;  // every record's keys side by side: one allocation
  std::vector<KeySlot> slots_;
};

}  // namespace tarnu
