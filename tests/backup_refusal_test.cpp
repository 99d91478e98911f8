// Backup packages refused: every refusal with nothing on disk changed,
// hostile packages, inspection without decryption, and the one buffer the
// whole package is read from and written to.
#include "support/backup_vault.h"

using namespace tarnu;
using namespace tarnu::test;
using namespace tarnu::test::backup_support;

// ---- Refusals, nothing changed ----

TEST_F(Backup, EveryRefusalLeavesEveryFileAsItWas) {
  // Exported once for the whole table. Later cases copy the package built from it, and the
  // recovery cases take their backup code from r, which the lambdas below hold by reference.
  const bk::ExportResult r = export_to(pkg());
  const Json good = read_pkg(pkg());
  // A second, unrelated vault for the foreign-target case.
  fs::create_directories(dir.file("foreign"));
  { Tarnu f(kPassword, "argon2id", dir.file("foreign/v.tarnu")); f.unlock(); }
  // Written before the loop takes its first snapshot, so this file belongs to both sides of each
  // comparison.
  write_file(dir.file("fresh/.keep"), "");

  // One refusal: how the package is altered, how the request and target are built, and the whole
  // text that must come back. The expected text is compared in full, so a refusal for another
  // reason fails the case.
  struct Case {
    std::string name;
    // May be null, in which case the good package is used as exported and the refusal must come
    // from the request or the target.
    std::function<void(Json&)> edit;  // applied to a copy of the good package
    std::function<void(bk::ImportRequest&, std::string&)> setup;  // request and target
    std::string expected;
  };
  // Aims the import at the vault the package came from. Both helpers assign the whole request and
  // target, so a case must call one first and change single fields afterwards; the other way round
  // would wipe its change.
  auto over = [&](bk::ImportRequest& q, std::string& t) { q = over_request(); t = src_vault(); };
  // Aims the import at a path that holds no vault yet, where the source fingerprint has to come
  // with the request.
  auto fresh = [&](bk::ImportRequest& q, std::string& t) { q = fresh_request(); t = fresh_vault(); };
  // An edit without resign leaves the old signature on changed data. Such a case shows either the
  // signature refusal or, as with a bad source key or a wrong stated fingerprint, a check made
  // before the signature is looked at. Version 3 also drops 'content', yet the version is what is
  // reported. Edits that call resign get past the signature and reach the later checks. The
  // code_kdf cost cases sit one step over each limit: time 11 against 10, memory 1048577 against
  // the 1048576 KiB in 1 GiB, lanes 9 against 8.
  const std::vector<Case> cases = {
      {"tampered created_at", [](Json& p) { p["created_at"] = p["created_at"].get<int64_t>() + 1; }, over,
       "BackupRefused: package signature does not verify — it was tampered with or re-signed by another key"},
      {"tampered recipient fingerprint", [](Json& p) { p["recipients"].back()["fingerprint"] = "00"; }, fresh,
       "BackupRefused: package signature does not verify — it was tampered with or re-signed by another key"},
      {"version 3", [](Json& p) { p["version"] = 3; p.erase("content"); }, over,
       "BackupRefused: unsupported package version 3 — refusing a possible downgrade"},
      {"no signature", [](Json& p) { p.erase("signature"); }, over, "BackupRefused: package is missing 'signature'"},
      {"bad format", [](Json& p) { p["format"] = "TNBND"; }, over, "BackupRefused: not a backup package (bad format token)"},
      {"created_at text", [](Json& p) { p["created_at"] = "1"; }, over,
       "BackupRefused: package is malformed: 'created_at' has the wrong type"},
      {"bad source key", [](Json& p) { p["source"]["ed25519_pub"] = "***"; }, over,
       "BackupRefused: package source keys are malformed"},
      {"stated fingerprint", [](Json& p) { p["source"]["fingerprint"] = "ab"; }, over,
       "BackupRefused: package source fingerprint does not match its keys"},
      {"not a recipient", nullptr, [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; },
       "NotRecipient: not a recipient of this package: no device key, pairing key, or recovery phrase + backup code opens it"},
      {"unknown fingerprint on fresh target", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.expected_fingerprint = DeviceIdentity::generate().fingerprint(); },
       "BackupRefused: source fingerprint does not match the one supplied independently — refusing the package"},
      {"no fingerprint on fresh target", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.expected_fingerprint.reset(); },
       "BackupRefused: fresh-device import requires the source fingerprint obtained independently of the package (--expect-fingerprint)"},
      {"no registry over a vault", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); q.device_registry.reset(); },
       "BackupRefused: a vault already exists at the target — unlock it first so the source device can be checked against its registry"},
      {"source not enrolled", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); q.device_registry = Json::object(); },
       "BackupRefused: the package's source device is not enrolled in this vault — refusing it"},
      {"revoked source", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); (*q.device_registry)[identity->device_id()]["revoked_at"] = 5; },
       "BackupRefused: the package's source device has been REVOKED — refusing its packages"},
      {"other keys in registry", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); (*q.device_registry)[identity->device_id()]["ed25519_pub"] = "AAAA"; },
       "BackupRefused: the package's source keys do not match the registry"},
      {"foreign target vault", nullptr,
       [&](bk::ImportRequest& q, std::string& t) { over(q, t); t = dir.file("foreign/v.tarnu"); },
       "BackupRefused: the target already holds a DIFFERENT vault — refusing to replace it with this package"},
      {"device recipient for another key", [&](Json& p) { p["recipients"][0]["fingerprint"] = "x"; resign(p); }, fresh,
       "NotRecipient: the device recipient fingerprint does not match this device — the package was built for another key under this device id"},
      {"content of another vault", [&](Json& p) { p["source"]["vault_id"] = std::string(32, 'f'); resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the recovery phrase does not match this package's recovery recipient"},
      {"content swapped", [&](Json& p) { p["content"] = bk::_seal_to_pub(identity->x_pub(), crypto::random_key(32), {}, 2); p["content"].erase("ephemeral"); resign(p); }, fresh,
       "BackupRefused: package content failed to decrypt — it was tampered with"},
      {"code_kdf time ceiling", [&](Json& p) { p["recipients"].back()["code_kdf"]["time_cost"] = 11; resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf memory ceiling", [&](Json& p) { p["recipients"].back()["code_kdf"]["memory_cost"] = 1048577; resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf lanes ceiling", [&](Json& p) { p["recipients"].back()["code_kdf"]["parallelism"] = 9; resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf salt length", [&](Json& p) { p["recipients"].back()["code_kdf"]["salt"] = crypto::b64encode(Bytes(64, 1)); resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the package asks for a backup-code derivation beyond this program's limits (at most time cost 10, memory 1 GiB, 8 lanes, a 16-byte salt) — refusing it"},
      {"code_kdf missing", [&](Json& p) { p["recipients"].back().erase("code_kdf"); resign(p); },
       [&](bk::ImportRequest& q, std::string& t) { fresh(q, t); q.identity = nullptr; q.recovery_phrase = phrase; q.backup_code = *r.backup_code; },
       "BackupRefused: the backup code did not open this backup — check the words and try again"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh copy, so no edit carries over into the next one.
    Json p = good;
    // Calling an empty std::function would throw, so cases with no edit are skipped here.
    if (c.edit) c.edit(p);
    write_pkg(pkg("case.tarnubak"), p);
    // Taken after the case's package is written: that file is then in both snapshots, and any
    // difference can only come from the import.
    const auto before = tree(dir.path());
    bk::ImportRequest q;
    std::string target;
    c.setup(q, target);
    // When nothing is thrown, error_of gives "(nothing thrown)", which matches no expected text,
    // so a package that imports by mistake fails here too.
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("case.tarnubak"), target, q); }), c.expected) << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
}

