/*
 * Checks how the brand settings are built from environment variables. The first tests hand
 * load_brand a lookup into a map, so they leave the real environment alone and can run in any
 * order. The last one goes through brand(), which keeps its first reading for the life of the
 * process, so nothing may call brand() or cli_description() earlier in the same run.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "brand/brand.h"

namespace tarnu::brand {
namespace {

using Env = std::map<std::string, std::string>;

// Gives nullopt for a name missing from the map but passes an empty value through, which is the
// difference between using the default and using an empty setting.
BrandSettings load(const Env& env) {
  return load_brand([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(Brand, AbsentVariablesGiveTheDefaults) {
  const BrandSettings b = load({});
  EXPECT_EQ(b.PRODUCT_NAME, "Tarnu");
  for (const std::string* v : {&b.PRODUCT_TAGLINE, &b.DOMAIN, &b.SUPPORT_EMAIL, &b.VENDOR_NAME,
                               &b.APP_ID, &b.ATTRIBUTION})
    EXPECT_FALSE(v->empty());
  EXPECT_EQ(b.DOMAIN.find('/'), std::string::npos) << "the domain is a bare host name";
  EXPECT_NE(b.SUPPORT_EMAIL.find('@'), std::string::npos);
}

TEST(Brand, EachVariableReplacesOnlyItsSettingExactly) {
  const Env env = {{"TARNU_PRODUCT_NAME", "  Acme Vault "},
                   {"TARNU_PRODUCT_TAGLINE", "Keys — kept"},
                   {"TARNU_DOMAIN", "acme.example"},
                   {"TARNU_SUPPORT_EMAIL", "help@acme.example"},
                   {"TARNU_VENDOR_NAME", "Acme Ltd"},
                   {"TARNU_APP_ID", "example.acme.vault"},
                   {"TARNU_ATTRIBUTION", "by Acme"}};
  const BrandSettings b = load(env);
  EXPECT_EQ(b.PRODUCT_NAME, "  Acme Vault ");  // no trimming
  EXPECT_EQ(b.PRODUCT_TAGLINE, "Keys — kept");
  EXPECT_EQ(b.DOMAIN, "acme.example");
  EXPECT_EQ(b.SUPPORT_EMAIL, "help@acme.example");
  EXPECT_EQ(b.VENDOR_NAME, "Acme Ltd");
  EXPECT_EQ(b.APP_ID, "example.acme.vault");
  EXPECT_EQ(b.ATTRIBUTION, "by Acme");

  // With a single variable set, the name must still fall back to its default.
  const BrandSettings only_domain = load({{"TARNU_DOMAIN", "x.example"}});
  EXPECT_EQ(only_domain.PRODUCT_NAME, "Tarnu");
  EXPECT_EQ(only_domain.DOMAIN, "x.example");
}

TEST(Brand, AnEmptyVariableIsUsedNotTheDefault) {
  const BrandSettings b = load({{"TARNU_PRODUCT_NAME", ""}, {"TARNU_PRODUCT_TAGLINE", ""}});
  EXPECT_EQ(b.PRODUCT_NAME, "");
  EXPECT_EQ(b.PRODUCT_TAGLINE, "");
}

// The process settings come from the environment once; a later change is not seen.
TEST(Brand, ProcessSettingsAreReadOnceFromTheEnvironment) {
  // Both variables have to be set before the first brand() call below fixes the values.
  setenv("TARNU_PRODUCT_NAME", "Acme", 1);
  setenv("TARNU_PRODUCT_TAGLINE", "Vault for one", 1);
  EXPECT_EQ(brand().PRODUCT_NAME, "Acme");
  EXPECT_EQ(cli_description(), "Acme: Vault for one");
  setenv("TARNU_PRODUCT_NAME", "Other", 1);
  EXPECT_EQ(brand().PRODUCT_NAME, "Acme");
  EXPECT_EQ(cli_description(), "Acme: Vault for one");
}

}  // namespace
}  // namespace tarnu::brand
