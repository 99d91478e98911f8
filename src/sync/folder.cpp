/*
 * Exchanges vault files through a shared folder: it reads a vault with its audit log and anchor,
 * packs them into one JSON bundle addressed by a hash, and checks such bundles when they come
 * back. FolderProvider turns a name into a path below its root and refuses symbolic links on the
 * way before it touches the disk. The bundle functions hash the component files, then hash those
 * hashes into the bundle hash, which also names the bundle's file. verify_bundle repeats that
 * chain from the decoded bytes up and ends with the vault's own header. audit_relation tells which
 * of two audit logs continues the other.
 */
#include "sync/folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <filesystem>

#include <simdjson.h>

#include "base/fileio.h"
#include "crypto/crypto.h"
#include "tarnu/vault_document.h"
#include "vaultfile/vault_files.h"
#include "vaultfile/vault_lock.h"

namespace tarnu {
namespace fs = std::filesystem;

namespace {

// Empty text passes, so a caller that needs digits has to check the length as well, as
// is_bundle_hash does.
bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The root's own links are the user's choice (a folder reached through a
// link to a mounted drive); everything below it is the folder's content.
std::string resolved_root(const std::string& root) {
  // An empty root means the current directory. weakly_canonical resolves links in the part of the
  // path that exists and normalises the rest, so a sync folder that is not there yet still gets a
  // root; if it fails, the path is cleaned up as text alone.
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(root.empty() ? "." : root), ec);
  if (ec) abs = fs::path(root);
  fs::path canon = fs::weakly_canonical(abs, ec);
  return (ec ? abs.lexically_normal() : canon).string();
}

// The lone "/" keeps its slash, so the file system root never becomes an empty path. _path and
// refuse_links count on this form when they add or cut the separator themselves.
std::string without_trailing_slash(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

}  // namespace

std::string _sha(std::string_view bytes) { return crypto::hex(crypto::sha256(bytes)); }

// 64 characters is a SHA-256 in hex. A value that passes has no slash or dot in it, so bundle_name
// turns it into a single file name directly under bundles/.
bool is_bundle_hash(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  return s.size() == 64 && is_lower_hex(s);
}

// ---- Provider ----

FolderProvider::FolderProvider(const std::string& root)
    : root_(without_trailing_slash(resolved_root(root))) {}

// Works on the text of the path alone. An absolute name replaces the root when joined, and ".."
// parts are folded away first, so both show up in the prefix test. The prefix ends in a slash so
// that a sibling is not taken for a child: with root /data/s, the name "../s2/x" becomes
// /data/s2/x, which starts with /data/s but not with /data/s/, and is refused. The root itself is
// allowed.
std::string FolderProvider::_path(const std::string& name) const {
  const fs::path joined = (fs::path(root_) / fs::path(name)).lexically_normal();
  const std::string p = without_trailing_slash(joined.string());
  const std::string root_slash = root_ == "/" ? "/" : root_ + "/";
  if (p != root_ && p.rfind(root_slash, 0) != 0)
    throw SyncError("provider path escapes its root: " + repr(name));
  return p;
}

// Walks from the root down and looks at one level at a time with lstat, which does not follow
// links. For "bundles/x.json" it checks bundles, then bundles/x.json if include_last is set. The
// root is not checked, because its links were resolved when the provider was made.
void FolderProvider::refuse_links(const std::string& name, bool include_last) const {
  const std::string full = _path(name);
  if (full == root_) return;
  const std::string rel = full.substr(root_ == "/" ? 1 : root_.size() + 1);
  std::string at = root_;
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t slash = rel.find('/', start);
    const bool last = slash == std::string::npos;
    if (last) slash = rel.size();
    if (last && !include_last) return;
    at += (at == "/" ? "" : "/") + rel.substr(start, slash - start);
    struct stat st {};
    if (lstat(at.c_str(), &st) != 0) return;  // missing from here on: nothing to follow
    if (S_ISLNK(st.st_mode))
      throw SyncCorrupt("sync folder entry " + repr(name) +
                        " is a symbolic link — refusing to follow it out of the folder");
    if (last) return;
    start = slash + 1;
  }
}

std::optional<std::string> FolderProvider::read(const std::string& name,
                                                std::size_t max_bytes) const {
  const std::string p = _path(name);
  refuse_links(name, true);
  try {
    // The walk above and the opening are two steps, so the last part could become a link in
    // between; the no-follow read covers that moment.
    return read_file_nofollow(p, max_bytes);
  } catch (const FileError& e) {
    // These codes describe what lies in the folder (too large, a link, a directory, not a readable
    // kind of file), so they are reported as corrupt content. Other failures, such as a denied
    // permission, pass through unchanged.
    if (e.code().value() == EFBIG || e.code().value() == EINVAL || e.code().value() == ELOOP ||
        e.code().value() == EISDIR)
      throw SyncCorrupt("sync folder entry " + repr(name) + " refused: " + e.reason());
    throw;
  }
}

void FolderProvider::write_atomic(const std::string& name, std::string_view data) const {
  const std::string p = _path(name);
  // Checked before any folder is made, since making the parents through a linked folder would
  // create them outside the root.
  refuse_links(name, false);
  // Folders made here (bundles/, and the sync folder itself when it is not
  // there yet) are owner-only like every other folder Tarnu makes, whatever
  // the umask; folders that exist keep their mode.
  make_private_dirs(fs::path(p).parent_path().string());
  // Created meanwhile by someone else as a link: still refused before the write.
  refuse_links(name, false);
  // Every write here is a push's, under the vault lock: the temporaries that
  // killed pushes left in this folder go first.
  remove_stale_temporaries(fs::path(p).parent_path().string(), VAULT_LOCK_STALE);
  atomic_replace(p, data);
}

// Best effort: a name that leaves the root or runs through a link is not removed either, and the
// caller gets no error or result to tell it so.
void FolderProvider::remove(const std::string& name) const {
  try {
    const std::string p = _path(name);
    refuse_links(name, false);
    ::unlink(p.c_str());  // unlink never follows a final link; failures are ignored
  } catch (const std::exception&) {
  }
}

// With stem "a" and seconds 100 it tries a-100.json, then a-100-2.json, a-100-3.json and so on.
// The name is not reserved: it is free at the moment of the check, and a write has to follow.
std::string FolderProvider::free_name(const std::string& stem, int64_t seconds) const {
  const std::string base = stem + "-" + std::to_string(seconds);
  std::string name = base + ".json";
  for (int n = 2; exists(name); ++n) name = base + "-" + std::to_string(n) + ".json";
  return name;
}

// lstat looks at the entry itself, so a link whose target is missing still counts as existing and
// free_name passes over its name.
bool FolderProvider::exists(const std::string& name) const {
  const std::string p = _path(name);
  refuse_links(name, false);
  struct stat st {};
  return lstat(p.c_str(), &st) == 0;
}

// Names come back relative to the root, with the prefix in front, so they can be handed straight
// to read or remove. A missing directory gives an empty list, and an empty prefix lists the root.
std::vector<std::string> FolderProvider::list_names(const std::string& prefix) const {
  const std::string dir = prefix.empty() ? root_ : _path(prefix);
  if (!prefix.empty()) refuse_links(prefix, true);
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) return out;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(prefix.empty() ? it->path().filename().string()
                                 : prefix + "/" + it->path().filename().string());
  // Directory iteration has no defined order; sorting makes the result the same from run to run.
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Vault header ----

std::string header_vault_id(const Json& head) {
  // The format is checked before the version, so a foreign file is called corrupt while a vault of
  // another version gets a SyncError with advice on what to do.
  if (!head.is_object() || json_member(head, "format") != "TNVLT")
    throw SyncCorrupt("not a vault file (bad format token)");
  const Json& version = json_member(head, "version");
  if (!version.is_number_integer() || version.get<int64_t>() != 3)
    throw SyncError("sync supports Vault v3 files only — a human must unlock this vault once to migrate it");
  const Json& id = json_member(head, "vault_id");
  if (!id.is_string() || id.get_ref<const std::string&>().empty())
    throw SyncCorrupt("vault file has no vault id");
  return id.get<std::string>();
}

// Returns a new object with just format, version and vault_id, whichever of the two ways the file
// was read. Both ways refuse with the same messages for a bad format, another version or a missing
// id.
Json vault_header(std::string_view vault_bytes) {
  // A file in the written layout is read where it lies: its records, core
  // and bundles are checked byte for byte, not parsed. The header then obeys
  // the same rules (a repeated member read as its last occurrence).
  std::optional<VaultDocument> doc;
  try {
    // Only a JsonParseError leads on to the parser below; any other error leaves the function from
    // here.
    doc.emplace(vault_bytes, VaultDocument::Bundles::LeaveOut, VaultDocument::Borrow{});
  } catch (const JsonParseError&) {
    doc.reset();  // refused below, with the parser's own words
  }
  if (doc) {
    Json header = Json::object();
    json_append(header, "format", "TNVLT");
    json_append(header, "version", 3);
    // The id is checked outside the try above, so a header refused here is final and is not read a
    // second time by the parser.
    json_append(header, "vault_id", header_vault_id(doc->header()));
    return header;
  }
  // Only three members of the header matter, and a vault of ten thousand
  // entries is megabytes of JSON: the parser's own tree is read directly
  // instead of being converted whole.
  // One parser per thread, kept: a pull probes two vaults of the same size,
  // and the second one reuses the first one's buffers.
  static thread_local simdjson::dom::parser parser;
  simdjson::dom::element root;
  // The parser checks the whole input as UTF-8 itself.
  if (auto err = parser.parse(vault_bytes.data(), vault_bytes.size()).get(root))
    throw SyncCorrupt(std::string("vault file is not readable JSON: ") +
                      (err == simdjson::UTF8_ERROR ? "not valid UTF-8" : simdjson::error_message(err)));
  simdjson::dom::object obj;
  std::string_view format;
  // Each get returns an error code that is true on failure, so a missing member or one of the
  // wrong type takes the same branch as a wrong value.
  if (root.get_object().get(obj) || obj["format"].get_string().get(format) || format != "TNVLT")
    throw SyncCorrupt("not a vault file (bad format token)");
  int64_t version = 0;
  if (obj["version"].get_int64().get(version) || version != 3)
    throw SyncError(
        "sync supports Vault v3 files only — a human must unlock this vault once to migrate it");
  std::string_view id;
  if (obj["vault_id"].get_string().get(id) || id.empty())
    throw SyncCorrupt("vault file has no vault id");
  Json header = Json::object();
  json_append(header, "format", "TNVLT");
  json_append(header, "version", 3);
  // The id is a view into the thread's parser, which the next parse on this thread overwrites, so
  // the header needs its own copy.
  json_append(header, "vault_id", std::string(id));
  return header;
}

// ---- Bundles ----

std::string bundle_hash_of(const Json& components) {
  std::string input = "tnbnd:v1";
  for (const std::string& name : bundle_component_names()) {
    input.push_back('\0');
    input += name;
    input.push_back('\0');
    const Json& c = json_member(components, name.c_str());
    const Json& sha = json_member(c, "sha256");
    input += c.is_null() ? std::string("-") : json_text(sha);
  }
  return _sha(input);
}

namespace {

// A null pointer stands for a file that does not exist and becomes JSON null. An empty file is
// still an object, with the hash of no bytes.
Json component_of(const std::string* bytes, bool with_data) {
  if (bytes == nullptr) return nullptr;
  Json c = Json::object();
  json_append(c, "sha256", _sha(*bytes));
  if (with_data)
    json_append(c, "data", crypto::b64encode(reinterpret_cast<const uint8_t*>(bytes->data()),
                                             bytes->size()));
  return c;
}

Json bundle_of_files(const LocalFiles& files, bool with_data) {
  // Read first, so a file that is not a v3 vault is refused before anything is hashed or encoded.
  const Json header = vault_header(files.vault);
  Json components = Json::object();
  json_append(components, "vault", component_of(&files.vault, with_data));
  json_append(components, "audit", component_of(files.audit ? &*files.audit : nullptr, with_data));
  json_append(components, "anchor", component_of(files.anchor ? &*files.anchor : nullptr, with_data));
  Json bundle = Json::object();
  json_append(bundle, "format", BUNDLE_FORMAT);
  json_append(bundle, "version", 1);
  json_append(bundle, "vault_id", header["vault_id"]);
  // Has to come before the next line, which moves the components away.
  const std::string hash = bundle_hash_of(components);
  json_append(bundle, "components", std::move(components));
  json_append(bundle, "bundle_hash", hash);
  return bundle;
}

Json bundle_of(const std::string& vault_path, bool with_data) {
  const std::optional<LocalFiles> files = read_local_files(vault_path);
  if (!files) throw SyncError("no vault file at " + vault_path);
  return bundle_of_files(*files, with_data);
}

}  // namespace

// Nothing is returned only when the vault is missing. The audit log and the anchor are optional,
// and their absence is kept as nullopt, which later becomes null in the bundle.
std::optional<LocalFiles> read_local_files(const std::string& vault_path) {
  std::optional<std::string> vault = read_file(vault_path);
  if (!vault) return std::nullopt;
  const std::string base = sidecar_base(vault_path);
  LocalFiles files;
  files.vault = std::move(*vault);
  files.audit = read_file(vault_files::audit_log(base));
  files.anchor = read_file(vault_files::audit_anchor(base));
  return files;
}

Json bundle_summary_of(const LocalFiles& files) { return bundle_of_files(files, false); }

// The summary must be made from these same files: the hashes are taken from it and the data from
// the files, and nothing here compares the two. Member order and spacing repeat by hand what
// bundle_of_files builds and dumps() writes, so a change to one needs the same change in the
// other.
std::string bundle_file_text_of(const LocalFiles& files, const Json& summary) {
  // The text dumps() gives for the full bundle, written straight from the
  // bytes: base64 and hex need no escaping, and a large vault is not copied
  // through a JSON tree first.
  const Json& components = summary["components"];
  // An estimate that saves reallocation while the text grows: base64 takes four characters for
  // three bytes, and the constants leave room for hashes, names and punctuation. Too small a value
  // would cost time, not correctness.
  std::size_t size = 256;
  for (const std::optional<std::string>* f : {&files.audit, &files.anchor})
    if (*f) size += (*f)->size() / 3 * 4 + 100;
  size += files.vault.size() / 3 * 4 + 100;
  std::string out;
  out.reserve(size);
  out += "{\"format\": \"TNBND\", \"version\": 1, \"vault_id\": ";
  out += dumps(summary["vault_id"], JsonForm::Default);
  out += ", \"components\": {";
  // Lined up with the component names: vault, audit, anchor. The first slot stays empty because
  // the vault is viewed in place below instead of being copied.
  const std::optional<std::string> bytes[] = {std::nullopt, files.audit, files.anchor};
  const std::vector<std::string>& names = bundle_component_names();
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\": ";
    const std::string_view raw = i == 0 ? std::string_view(files.vault)
                                 : bytes[i] ? std::string_view(*bytes[i]) : std::string_view();
    // Absent is tested on the optional, not on the length, so an empty file is still written as an
    // object with empty data.
    if (i > 0 && !bytes[i]) {
      out += "null";
      continue;
    }
    out += "{\"sha256\": \"" + json_str(components[names[i]], "sha256") + "\", \"data\": \"";
    const std::size_t at = out.size();
    // The exact length of padded base64, so the encoder can write in place: 10 bytes give (10 + 2)
    // / 3 * 4 = 16 characters.
    out.resize(at + (raw.size() + 2) / 3 * 4);
    crypto::b64encode_into(reinterpret_cast<const uint8_t*>(raw.data()), raw.size(), out.data() + at);
    out += "\"}";
  }
  out += "}, \"bundle_hash\": \"" + json_str(summary, "bundle_hash") + "\"}";
  return out;
}