// Three separate grounds for refusal on the same vault, in turn: an older package, a damaged
// record of the newest one, and a source listed as revoked. Each takes its own snapshot, because
// the setup between them changes files on purpose.
TEST_F(Backup, RollbackAndRevocationRecordRefusalsChangeNothing) {
  export_to(pkg("old.tarnubak"));
  // created_at counts whole seconds. Without the pause both packages could carry the same second,
  // and the first would not be older.
  sleep(1);
  export_to(pkg("new.tarnubak"));
  const auto before = tree(dir.path());
  // No import has run yet, so the newest date that the old package is measured against was noted
  // by the exports themselves.
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("old.tarnubak"), src_vault(), over_request()); }),
            "BackupRefused: this package is older than the newest backup already seen for this vault — "
            "refusing a possible rollback (pass --allow-older if you mean to restore it)");
  EXPECT_EQ(tree(dir.path()), before);

  // A damaged state file does not switch the check off.
  write_file(src_vault() + ".backup-state.json", "{oops");
  // A new snapshot, since the line above has just changed the state file. The refused import must
  // leave even the damaged file as it is.
  const auto damaged = tree(dir.path());
  // The newer package is used here, so the rollback rule has no ground to refuse it and the
  // refusal must come from the unreadable record. rfind with position 0 tests only the start of
  // the text, hence the comparison with 0.
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("new.tarnubak"), src_vault(), over_request()); }).rfind(
                "BackupRefused: the record of the newest backup seen for this vault", 0),
            0u);
  EXPECT_EQ(tree(dir.path()), damaged);
  // allow_older has to lift both obstacles at once: the damaged record still on disk and the older
  // package.
  bk::ImportRequest allow = over_request();
  allow.allow_older = true;
  EXPECT_EQ(bk::import_package(pkg("old.tarnubak"), src_vault(), allow)["result"], "imported");
  // The import has replaced the damaged record with a readable one, whose date is at least that of
  // the package just imported.
  EXPECT_GE(bk::_read_newest_seen(src_vault()), read_pkg(pkg("old.tarnubak"))["created_at"].get<int64_t>());

  // Source enrolled and active in the registry, but in the revocation record.
  record_revocation(src_vault(), Json{{"device_id", identity->device_id()},
                                      {"fingerprint", identity->fingerprint()}, {"revoked_at", 1}});
  // Taken after the revocation is recorded, so that write does not count as a change.
  const auto listed = tree(dir.path());
  bk::ImportRequest q = over_request();
  // Takes the rollback rule out of play, so that only the revocation record can refuse the
  // package. It also shows that allow_older does not override a revocation.
  q.allow_older = true;
  EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("new.tarnubak"), src_vault(), q); }),
            "BackupRefused: the package's source device is in this device's revocation record — refusing its packages");
  EXPECT_EQ(tree(dir.path()), listed);
}

