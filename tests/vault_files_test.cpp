// The names of the files beside a vault, as the documents give them: every
// one must be a name vault_files.h makes, so a renamed file cannot leave the
// README, the manual pages, the help or the format notes pointing people at a
// file that does not exist. (CHANGELOG.md may name old files.)
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "vaultfile/vault_files.h"

using namespace tarnu;
using namespace tarnu::test;
namespace fs = std::filesystem;

namespace {

const fs::path kSourceRoot = fs::path(TARNU_FIXTURES_DIR).parent_path().parent_path();

// A name made with a time stamp, the stamp written as the documents write it.
std::string stamped(const std::function<std::string(int64_t)>& make) {
  std::string name = make(0);
  name.pop_back();
  return name + "{seconds}";
}

// A name as a document writes it, in the form the set below holds: the vault
// as "V", any time stamp as "{seconds}", without the ".1", ".2", … of a name
// already taken or the "/" of a folder.
std::string normalised(std::string name) {
  if (name.rfind("vault.tarnu.", 0) == 0) name = "V" + name.substr(std::string("vault.tarnu").size());
  static const std::regex stamp("-([0-9]+|SECONDS|\\{seconds\\})");
  static const std::regex numbered("\\.[0-9]+$");
  name = std::regex_replace(name, stamp, "-{seconds}");
  name = std::regex_replace(name, numbered, "");
  if (!name.empty() && name.back() == '/') name.pop_back();
  return name;
}

TEST(VaultFiles, EveryFileNameTheDocumentsGiveIsOneTheProgramMakes) {
  namespace vf = vault_files;
  const std::string v = "V";
  const std::set<std::string> made = {
      vf::rolling_backup(v),
      vf::lock(v),
      vf::audit_log(v),
      vf::audit_anchor(v),
      vf::audit_anchor_aside(v),
      vf::agent_guard(v),
      vf::migration_backup(v),
      vf::revocations(v),
      vf::sync_state(v),
      vf::snapshots_dir(v),
      vf::merge_bases_dir(v),
      vf::backup_state(v),
      stamped([&](int64_t s) { return vf::pre_import(v, s); }),
      stamped([&](int64_t s) { return vf::suspect(vf::audit_log(v), s); }),
      stamped([&](int64_t s) { return vf::suspect(vf::audit_anchor(v), s); }),
  };

  std::vector<fs::path> documents = {kSourceRoot / "README.md", kSourceRoot / "data/HELP.md",
                                     kSourceRoot / "data/FAQ.md", kSourceRoot / "data/SYNC_BACKUP.md"};
  for (const char* folder : {"docs", "packaging/man"})
    for (const fs::directory_entry& e : fs::directory_iterator(kSourceRoot / folder)) documents.push_back(e.path());

  // "vault.tarnu" or "V" and at least one more dotted part, not inside a
  // longer name or a path.
  const std::regex name_in_text("(^|[^A-Za-z0-9_./-])((vault\\.tarnu|V)(\\.[A-Za-z0-9{}-]+)+/?)");
  std::size_t found = 0;
  for (const fs::path& doc : documents) {
    SCOPED_TRACE(doc.string());
    std::optional<std::string> text = slurp(doc.string());
    ASSERT_TRUE(text);
    // The manual pages escape their hyphens.
    *text = std::regex_replace(*text, std::regex("\\\\-"), "-");
    *text = std::regex_replace(*text, std::regex("\\\\&"), "");
    for (std::sregex_iterator it(text->begin(), text->end(), name_in_text), end; it != end; ++it) {
      ++found;
      const std::string name = (*it)[2].str();
      EXPECT_TRUE(made.count(normalised(name))) << name << " is not a file beside a vault";
    }
  }
  EXPECT_GT(found, 20u);
  // The README names the agents' back-off file where it describes the back-off.
  EXPECT_NE(slurp((kSourceRoot / "README.md").string())->find("`" + vf::agent_guard("vault.tarnu") + "`"),
            std::string::npos);
}

}  // namespace
