// The per-entry registries of the core: each entry's data keys, who added it,
// and the hash of its sealed ciphertexts. One type keeps the three in step, and
// can take back the changes of one edit when its save fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/ordered_map.h"
#include "crypto/crypto.h"

namespace tarnu {

// Data keys of one entry: DEK_pw for the secret record, DEK_totp for the TOTP
// record when the entry has a TOTP secret.
struct EntryKeys {
  SecretBytes pw;
  std::optional<SecretBytes> totp;
};

class Keyring {
 public:
  // Fresh keys for a new entry (a TOTP key when it has a TOTP secret) and the
  // principal that added it. Replaces whatever the id had.
  void add(const std::string& id, bool has_totp, const std::string& origin);
  // Forgets the entry's keys, origin and hash.
  void remove(const std::string& id);
  // Gives the entry a TOTP key when it has a secret and none yet, and drops
  // the key when the secret was cleared. A changed secret keeps its key.
  void match_totp(const std::string& id, bool has_totp);
  // New DEK_pw (and DEK_totp where one exists) for the given entries.
  void rotate(const std::vector<std::string>& ids);
  // Fresh keys for exactly these entries, all of origin "human" (a re-key).
  void reset(const std::vector<std::pair<std::string, bool>>& ids_with_totp);

  const EntryKeys* keys(std::string_view id) const { return deks_.find(id); }
  const std::string* hash(std::string_view id) const { return hashes_.find(id); }
  // Hashes are recomputed by every save and are not part of an edit's undo.
  void set_hash(const std::string& id, std::string hash) { hashes_.set(id, std::move(hash)); }

  const OrderedMap<EntryKeys>& deks() const { return deks_; }
  const OrderedMap<std::string>& origins() const { return origins_; }
  const OrderedMap<std::string>& hashes() const { return hashes_; }
  // The maps as read from a core record, kept exactly as they were.
  void load(OrderedMap<EntryKeys> deks, OrderedMap<std::string> origins,
            OrderedMap<std::string> hashes);

  // Changes after start_edit() are recorded until keep_edit(); undo_edit() takes them
  // back so the three maps are exactly as they were at start_edit().
  void start_edit();
  void keep_edit();
  void undo_edit();

 private:
  struct Removed {
    std::string id;
    std::size_t deks_pos, origins_pos, hashes_pos;
    std::optional<EntryKeys> keys;
    std::optional<std::string> origin, hash;
  };
  struct Added {
    std::string id;
    std::optional<EntryKeys> keys_before;
    std::optional<std::string> origin_before;
  };
  struct TotpChanged {
    std::string id;
    std::optional<SecretBytes> before;
  };
  struct Replaced {
    OrderedMap<EntryKeys> deks;
    OrderedMap<std::string> origins, hashes;
  };
  using Change = std::variant<Removed, Added, TotpChanged, Replaced>;

  OrderedMap<EntryKeys> deks_;
  OrderedMap<std::string> origins_;
  OrderedMap<std::string> hashes_;
  bool recording_ = false;
  std::vector<Change> journal_;
};

}  // namespace tarnu