// An enrolled source re-signs a package dated in 2100: noted as the newest
// seen, it would make every genuine package "older". More than a day past
// this machine's clock is refused, --allow-older or not; a day is left for
// clocks that differ.
TEST_F(Backup, APackageDatedMoreThanADayAheadIsRefusedAndGenuineOnesStillImport) {
  export_to(pkg());
  const Json good = read_pkg(pkg());
  // Kept to show after the loop that no refused package moved the record of the newest date.
  const int64_t seen = bk::_read_newest_seen(src_vault());
  const std::string refusal =
      "BackupRefused: this package is dated more than a day in the future — refusing it, since every "
      "genuine package after it would then look older";
  struct Case {
    const char* what;
    int64_t created_at;
    bool allow_older;
  };
  // 4102444800 is the start of 2100 in Unix seconds. Two days is 172800 seconds against the 86400
  // allowed, a margin wide enough that the time the test itself takes cannot matter.
  const Case refused[] = {
      {"the year 2100", 4102444800, false},
      {"the year 2100, --allow-older", 4102444800, true},
      {"two days ahead", _now() + 2 * 86400, false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    Json p = good;
    p["created_at"] = c.created_at;
    // Signed again after the edit, otherwise the signature would be refused and the date rule
    // never reached.
    resign(p);
    write_pkg(pkg("future.tarnubak"), p);
    const auto before = tree(dir.path());
    bk::ImportRequest q = over_request();
    // The 2100 package runs both with and without the flag and must give the same text, since
    // allow_older concerns packages that are too old, not too new.
    q.allow_older = c.allow_older;
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("future.tarnubak"), src_vault(), q); }), refusal);
    EXPECT_EQ(tree(dir.path()), before);
  }
  // Had a 2100 date been noted, the genuine package made below would count as older and be
  // refused.
  EXPECT_EQ(bk::_read_newest_seen(src_vault()), seen);
  // A genuine package made afterwards imports without --allow-older.
  sleep(1);
  export_to(pkg("later.tarnubak"));
  EXPECT_EQ(bk::import_package(pkg("later.tarnubak"), src_vault(), over_request())["result"], "imported");
  // Within a day of this clock is another machine's clock, not a forgery.
  Json near = good;
  // 23 hours is 82800 seconds, one hour inside the allowed day. The edit starts from the first
  // good package, so only the date and the signature differ from a genuine one.
  near["created_at"] = _now() + 23 * 3600;
  resign(near);
  write_pkg(pkg("near.tarnubak"), near);
  EXPECT_EQ(bk::import_package(pkg("near.tarnubak"), fresh_vault(), fresh_request())["result"], "imported");
}

