// Recovery phrases (BIP-39 over the standard English word list), the keys the
// vault derives from them, and the one-time backup codes of backup packages.
//
// Encoding, checksum and seed are BIP-39 unchanged, so a phrase written down
// from this program reads back in any BIP-39 tool. Everything that follows the
// seed (the recovery slot's wrapping key, the backup recovery key pair) runs the
// seed through Argon2id, so each guess of a phrase costs a memory-hard
// derivation.
//
// Bad input is a ValueError with a message fit to show the user. A missing or
// damaged word list is a std::runtime_error that stops every operation here.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto/crypto.h"

namespace tarnu::recovery {

inline constexpr const char* WORDLIST_FILE = "bip39_english.txt";
inline constexpr std::size_t WORDLIST_SIZE = 2048;
// Entropy bits a phrase may carry: 12, 15, 18, 21 or 24 words.
inline constexpr std::array<int, 5> VALID_STRENGTHS = {128, 160, 192, 224, 256};
inline constexpr int DEFAULT_STRENGTH = 128;
// Words of a backup code: 8 × 11 bits = 88 bits, no checksum.
inline constexpr int BACKUP_CODE_WORDS = 8;

// The 2048 words, loaded on first use from the first candidate path that exists
// (see _wordlist_candidates) and kept for the life of the process.
const std::vector<std::string>& wordlist();
// Position of a word in the list, or -1.
int word_index(const std::string& word);

// Where the word list is looked for, in order: beside the running program,
// ../share/tarnu from the program's directory, share/tarnu under the
// installation prefix compiled in, the current working directory.
std::vector<std::string> _wordlist_candidates();
// Loads the list from the first existing candidate: lines trimmed, blank lines
// skipped, exactly 2048 distinct words. runtime_error
// "bip39_english.txt not found next to recovery" or
// "BIP-39 wordlist is corrupt: expected 2048 unique words".
std::vector<std::string> _load_wordlist(const std::vector<std::string>& candidates);

// A fresh phrase of `strength` bits from the system CSPRNG.
// ValueError "strength must be one of (128, 160, 192, 224, 256)".
std::string generate_mnemonic(int strength = DEFAULT_STRENGTH);
// BIP-39 encoding. ValueError "entropy must be 128–256 bits in 32-bit steps".
std::string entropy_to_mnemonic(std::span<const uint8_t> entropy);
// Decodes and checks a phrase (NFKD, trimmed, split at white space, words
// matched case-sensitively). ValueError for a wrong word count, a word outside
// the list (named in the message) or a checksum mismatch.
SecretBytes mnemonic_to_entropy(const std::string& phrase);
// True when mnemonic_to_entropy accepts the phrase. Never throws for bad
// phrases (only when the word list itself cannot be loaded).
bool validate_mnemonic(const std::string& phrase);
// The 64-byte BIP-39 seed. The phrase is checked first; the seed is then taken
// over the phrase exactly as given (NFKD, not trimmed), so different white space
// gives a different seed.
SecretBytes mnemonic_to_seed(const std::string& phrase, const std::string& passphrase = "");
// Wrapping key of the vault's recovery slot: Argon2id (t=3, m=64 MiB, p=4) of
// the seed with the slot's salt. The phrase is checked before any derivation.
SecretBytes derive_recovery_key(const std::string& phrase, const Bytes& salt);
// The per-vault X25519 key pair that backup packages seal to: Argon2id of the
// seed with a salt made from the vault id. Same phrase and vault id, same pair.
crypto::X25519KeyPair recovery_backup_keypair(const std::string& phrase, const std::string& vault_id);

// Eight words drawn uniformly and independently from the list.
std::string generate_backup_code();
// The canonical form of a typed backup code: NFKD, trimmed, lower case, single
// spaces. ValueError "backup code must be text" (not UTF-8),
// "a backup code has 8 words — this one has {n}",
// "word not in the word list: {word!r}".
std::string normalize_backup_code(const std::string& code);

}  // namespace tarnu::recovery
