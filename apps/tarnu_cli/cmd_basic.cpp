// The add and get actions.

#include "cli.h"

namespace tarnu::cli {
namespace {

int cmd_add(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service) {
    fail_line("--service required");
    return 2;
  }
  const SecretString password =
      _prompt_secret("Password for " + *o.service + " (your existing one): ");
  Json fields = {
      {"password", password.str()}, {"username", o.username}, {"url", o.url}, {"notes", o.notes}};
  ctx.engine->add_entry(make_entry(*o.service, fields));
  std::cout << "💾 Saved " << *o.service << " to vault.\n";
  return 0;
}

int cmd_get(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.service) {
    fail_line("--service required");
    return 2;
  }
  Json e = ctx.engine->get_entry(*o.service, o.username_or_any());
  std::cout << "🔑 " << json_str(e, "service") << " (" << json_str(e, "username")
            << "): " << json_str(e, "password") << "\n";
  return 0;
}

}  // namespace

TARNU_CLI_ACTION("add", cmd_add);
TARNU_CLI_ACTION("get", cmd_get);

}  // namespace tarnu::cli