TEST_F(Backup, HostilePackagesAreRefusedBeforeTheyAreBelieved) {
  // Taken before any hostile file exists. Every file made below is therefore unlinked again before
  // the final comparison, and a leftover from any step would show there.
  const auto before = tree(dir.path());
  const bk::ImportRequest q = fresh_request();
  // Only the start of the refusal is compared, which leaves room for detail after it, such as the
  // parser's own message.
  struct Case {
    std::string text;
    std::string expected_prefix;
  };
  // The cases fail at different depths: the text itself (a repeated key, no JSON, bytes that are
  // not UTF-8), the outer shape (an array), the version (true must not pass as a number), and a
  // member's type. The last one has all its members, so only the array in 'source' can be at
  // fault.
  const std::vector<Case> cases = {
      {R"({"format": "TNBAK", "format": "TNBAK", "version": 2})",
       "BackupRefused: package is malformed: backup package: duplicate key 'format'"},
      {"not json", "BackupRefused: package is malformed: backup package: not valid JSON"},
      {"[1, 2]", "BackupRefused: not a backup package (bad format token)"},
      {"\xff\xfe", "BackupRefused: package is malformed"},
      {R"({"format": "TNBAK", "version": true})", "BackupRefused: unsupported package version True"},
      {R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": [], "recipients": [], "content": {}, "signature": ""})",
       "BackupRefused: package is malformed: 'source' has the wrong type"},
  };
  for (const Case& c : cases) {
    write_file(pkg("h.tarnubak"), c.text);
    // The text after << is evaluated only when the check fails, so the second import there runs
    // just to show the actual refusal.
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("h.tarnubak"), fresh_vault(), q); })
                  .rfind(c.expected_prefix, 0),
              0u)
        << c.text << " → " << error_of([&] { (void)bk::import_package(pkg("h.tarnubak"), fresh_vault(), q); });
  }
  ::unlink(pkg("h.tarnubak").c_str());
  // Larger than the cap: refused without reading it (a sparse file).
  {
    // ftruncate extends the empty file to one byte over the cap without writing data, so the test
    // needs neither the memory nor the disk space for a real package of that size.
    const int fd = ::open(pkg("big.tarnubak").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(bk::MAX_PACKAGE_BYTES) + 1), 0);
    ::close(fd);
  }
  EXPECT_EQ(error_of([&] { (void)bk::inspect_package(pkg("big.tarnubak")); }).rfind("BackupRefused: cannot read package:", 0), 0u);
  ::unlink(pkg("big.tarnubak").c_str());
  // A FIFO is refused at once, never waited on.
  ASSERT_EQ(::mkfifo(pkg("fifo").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test instead of failing it.
  EXPECT_EQ(error_of([&] { (void)bk::inspect_package(pkg("fifo")); }).rfind("BackupRefused: cannot read package:", 0), 0u);
  ::unlink(pkg("fifo").c_str());
  EXPECT_EQ(tree(dir.path()), before);
}

TEST_F(Backup, InspectionReportsWithoutDecrypting) {
  export_to(pkg());
  const Json report = bk::inspect_package(pkg());
  std::vector<std::string> keys;
  for (const auto& [k, _] : report.items()) keys.push_back(k);
  // An exact list in an exact order: a member that is added, dropped or moved fails here. The
  // order is not alphabetical, so the report must keep the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"package_id", "version", "legacy", "recovery_two_factor", "created_at",
                                            "vault_id", "source_device_id", "source_fingerprint",
                                            "fingerprint_matches_header", "signature_valid", "recipients"}));
  EXPECT_EQ(report["signature_valid"], true);
  // The report gives a recipient's type, ids and fingerprint and nothing more, so the code_kdf
  // that the package holds for this recipient must not appear. A recovery recipient belongs to no
  // device, hence the nulls.
  EXPECT_EQ(report["recipients"].back(),
            Json::parse(R"({"type": "recovery", "device_id": null, "target_id": null, "fingerprint": ")" +
                        json_str(read_pkg(pkg())["recipients"].back(), "fingerprint") + "\"}"));
  // Changed but not signed again. Inspection must report the bad signature as false and still
  // return, where an import would refuse.
  Json p = read_pkg(pkg());
  p["created_at"] = 1;
  write_pkg(pkg("t.tarnubak"), p);
  EXPECT_EQ(bk::inspect_package(pkg("t.tarnubak"))["signature_valid"], false);
}