Json build_bundle(const std::string& vault_path) { return bundle_of(vault_path, true); }

Json build_bundle_summary(const std::string& vault_path) { return bundle_of(vault_path, false); }

std::string verify_bundle(const Json& bundle) { return verify_bundle(bundle, nullptr); }

// Checks from the inside out: each present component against its own hash, the list of hashes
// against the bundle hash, then the stated vault id against the vault's header. Returns the
// recomputed hash. If `decoded` is given, it receives the raw bytes in the order vault, audit,
// anchor, with nullopt for an absent one; it is cleared at the start and may be partly filled when
// a check throws.
std::string verify_bundle(const Json& bundle, std::vector<std::optional<Bytes>>* decoded) {
  if (decoded != nullptr) decoded->assign(bundle_component_names().size(), std::nullopt);
  const Json& version = json_member(bundle, "version");
  // json_member gives null for a value that is not an object, so reading the version before the
  // is_object test does no harm.
  if (!bundle.is_object() || json_member(bundle, "format") != BUNDLE_FORMAT ||
      !(version.is_number_integer() && version.get<int64_t>() == 1))
    throw SyncCorrupt("bundle has an unrecognized format or version");
  const Json& components = json_member(bundle, "components");
  if (!components.is_null() && !components.is_object())
    throw SyncCorrupt("bundle components are malformed");
  std::optional<Bytes> vault_bytes;
  for (const std::string& name : bundle_component_names()) {
    const Json& c = json_member(components, name.c_str());
    if (c.is_null()) continue;
    const std::string malformed = "bundle component " + name + " is malformed";
    if (!c.is_object()) throw SyncCorrupt(malformed);
    const Json& data = json_member(c, "data");
    const Json& sha = json_member(c, "sha256");
    if (!data.is_string() || !sha.is_string()) throw SyncCorrupt(malformed);
    std::optional<Bytes> raw = crypto::b64decode(data.get_ref<const std::string&>());
    if (!raw) throw SyncCorrupt(malformed);
    const std::string digest = crypto::hex(crypto::sha256(raw->data(), raw->size()));
    if (!crypto::ct_equal(digest, sha.get_ref<const std::string&>()))
      throw SyncCorrupt("bundle component " + name +
                        " does not match its hash — the synced copy is corrupted or was "
                        "tampered with");
    if (name == "vault") vault_bytes = std::move(*raw);
    else if (decoded != nullptr)
      (*decoded)[name == "audit" ? 1 : 2] = std::move(*raw);
  }
  if (!vault_bytes) throw SyncCorrupt("bundle has no vault component");
  // Built from the stated hashes, which the loop has just matched to the data, so the data need
  // not be hashed again.
  const std::string hash = bundle_hash_of(components);
  const Json& stated = json_member(bundle, "bundle_hash");
  if (!stated.is_string() || stated.get_ref<const std::string&>() != hash)
    throw SyncCorrupt("bundle hash mismatch — corrupted or tampered");
  const Json header = vault_header(
      std::string_view(reinterpret_cast<const char*>(vault_bytes->data()), vault_bytes->size()));
  // The id is not part of the hashed input, so a wrong one would pass the checks above; it is
  // compared with the vault's header instead.
  if (json_member(bundle, "vault_id") != header["vault_id"])
    throw SyncCorrupt("bundle vault id does not match its vault file");
  // Moved last because the header check above still reads these bytes.
  if (decoded != nullptr) (*decoded)[0] = std::move(vault_bytes);
  return hash;
}

