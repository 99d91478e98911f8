// The fixed keys the backup package fuzz target opens with, shared with the
// program that writes its seeds.
#pragma once

#include <string>

#include "devices/devices.h"

namespace tarnu {

inline DeviceIdentity fuzz_backup_identity() {
  return DeviceIdentity(std::string(32, 'a'), "fuzz", 0, SecretBytes(32, 1), SecretBytes(32, 2));
}
inline SecretBytes fuzz_backup_pairing_key() { return SecretBytes(32, 3); }

}  // namespace tarnu