TEST_F(Backup, RegistriesAreReadWithoutSavingTheTarget) {
  // A weak-but-valid unlock would normally save (a rewrap, the anchor): the
  // read-only path leaves the file byte for byte.
  const auto before = tree(dir.path());
  const bk::TargetRegistries regs = bk::read_target_registries(src_vault(), kPassword);
  // Finding the source's own device id shows that the registry really was read, so the unchanged
  // files are not just the result of doing nothing.
  EXPECT_TRUE(regs.devices.contains(identity->device_id()));
  EXPECT_EQ(tree(dir.path()), before);
  // A failed unlock must not write either; the same snapshot is compared again after it.
  EXPECT_THROW((void)bk::read_target_registries(src_vault(), SecretString("wrong password here")), WrongPassword);
  EXPECT_EQ(tree(dir.path()), before);
}

// ---- One buffer for the whole package ----

// The exported package as the reader sees it: the ciphertext laid out in
// the file's own buffer must give exactly the bytes the whole-value path
// gives, whatever the file's layout.
TEST_F(Backup, TheSignedMessageIsTheCanonicalPackageWhateverTheFileLayout) {
  export_to(pkg());
  const std::string written = *slurp(pkg());
  const Json good = read_pkg(pkg());
  const std::string ciphertext = good["content"]["ciphertext"];
  // Gives an edited copy that still carries the old signature, so any edit that changes a value
  // makes verification fail later.
  auto with = [&](const std::function<void(Json&)>& edit) {
    Json p = good;
    edit(p);
    return p;
  };
  // The same value written with "\/" for every '/' of the ciphertext.
  std::string escaped;
  // JSON reads "\/" as a plain '/', so the value stays the same while the text in the file grows
  // by one byte per slash and no longer matches the decoded value.
  for (char ch : ciphertext) escaped += ch == '/' ? std::string("\\/") : std::string(1, ch);
  ASSERT_NE(escaped, ciphertext) << "the ciphertext has no '/' to escape";
  // Works on the raw file text, which relies on the writer leaving '/' unescaped; the assertion
  // below stops the test if the ciphertext is not found as it stands.
  const std::size_t at = written.find(ciphertext);
  ASSERT_NE(at, std::string::npos);
  const std::string slashes_escaped =
      written.substr(0, at) + escaped + written.substr(at + ciphertext.size());
  struct Layout {
    std::string name;
    std::string text;
  };
  // The import loop at the end picks layouts by position: 1, 3 and 4 are "one line", "content
  // first" and "slashes escaped". Adding or moving an entry before those means changing the
  // indexes too.
  const std::vector<Layout> layouts = {
      {"as written", written},
      {"one line", dumps(good)},
      {"canonical", _canonical(good)},
      {"content first", dumps(with([](Json& p) {
         // Members are written in the order they were inserted, so moving content to the front
         // takes a new object filled in that order.
         Json q = Json::object();
         q["content"] = p["content"];
         for (const auto& [k, v] : p.items())
           if (k != "content") q[k] = v;
         p = q;
       }))},
      {"slashes escaped", slashes_escaped},
      {"a decoy of its first bytes before it",
       dumps(with([&](Json& p) { p["source"]["decoy"] = ciphertext.substr(0, 64) + "!"; }), JsonForm::Indented)},
      // Raw UTF-8 in the file that the canonical form escapes at three times its size.
      {"more text to escape than room", [&] {
         std::string t = dumps(with([](Json& p) { p["zz"] = "-"; }));
         std::string wide;
         for (int i = 0; i < 2000; ++i) wide += "\xc3\xa9";
         // Must match the spacing dumps puts after the colon. If the text is not found, replace
         // throws instead of leaving the layout untested.
         const std::string member = "\"zz\": \"-\"";
         return t.replace(t.find(member), member.size(), "\"zz\": \"" + wide + "\"");
       }()},
      {"not a text", dumps(with([](Json& p) { p["content"]["ciphertext"] = 5; }))},
      {"empty", dumps(with([](Json& p) { p["content"]["ciphertext"] = ""; }))},
  };
  for (const Layout& l : layouts) {
    const Json plain = bk::_parse_package(l.text);
    bk::LoadedPackage loaded(l.text);
    // The reference: the message built from the fully parsed value, with no shared buffer
    // involved.
    const std::string expected = bk::signed_bytes(plain);
    EXPECT_EQ(std::string(loaded.signed_message()), expected) << l.name;
    // A second call must give the same bytes, so building the message the first time may not leave
    // the buffer in a state that spoils the next answer.
    EXPECT_EQ(std::string(loaded.signed_message()), expected) << l.name << " (asked again)";
    const Json& c = plain["content"]["ciphertext"];
    // A ciphertext that is a number gives no value, while an empty string gives an empty one; the
    // two must not be confused.
    EXPECT_EQ(loaded.ciphertext().has_value(), c.is_string()) << l.name;
    if (c.is_string()) {
      EXPECT_EQ(std::string(*loaded.ciphertext()), c.get<std::string>()) << l.name;
    }
    // These five change only the writing, not the value, so the canonical form and its signature
    // stay valid. The decoy, the extra member and the replaced ciphertexts change the value
    // itself.
    const bool layout_keeps_signature = l.name == "as written" || l.name == "one line" ||
                                        l.name == "canonical" || l.name == "content first" ||
                                        l.name == "slashes escaped";
    EXPECT_EQ(error_of([&] { bk::_verify_signature(loaded); }),
              layout_keeps_signature
                  ? "(nothing thrown)"
                  : "BackupRefused: package signature does not verify — it was tampered with or re-signed by another key")
        << l.name;
  }
  // Every layout that keeps the signature imports the same vault, the
  // content decoded from the file's buffer or from the parser's copy.
  for (std::size_t i : {1u, 3u, 4u}) {
    const Layout& l = layouts[i];
    write_file(pkg("l.tarnubak"), l.text);
    // A target of its own for each layout, so every import meets a path without a vault and none
    // is treated as replacing the one before.
    const std::string target = dir.file("fresh/" + std::to_string(i) + ".tarnu");
    EXPECT_EQ(bk::import_package(pkg("l.tarnubak"), target, fresh_request())["result"], "imported") << l.name;
    EXPECT_EQ(*slurp(target), *slurp(src_vault())) << l.name;
  }
}

