// The import action: read a browser's or password manager's export and add its
// logins to the vault, or with --dry-run only show how they would land.

#include "cli.h"
#include "importers/importers.h"
#include "base/fileio.h"

namespace tarnu::cli {
namespace {

int cmd_import(Context& ctx) {
  const Options& o = ctx.opts;
  if (!o.file) {
    fail_line("--file required");
    return 1;
  }
  // The export is read and parsed before the vault is opened: a file that
  // cannot be read or recognised costs no unlock and writes nothing.
  const std::string text = read_import_file(*o.file);
  ParsedImport parsed = parse_import(text, o.format);
  const std::string left_out =
      parsed.deleted == 0 ? ""
                          : "ℹ️  Left out " + std::to_string(parsed.deleted) +
                                (parsed.deleted == 1 ? " entry" : " entries") +
                                " of the Recycle Bin (deleted in the source).\n";

  if (o.dry_run) {
    // A preview writes nothing, not even a new vault: with no vault file yet,
    // every record would be new.
    std::vector<Json> existing;
    if (path_exists(ctx.engine->vault_file())) existing = ctx.vault().list_entries();
    Json preview = preview_import(parsed.records, existing, o.on_conflict);
    std::cout << "Format: " << parsed.format << "\n"
              << left_out << "New: " << preview["new"].size() << "  Duplicates: " << preview["duplicates"].size()
              << "  Conflicts: " << preview["conflicts"].size() << "\n";
    // Names come from the file: escaped, so a title cannot drive the terminal.
    for (const std::string& line : preview_lines(preview)) std::cout << shown(line) << "\n";
    return 0;
  }

  Json stats = ctx.vault().import_entries(parsed.records, o.on_conflict);
  std::cout << left_out << "✅ Imported (" << parsed.format << "): " << dumps(stats) << "\n"
            << "⚠️  Delete the plaintext export file now — it is unencrypted.\n";
  return 0;
}

}  // namespace

TARNU_CLI_ACTION("import", cmd_import);

}  // namespace tarnu::cli
