// Product-identifying texts shown by the two programs (name, tagline, domain,
// support address, vendor). Each has a built-in default that an environment
// variable replaces at start-up. Nothing below the front ends reads these: no
// brand text enters a key derivation, a file name, a format token or a stored
// record, so renaming the product can never affect an existing vault.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace tarnu::brand {

struct BrandSettings {
  std::string PRODUCT_NAME;
  std::string PRODUCT_TAGLINE;
  std::string DOMAIN;
  std::string SUPPORT_EMAIL;
  std::string VENDOR_NAME;
  std::string APP_ID;
  std::string ATTRIBUTION;
};

// The built-in values, used for every variable that is absent.
BrandSettings default_brand();

// Reads the seven settings through `lookup` (name → value, nullopt when the
// variable is absent). A present variable wins even when it is empty; values are
// used exactly as given.
BrandSettings load_brand(
    const std::function<std::optional<std::string>(const char* name)>& lookup);

// The settings of this process, read from the environment on first use and
// never again (a later change of the environment is not seen).
const BrandSettings& brand();

// The description line that opens the command-line help text:
// product name + ": " + tagline.
std::string cli_description();

}  // namespace tarnu::brand