TEST_F(Backup, HostileTextsAreRefusedAlikeByBothReaders) {
  // Covers repeated keys at the top level and inside content, a wrong version, a missing
  // signature, content of the wrong type, and texts that are not a JSON object at all, down to an
  // empty one.
  const std::vector<std::string> texts = {
      R"({"format": "TNBAK", "format": "TNBAK", "version": 2})",
      R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": {}, "recipients": [],
          "content": {"ciphertext": "QUJD", "ciphertext": "QUJD"}, "signature": ""})",
      R"({"format": "TNBAK", "version": 3})",
      R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": {}, "recipients": [],
          "content": {"ciphertext": "QUJD"}})",
      R"({"format": "TNBAK", "version": 2, "package_id": "x", "created_at": 1, "source": {}, "recipients": [],
          "content": "QUJD", "signature": ""})",
      "not json", "[]", "\xff", "",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(error_of([&] { bk::LoadedPackage loaded(text); }), error_of([&] { (void)bk::_parse_package(text); }))
        << text;
    // Needed beside the comparison above: if both readers accepted a text, their results would be
    // equal and that check alone would pass.
    EXPECT_NE(error_of([&] { bk::LoadedPackage loaded(text); }), "(nothing thrown)") << text;
  }
}

// Packages whose content was made here, signed by this device and sealed to
// it, so that only the content's own checks can refuse them, in their order.
TEST_F(Backup, ContentRefusalsComeInTheirOrderAndNothingIsWritten) {
  export_to(pkg());
  const Json good = read_pkg(pkg());
  const std::string pid = good["package_id"], vid = good["source"]["vault_id"];
  const std::string vault_b64 = crypto::b64encode(to_bytes(*slurp(src_vault())));
  // Builds a package that passes all outer checks around any content text: a new key encrypts the
  // text, that key is sealed to this device, and the whole is signed last. Signing must come last
  // because it covers both replaced parts. Only the first recipient gets the new key, so the
  // import has to go through this device's identity.
  auto package_with = [&](const std::string& content_text) {
    Json p = good;
    const SecretBytes key = crypto::random_key(32);
    p["content"] = _enc(key, content_text, bk::_content_aad(vid, 2));
    // The wrap is bound to the package id, vault id, device id and version. They must be the ones
    // in the header, or the key would not open and the content checks would never run.
    p["recipients"][0]["wrapped_key"] =
        bk::_seal_to_pub(identity->x_pub(), key, bk::_wrap_aad(pid, vid, identity->device_id(), 2), 2);
    resign(p);
    return p;
  };
  // Starts from content that would import, with null standing for no audit log and no anchor, so a
  // case states only what it breaks.
  auto content = [&](const std::function<void(Json&)>& edit) {
    Json c = Json::object();
    c["vault_id"] = vid;
    c["exported_at"] = 1;
    c["vault"] = vault_b64;
    c["audit"] = nullptr;
    c["anchor"] = nullptr;
    edit(c);
    return _canonical(c);
  };
  // Valid base64 and valid JSON naming the right vault, so nothing but the version number can be
  // refused.
  const std::string not_v3 = crypto::b64encode(to_bytes(std::string(R"({"format": "TNVLT", "version": 2, "vault_id": ")") + vid + "\"}"));
  struct Case {
    std::string name;
    std::string content_text;
    std::string expected;
  };
  // Content that decrypts but does not parse gives the same refusal as content that does not
  // decrypt, so the two cannot be told apart from the message.
  const std::string tampered = "BackupRefused: package content failed to decrypt — it was tampered with";
  // Two cases break two members at once to fix the order: a vault that is not v3 is reported
  // before a malformed audit, and the audit before the anchor. "QUJD" is valid base64, which lets
  // the anchor case get past the audit, while "QQ" lacks its padding.
  const std::vector<Case> cases = {
      {"not JSON", "{", tampered},
      {"a repeated key", R"({"vault_id": "a", "vault_id": "a"})", tampered},
      {"another vault", content([](Json& c) { c["vault_id"] = std::string(32, 'e'); }),
       "BackupRefused: package content names a different vault"},
      {"vault not a text", content([](Json& c) { c["vault"] = 1; }), "BackupRefused: package vault content is malformed"},
      {"vault not base64", content([](Json& c) { c["vault"] = "***"; }), "BackupRefused: package vault content is malformed"},
      {"vault empty", content([](Json& c) { c["vault"] = ""; }), "BackupRefused: package vault content is malformed"},
      {"vault not v3, audit malformed too",
       content([&](Json& c) { c["vault"] = not_v3; c["audit"] = 5; }),
       "BackupRefused: bundled vault is not an acceptable Vault v3 file: sync supports Vault v3 files only — a "
       "human must unlock this vault once to migrate it"},
      {"vault not JSON", content([](Json& c) { c["vault"] = crypto::b64encode(to_bytes("{oops")); }),
       "BackupRefused: bundled vault is not an acceptable Vault v3 file: vault file is not readable JSON: "},
      {"audit malformed, anchor malformed too", content([](Json& c) { c["audit"] = 5; c["anchor"] = "***"; }),
       "BackupRefused: package audit content is malformed"},
      {"anchor malformed", content([](Json& c) { c["audit"] = "QUJD"; c["anchor"] = "QQ"; }),
       "BackupRefused: package anchor content is malformed"},
  };
  for (const Case& c : cases) {
    write_pkg(pkg("c.tarnubak"), package_with(c.content_text));
    const auto before = tree(dir.path());
    // Cuts the refusal to the length of the expected text, as some refusals go on with parser
    // detail. Unlike a bare prefix test, a failure here prints what was actually said.
    EXPECT_EQ(error_of([&] { (void)bk::import_package(pkg("c.tarnubak"), fresh_vault(), fresh_request()); })
                  .substr(0, c.expected.size()),
              c.expected)
        << c.name;
    EXPECT_EQ(tree(dir.path()), before) << c.name;
  }
  // A content carrying an audit log and an anchor installs both as they were.
  write_pkg(pkg("c.tarnubak"), package_with(content([](Json& c) {
              // Neither a real log nor a real anchor: the import must carry the bytes over without
              // interpreting them.
              c["audit"] = crypto::b64encode(to_bytes("line one\nline two\n"));
              c["anchor"] = crypto::b64encode(to_bytes("{\"version\": 1}"));
            })));
  // The target is still free for a fresh import only because none of the refusals above wrote a
  // vault there.
  EXPECT_EQ(bk::import_package(pkg("c.tarnubak"), fresh_vault(), fresh_request())["result"], "imported");
  EXPECT_EQ(*slurp(fresh_vault()), *slurp(src_vault()));
  EXPECT_EQ(*slurp(fresh_vault() + ".audit.jsonl"), "line one\nline two\n");
  EXPECT_EQ(*slurp(fresh_vault() + ".audit-anchor.json"), "{\"version\": 1}");
}

