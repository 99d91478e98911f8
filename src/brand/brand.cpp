/*
 * Holds the built-in product texts and overlays them, field by field, with whatever a lookup
 * function returns, the process-wide copy being filled from the environment.
 */
#include "brand/brand.h"

#include <cstdlib>

namespace tarnu::brand {

BrandSettings default_brand() {
  BrandSettings b;
  b.PRODUCT_NAME = "Tarnu";
  b.PRODUCT_TAGLINE = "Local Password Vault";
  b.DOMAIN = "tarnu.app";
  b.SUPPORT_EMAIL = "support@tarnu.app";
  b.VENDOR_NAME = "Tarnu Software Ltd";
  b.APP_ID = "app.tarnu.desktop";
  b.ATTRIBUTION = "Tarnu is made by Tarnu Software Ltd with open-source components.";
  return b;
}

BrandSettings load_brand(
    const std::function<std::optional<std::string>(const char* name)>& lookup) {
  BrandSettings b = default_brand();
  // Assigns only when the lookup returns a value, so a field whose variable is absent keeps the
  // default already placed in b.
  auto take = [&](const char* name, std::string& field) {
    if (auto v = lookup(name)) field = *v;
  };
  take("TARNU_PRODUCT_NAME", b.PRODUCT_NAME);
  take("TARNU_PRODUCT_TAGLINE", b.PRODUCT_TAGLINE);
  take("TARNU_DOMAIN", b.DOMAIN);
  take("TARNU_SUPPORT_EMAIL", b.SUPPORT_EMAIL);
  take("TARNU_VENDOR_NAME", b.VENDOR_NAME);
  take("TARNU_APP_ID", b.APP_ID);
  take("TARNU_ATTRIBUTION", b.ATTRIBUTION);
  return b;
}

const BrandSettings& brand() {
  // Initialising a function-local static happens once even if threads race to the first call, and
  // the returned reference stays valid for later callers.
  static const BrandSettings settings = load_brand([](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  return settings;
}

std::string cli_description() {
  const BrandSettings& b = brand();
  return b.PRODUCT_NAME + ": " + b.PRODUCT_TAGLINE;
}

}  // namespace tarnu::brand
