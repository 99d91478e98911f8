// Writes the seeds of fuzz_backup_package into the directory given: a version 2
// and a version 1 package of a small vault, signed by the fuzz target's fixed
// identity and sealed to its fixed pairing key, so the seeds reach every check.
#include <cstdio>
#include <filesystem>

#include "backup/backup_pkg.h"
#include "backup_fixture.h"
#include "base/fileio.h"
#include "devices/pairings.h"

using namespace tarnu;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_backup_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  const std::string scratch = std::filesystem::temp_directory_path() / "tarnu-backup-seeds";
  std::filesystem::remove_all(scratch);
  std::filesystem::create_directories(scratch);
  std::filesystem::create_directories(dir);
  {
    Tarnu vault("correct horse battery", "argon2id", scratch + "/v.tarnu");
    vault.add_entry(Json{{"service", "mail"}, {"username", "me"}, {"password", "pw"}});
    vault.setup_recovery();
    const DeviceIdentity identity = fuzz_backup_identity();
    enroll_device(vault, identity.card());
    const PairingTargetIdentity target(std::string(32, 'b'), "fuzz", "export", 0,
                                       fuzz_backup_pairing_key());
    enroll_pairing(vault, target.payload(), Json::array({"export"}));
    backup::export_package(vault, identity, dir + "/v2.tarnubak", std::nullopt, 2);
    backup::export_package(vault, identity, dir + "/v1.tarnubak", std::nullopt, 1);
  }
  std::filesystem::remove_all(scratch);
  return 0;
}