// The export writes through one buffer; what it writes is still exactly the
// writer's form of the package it returns, signed over the canonical form.
TEST_F(Backup, TheExportedFileIsTheWriterFormOfTheReturnedPackage) {
  // Gives the export a log to bundle; the comparison with c["audit"] below needs a text there and
  // would throw on a null.
  write_file(src_vault() + ".audit.jsonl", "{\"seq\": 1}\n{\"seq\": 2}\n");
  for (int version : {1, 2}) {
    const bk::ExportResult r = export_to(pkg(), version);
    const std::string text = *slurp(pkg());
    const Json parsed = json_loads(text);
    // Parsing and writing again must give back the same text, so the buffer-built file cannot
    // differ from the writer in spacing, escapes or member order.
    EXPECT_EQ(text, dumps(parsed, JsonForm::Indented)) << version;
    // Compared as text, so the order of the members counts as well as their values.
    EXPECT_EQ(dumps(r.package), dumps(parsed)) << version;
    EXPECT_EQ(error_of([&] { bk::_verify_signature(bk::_parse_package(text)); }), "(nothing thrown)") << version;
    // The content is the canonical text of its object, every member in it.
    const SecretBytes key = *bk::_open_sealed(
        identity->x_priv_raw(), parsed["recipients"][0]["wrapped_key"],
        bk::_wrap_aad(parsed["package_id"], parsed["source"]["vault_id"], identity->device_id(), version), version);
    const std::optional<std::string> plain =
        ossl_gcm_open(key, parsed["content"], to_string(bk::_content_aad(parsed["source"]["vault_id"], version)));
    // Stops the test before the empty result would be dereferenced.
    ASSERT_TRUE(plain) << version;
    const Json c = json_loads(*plain);
    EXPECT_EQ(*plain, _canonical(c)) << version;
    EXPECT_EQ(to_string(*crypto::b64decode(c["vault"].get<std::string>())), *slurp(src_vault()));
    EXPECT_EQ(to_string(*crypto::b64decode(c["audit"].get<std::string>())), *slurp(src_vault() + ".audit.jsonl"));
    // The content is dated before it is sealed and the header after, so the two may fall in the
    // same second or later, but never in reverse.
    EXPECT_LE(c["exported_at"].get<int64_t>(), parsed["created_at"].get<int64_t>());
  }
}

