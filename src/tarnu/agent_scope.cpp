// The scope rule: which entries an agent's "get:" scopes cover. The engine
// applies it when it issues bundles and rotates keys; agents never decide it.

#include "json/json.h"
#include "tarnu/agent_rules.h"

namespace tarnu {

namespace {

template <class Scopes, class TextOf>
bool covers(const Scopes& scopes, const Json& entry, TextOf text_of) {
  const Json& service = json_member(entry, "service");
  const Json& tags = json_member(entry, "tags");
  for (const auto& item : scopes) {
    const std::string* scope = text_of(item);
    if (scope == nullptr || scope->rfind("get:", 0) != 0) continue;
    const std::string_view rest = std::string_view(*scope).substr(4);
    if (rest == "*") return true;
    if (rest.rfind("tag:", 0) == 0) {
      const std::string_view tag = rest.substr(4);
      if (tags.is_array())
        for (const Json& t : tags)
          if (t.is_string() && t.get_ref<const std::string&>() == tag) return true;
      continue;  // a tag scope is never read as a service name
    }
    if (service.is_string() && service.get_ref<const std::string&>() == rest) return true;
  }
  return false;
}

}  // namespace

bool _scope_covers(const std::vector<std::string>& scopes, const Json& entry) {
  return covers(scopes, entry, [](const std::string& s) { return &s; });
}

bool _scope_covers(const Json& scopes, const Json& entry) {
  if (!scopes.is_array()) return false;
  return covers(scopes, entry, [](const Json& s) -> const std::string* {
    return s.is_string() ? &s.get_ref<const std::string&>() : nullptr;
  });
}

}  // namespace tarnu
