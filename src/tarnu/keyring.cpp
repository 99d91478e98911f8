/*
 * Keeps three ordered maps, for keys, origins and hashes, and a journal that can reverse changes
 * to them. Between start_edit and keep_edit or undo_edit, each mutator in this file except load
 * first records the state it is about to destroy. undo_edit replays those records backwards, while
 * keep_edit discards them. Outside an edit the mutators change the maps directly and nothing can
 * be taken back.
 */
#include "tarnu/keyring.h"

namespace tarnu {

namespace {

// Merges several lambdas into one callable, so std::visit in undo_edit picks the handler by record
// type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// An empty value means the map had no such id when the entry was removed, so nothing is inserted
// and `pos` is ignored.
template <class V>
void put_back(OrderedMap<V>& map, const std::string& id, std::size_t pos, std::optional<V> value) {
  if (value) map.insert_at(pos, id, std::move(*value));
}

}  // namespace

void Keyring::add(const std::string& id, bool has_totp, const std::string& origin) {
  if (recording_) {
    // Copied before the maps change below. The hash is not recorded because add leaves it alone.
    const EntryKeys* k = deks_.find(id);
    const std::string* o = origins_.find(id);
    journal_.emplace_back(Added{id, k ? std::optional<EntryKeys>(*k) : std::nullopt,
                                o ? std::optional<std::string>(*o) : std::nullopt});
  }
  EntryKeys keys{crypto::random_key(32), std::nullopt};
  if (has_totp) keys.totp = crypto::random_key(32);
  deks_.set(id, std::move(keys));
  origins_.set(id, origin);
}

void Keyring::remove(const std::string& id) {
  if (recording_) {
    // Positions are taken before the erases, so undo restores order as well as content. The 0 for
    // an absent id is never used, since put_back skips empty values.
    Removed r{id, deks_.position(id).value_or(0), origins_.position(id).value_or(0),
              hashes_.position(id).value_or(0), std::nullopt, std::nullopt, std::nullopt};
    if (const EntryKeys* k = deks_.find(id)) r.keys = *k;
    if (const std::string* o = origins_.find(id)) r.origin = *o;
    if (const std::string* h = hashes_.find(id)) r.hash = *h;
    journal_.emplace_back(std::move(r));
  }
  deks_.erase(id);
  origins_.erase(id);
  hashes_.erase(id);
}

void Keyring::match_totp(const std::string& id, bool has_totp) {
  EntryKeys* keys = deks_.find(id);
  // An unknown id, or a key that already agrees with has_totp, changes nothing and leaves no
  // journal record.
  if (keys == nullptr || keys->totp.has_value() == has_totp) return;
  if (recording_) journal_.emplace_back(TotpChanged{id, keys->totp});
  if (has_totp)
    keys->totp = crypto::random_key(32);
  else
    keys->totp.reset();
}

void Keyring::rotate(const std::vector<std::string>& ids) {
  // Copies all three maps whole, however few ids are given, and must come before the loop
  // overwrites keys in place.
  if (recording_) journal_.emplace_back(Replaced{deks_, origins_, hashes_});
  for (const auto& id : ids) {
    EntryKeys* keys = deks_.find(id);
    // Ids without keys are skipped, not created.
    if (keys == nullptr) continue;
    keys->pw = crypto::random_key(32);
    if (keys->totp) keys->totp = crypto::random_key(32);
  }
}

void Keyring::reset(const std::vector<std::pair<std::string, bool>>& ids_with_totp) {
  if (recording_) journal_.emplace_back(Replaced{deks_, origins_, hashes_});
  deks_.clear();
  origins_.clear();
  hashes_.clear();
  // Every key from one draw of the random source: a large vault gets fresh
  // keys for all its entries at once (a migration, a re-key).
  std::size_t count = 0;
  // Must match the number of take() calls below, or they would read past the pool. Three entries,
  // one with TOTP, need 1 + 2 + 1 = 4 keys, which is 128 bytes.
  for (const auto& entry : ids_with_totp) count += entry.second ? 2 : 1;
  const SecretBytes pool = crypto::random_key(32 * count);
  const uint8_t* next = pool.data();
  const auto take = [&] {
    SecretBytes key(next, next + 32);
    next += 32;
    return key;
  };
  for (const auto& [id, has_totp] : ids_with_totp) {
    EntryKeys keys{take(), std::nullopt};
    if (has_totp) keys.totp = take();
    deks_.set(id, std::move(keys));
    origins_.set(id, "human");
  }
}

void Keyring::load(OrderedMap<EntryKeys> deks, OrderedMap<std::string> origins,
                   OrderedMap<std::string> hashes) {
  deks_ = std::move(deks);
  origins_ = std::move(origins);
  hashes_ = std::move(hashes);
  // Old records describe maps that are now gone, so loading ends a running edit and cannot be
  // undone.
  journal_.clear();
  recording_ = false;
}

// Edits do not nest: a second call drops the earlier records and moves the point that undo returns
// to.
void Keyring::start_edit() {
  journal_.clear();
  recording_ = true;
}

void Keyring::keep_edit() {
  journal_.clear();
  recording_ = false;
}

void Keyring::undo_edit() {
  recording_ = false;
  // Newest first, because each recorded position holds only for the map as it was at that moment.
  // Removing a, then b, from a, b, c records position 0 twice; undo puts b before c, then a before
  // b.
  for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
    std::visit(Overloaded{
                   [&](Removed& r) {
                     put_back(deks_, r.id, r.deks_pos, std::move(r.keys));
                     put_back(origins_, r.id, r.origins_pos, std::move(r.origin));
                     put_back(hashes_, r.id, r.hashes_pos, std::move(r.hash));
                   },
                   [&](Added& a) {
                     if (a.keys_before) deks_.set(a.id, std::move(*a.keys_before));
                     else deks_.erase(a.id);
                     if (a.origin_before) origins_.set(a.id, std::move(*a.origin_before));
                     else origins_.erase(a.id);
                     // An id that was new to the edit also loses a hash set since then; an id that
                     // had keys before keeps its current hash.
                     if (!a.keys_before) hashes_.erase(a.id);
                   },
                   [&](TotpChanged& t) {
                     // An empty `before` drops a key that match_totp had added.
                     if (EntryKeys* keys = deks_.find(t.id)) keys->totp = std::move(t.before);
                   },
                   [&](Replaced& r) {
                     deks_ = std::move(r.deks);
                     origins_ = std::move(r.origins);
                     hashes_ = std::move(r.hashes);
                   },
               },
               *it);
  }
  journal_.clear();
}

}  // namespace tarnu