TEST_F(Backup, TheCodeIsPreparedBeforeTheUnlockButRefusedAfterIt) {
  // A locked engine with the wrong password and a bad code: the unlock's
  // refusal is the one reported, as when the code was read after it.
  Tarnu wrong(SecretString("not the password"), "argon2id", src_vault());
  // Both the password and the code are wrong. The text must not mention the backup code, which
  // shows that the problem with the code is held back until the unlock has had its say.
  const std::string refusal = error_of([&] { (void)bk::export_package(wrong, *identity, pkg(), std::string("two words")); });
  EXPECT_EQ(refusal.rfind("other: ", 0), 0u) << refusal;
  EXPECT_EQ(refusal.find("backup code"), std::string::npos) << refusal;
  EXPECT_FALSE(path_exists(pkg()));
  // A prepared code: the given one normalised, its key the code key of its salt.
  bk::PendingBackupCode code(std::string("ABANDON ability able about above absent absorb abstract"));
  EXPECT_EQ(code.code(), "abandon ability able about above absent absorb abstract");
  EXPECT_EQ(code.salt().size(), bk::CODE_KDF_SALT_BYTES);
  // The key is derived a second time directly from the same code and salt, so the prepared object
  // must use exactly the salt it reports; the recipient entry stores that salt for a later import.
  EXPECT_EQ(code.take_key(), bk::_code_wrap_key(code.code(), code.salt(), 3, 65536, 4));
  // Constructing with a bad code does not throw. The refusal is kept and comes out when the code
  // is asked for, which lets an export report a failed unlock first.
  bk::PendingBackupCode refused(std::string("two words"));
  EXPECT_EQ(error_of([&] { (void)refused.code(); }), "ValueError: a backup code has 8 words — this one has 2");
  // Export with a prepared code uses it and its salt.
  bk::PendingBackupCode fresh;
  // Read before the object is handed to the export, so the comparison shows that the export kept
  // this salt and did not draw another.
  const std::string salt = crypto::b64encode(fresh.salt());
  const bk::ExportResult r = bk::export_package(*vault, *identity, pkg(), fresh, keys_path());
  EXPECT_EQ(r.backup_code, fresh.code());
  EXPECT_EQ(r.package["recipients"].back()["code_kdf"]["salt"], salt);
  // No identity is set, so only the phrase and code together can open the package. The fingerprint
  // is still needed because the target holds no vault.
  bk::ImportRequest req;
  req.recovery_phrase = phrase;
  req.backup_code = *r.backup_code;
  req.expected_fingerprint = identity->fingerprint();
  // "via" names the recipient that opened the package, which confirms that the prepared code did
  // the work.
  EXPECT_EQ(bk::import_package(pkg(), fresh_vault(), req)["via"], "recovery");
}