// Decodes one component without comparing its hash; that check belongs to verify_bundle. An absent
// component gives nullopt, and data that is not base64 is refused.
std::optional<std::string> bundle_component(const Json& bundle, const std::string& name) {
  const Json& c = json_member(json_member(bundle, "components"), name.c_str());
  if (c.is_null()) return std::nullopt;
  const std::optional<Bytes> raw = crypto::b64decode(json_str(c, "data"));
  if (!raw) throw SyncCorrupt("bundle component " + name + " is malformed");
  return to_string(*raw);
}

std::string bundle_file_text(const Json& bundle) { return dumps(bundle, JsonForm::Default); }

std::string bundle_name(const std::string& bundle_hash) {
  return "bundles/" + bundle_hash + ".json";
}

// ---- Audit relation ----

namespace {
// The lines are views into `data`, which must outlive them. A final newline adds no empty line:
// "a\nb\n" gives a and b, while an empty line in the middle is kept.
std::vector<std::string_view> split_lines(std::string_view data) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) nl = data.size();
    lines.push_back(data.substr(start, nl - start));
    start = nl + 1;
  }
  return lines;
}
}  // namespace

// Compares line by line over the length of the shorter log; the first difference there means both
// sides wrote their own history. If local has lines a, b, c and remote has a, b, the answer is
// local-extends; with a, x on the remote side it is forked. An empty log has no lines to differ
// in, so a log with lines extends it.
std::string audit_relation(std::string_view local, std::string_view remote) {
  if (local == remote) return "equal";
  const std::vector<std::string_view> l = split_lines(local), r = split_lines(remote);
  const std::size_t n = std::min(l.size(), r.size());
  for (std::size_t i = 0; i < n; ++i)
    if (l[i] != r[i]) return "forked";
  return l.size() > r.size() ? "local-extends" : "remote-extends";
}

}  // namespace tarnu
