// Shared by the import tests: the fixture files under tests/fixtures/import/
// and import records written out member by member.
#pragma once

#include <stdexcept>
#include <string>

#include "json/json.h"
#include "support/test_util.h"

namespace tarnu::test {

inline std::string fixture(const std::string& name) {
  auto text = slurp(std::string(TARNU_FIXTURES_DIR) + "/import/" + name);
  if (!text) throw std::runtime_error("missing fixture " + name);
  return *text;
}

// An import record with members in their fixed order.
inline Json R(const std::string& service, const std::string& username, const std::string& password,
              const std::string& url = "", const std::string& notes = "", const std::string& totp = "",
              Json tags = Json::array(), bool favourite = false) {
  return Json{{"service", service}, {"username", username}, {"password", password},
              {"url", url},         {"notes", notes},       {"totp_secret", totp},
              {"tags", tags},       {"favourite", favourite}};
}

}  // namespace tarnu::test
