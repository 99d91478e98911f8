// The preview as lines of text, the same for the command line and the desktop
// program: which logins would be new and which conflict, and in what.

#include "importers/importers.h"

namespace tarnu {

namespace {

std::string login_line(const Json& rec) {
  const std::string service = json_text(json_member(rec, "service"));
  const std::string username = json_text(json_member(rec, "username"));
  return "    " + service + "  user=" + (username.empty() ? "-" : username);
}

}  // namespace

std::vector<std::string> preview_lines(const Json& preview) {
  std::vector<std::string> lines;
  const Json& fresh = json_member(preview, "new");
  const Json& conflicts = json_member(preview, "conflicts");
  const Json& details = json_member(preview, "conflict_details");
  if (fresh.is_array() && !fresh.empty()) {
    lines.emplace_back("New:");
    for (const Json& rec : fresh) lines.push_back(login_line(rec));
  }
  if (conflicts.is_array() && !conflicts.empty()) {
    lines.emplace_back("Conflicts:");
    for (std::size_t i = 0; i < conflicts.size(); ++i) {
      std::string line = login_line(conflicts[i]);
      if (details.is_array() && i < details.size()) {
        const Json& d = details[i];
        line += json_truthy(json_member(d, "in_file"))
                    ? " — differs from an earlier record of this file in: "
                    : " — differs in: ";
        const Json& differs = json_member(d, "differs");
        for (std::size_t k = 0; differs.is_array() && k < differs.size(); ++k) {
          if (k) line += ", ";
          line += json_text(differs[k]);
        }
      }
      lines.push_back(std::move(line));
    }
  }
  return lines;
}

}  // namespace tarnu
