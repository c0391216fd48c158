/*
 * Tests the stored route selection from its JSON text up to the locked file store. The lower
 * layers come first: parsing and serializing a record, building its file name, reading it with a
 * size cap and replacing it atomically. FileSelectionStore is then tested on top of these, with
 * damaged records, oversized saves and a lock held by another process. The last tests cover the
 * namespace that supplies the base path and the lock. Several cases would hang, not fail, if the
 * code opened a FIFO in blocking mode.
 */
#include "core/store/selection_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "core/store/selection_path.h"
#include "core/store/state_namespace.h"
#include "tests/core/store/store_fixture.h"
#include "tests/support/child_process.h"

namespace orvane::store {
namespace {

using namespace test;
namespace engine = virarov::model::selection_store;

// Missing members take their defaults, unknown ones are ignored, and names come back sorted
// without repeats, so b, a, b gives a, b. A known member of the wrong type, null included, rejects
// the whole record, as does anything but whitespace after the object.
TEST(SelectionRecord, ParseRulesTable) {
  struct Case {
    std::string_view text;
    std::optional<StoredSelection> expected;
  };
  const Case cases[] = {
      {R"({"deselected":["a","b"],"deselect_all":false})", StoredSelection{{"a", "b"}, false}},
      {R"({"deselect_all":true})", StoredSelection{{}, true}},
      {R"({})", StoredSelection{}},
      {R"({"deselected":["b","a","b"]})", StoredSelection{{"a", "b"}, false}},
      {R"({"deselect_all":false,"deselected":["x"],"other":[1,{}]})",
       StoredSelection{{"x"}, false}},
      {"{\"deselected\":[]} \t\r\n", StoredSelection{}},
      {R"({"deselected":null})", std::nullopt},
      {R"({"deselect_all":"yes"})", std::nullopt},
      {R"({"deselect_all":null})", std::nullopt},
      {R"({"deselected":[1]})", std::nullopt},
      {R"([])", std::nullopt},
      {R"({}x)", std::nullopt},
      {R"({"deselected":["a"],"deselected":[]})", std::nullopt},  // repeated member
      {R"({"deselected":["a"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(selection_store::parse_selection(c.text), c.expected);
  }
}

TEST(SelectionRecord, SerializedBytesMatchThePythonReference) {
  // The names cover each kind of byte the encoder must treat differently: quote and backslash,
  // control characters with and without a short escape, and non-ASCII text that stays as UTF-8.
  const StoredSelection selection{{"b", "a", "quote\"back\\slash", "tab\tline\n\x01", "ünï"}, true};
  const std::string ours = selection_store::serialize_selection(selection).value();
  // Python sorts text by code point, which for UTF-8 is byte order.
  EXPECT_EQ(ours, python_json(R"({"deselected": sorted(["b", "a", "quote\"back\\slash", "tab\tline\n\x01", "ünï"]), "deselect_all": True})",
                              "separators=(',', ':'), ensure_ascii=False"));
  EXPECT_EQ(selection_store::serialize_selection(StoredSelection{{"a", "b"}, false}),
            R"({"deselected":["a","b"],"deselect_all":false})");
  // A lone 0xff byte is not valid UTF-8, so serializing fails and no record is produced that could
  // not be read back.
  EXPECT_FALSE(selection_store::serialize_selection(StoredSelection{{"\xff"}, false}));
  EXPECT_EQ(selection_store::parse_selection(ours), selection);
}

TEST(SelectionPath, NamesAndArchiveTails) {
  // Each byte becomes two lowercase hex digits, "a" giving 61 and "-" giving 2d, which keeps
  // characters such as a slash or colon out of file names.
  EXPECT_EQ(selection_path::hex_encode("acct-1"), "616363742d31");
  EXPECT_EQ(selection_path::hex_encode(""), "");
  EXPECT_EQ(selection_path::endpoint_scoped_base("/s/base", "10.0.0.1:443"),
            "/s/base.endpoint.31302e302e302e313a343433");
  // An empty account drops the tenant segment entirely, so no name ends up with an empty one.
  EXPECT_EQ(selection_path::selection_state_path("/s/base", ""), "/s/base.route-selection.json");
  EXPECT_EQ(selection_path::selection_state_path("/s/base", "acct-1"),
            "/s/base.tenant.616363742d31.route-selection.json");
  EXPECT_EQ(selection_path::scoped_stem("base", "10.0.0.1:443", "acct-1") + ".route-selection.json",
            "base.endpoint.31302e302e302e313a343433.tenant.616363742d31.route-selection.json");

  // The tail must end in exactly 16 lowercase hex digits. The refused cases each break one
  // condition: upper case, 15 digits, 17 digits, a "g" among the digits, and a misspelt word.
  const std::pair<std::string_view, bool> tails[] = {
      {".route-selection.json.invalid-0123456789abcdef", true},
      {".route-selection.json.invalid-0123456789ABCDEF", false},
      {".route-selection.json.invalid-0123456789abcde", false},
      {".route-selection.json.invalid-0123456789abcdef0", false},
      {".route-selection.json.invalid-0123456789abcdeg", false},
      {".route-selection.json.invalix-0123456789abcdef", false},
  };
  for (const auto& [tail, expected] : tails) {
    EXPECT_EQ(selection_path::is_archive_tail(tail), expected) << tail;
  }
}

TEST(SelectionPath, TuplesWhoseNamesWouldNotFitTakeTheFixedForm) {
  const std::string account(64, 'a');
  // Hex doubles the lengths, so the plain stem would be 12 bytes for "ns.endpoint.", 120 for the
  // authority, 8 for ".tenant." and 128 for the account: 268 in all, past the 255 bytes a file
  // name may have.
  const std::string authority = std::string(54, 'h') + ".x:443";  // 60 bytes
  const std::string stem = selection_path::scoped_stem("ns", authority, account);
  EXPECT_EQ(stem.rfind("ns.endpoint-sha256.", 0), 0u) << stem;
  // The stem must leave room for the longest suffixes added later, not just for the record's own
  // name, or a migration or temporary file could not be created.
  EXPECT_LE(stem.size() + selection_path::kMigrationTail.size() +
                selection_path::kLongestTemporarySuffix,
            255u);
  const std::string name = stem + ".route-selection.json";
  auto split = selection_path::split_scoped_name(name, "ns", account);
  ASSERT_TRUE(split);
  EXPECT_TRUE(split->fixed_form);
  EXPECT_EQ(split->tail, ".route-selection.json");
  // A short tuple keeps its plain name.
  EXPECT_EQ(selection_path::scoped_stem("ns", "h:1", "a"), "ns.endpoint.683a31.tenant.61");
}

struct CappedReadFixture : NamespaceFixture {
  fs::path record = state_dir / "r.route-selection.json";
};

TEST(CappedRead, OutcomesTable) {
  CappedReadFixture f;
  using Kind = state_namespace::CappedRead::Kind;
  // The cap is inclusive: a file of exactly this size is returned whole, and one byte more is
  // refused.
  const std::size_t cap = selection_store::kRecordCap;
  const fs::path exact = f.state_dir / "exact";
  write_text(exact, std::string(cap, ' '));
  const fs::path over = f.state_dir / "over";
  write_text(over, std::string(cap + 1, ' '));
  const fs::path link = f.state_dir / "link";
  write_text(f.state_dir / "target", "{}");
  // The target is a small regular file, so a refusal can only come from the link itself.
  ASSERT_TRUE(support::run_command({"ln", "-s", (f.state_dir / "target").string(), link.string()})
                  .ok());
  const fs::path fifo = f.state_dir / "fifo";
  ASSERT_TRUE(support::run_command({"mkfifo", fifo.string()}).ok());
  const fs::path dir = f.state_dir / "dir";
  fs::create_directory(dir);

  EXPECT_EQ(state_namespace::read_record_capped(exact, cap).kind, Kind::Bytes);
  EXPECT_EQ(state_namespace::read_record_capped(exact, cap).bytes.size(), cap);
  EXPECT_EQ(state_namespace::read_record_capped(over, cap).kind, Kind::NotRegularOrOversized);
  EXPECT_EQ(state_namespace::read_record_capped(link, cap).kind, Kind::NotRegularOrOversized);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // the reader must find out the file type without waiting.
  EXPECT_EQ(state_namespace::read_record_capped(fifo, cap).kind, Kind::NotRegularOrOversized);
  EXPECT_EQ(state_namespace::read_record_capped(dir, cap).kind, Kind::NotRegularOrOversized);
  EXPECT_EQ(state_namespace::read_record_capped(f.state_dir / "none", cap).kind, Kind::Missing);
  // A 300-byte name is too long for any file to exist under it, so it counts as missing, not as an
  // I/O failure.
  EXPECT_EQ(state_namespace::read_record_capped(f.state_dir / std::string(300, 'n'), cap).kind,
            Kind::Missing);
  // "exact" is a regular file, so a path below it fails for a reason other than absence and is
  // reported as Io.
  EXPECT_EQ(state_namespace::read_record_capped(exact / "below", cap).kind, Kind::Io);
}

TEST(AtomicWrite, ReplacesWholeWithAPrivateFileAndLeavesNoTemporary) {
  CappedReadFixture f;
  ASSERT_TRUE(selection_store::write_state_file_atomically(f.record, "first"));
  ASSERT_TRUE(selection_store::write_state_file_atomically(f.record, "second"));
  EXPECT_EQ(read_text(f.record), "second");
  struct stat st {};
  ASSERT_EQ(::stat(f.record.c_str(), &st), 0);
  // The mask keeps only the permission bits: owner read and write, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(f.state_dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);
  }
  // A directory in the way: the rename fails, the temporary file is removed.
  const fs::path blocked = f.state_dir / "blocked";
  // A file cannot be renamed over a directory, so this write fails at its last step, after the
  // temporary file has been made.
  fs::create_directories(blocked / "inner");
  EXPECT_FALSE(selection_store::write_state_file_atomically(blocked, "x"));
  for (const auto& entry : fs::directory_iterator(f.state_dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos);
  }
}

struct FileStoreFixture : NamespaceFixture {
  // Members are initialized in declaration order, and the store is built from scope, so scope must
  // stay first.
  SelectionScope scope = SelectionScope::make(ns, "10.0.0.1:443", "acct-1");
  std::shared_ptr<FileSelectionStore> store = FileSelectionStore::for_scope(scope);
};

TEST(FileSelectionStore, SaveLoadRoundTripAndMissing) {
  FileStoreFixture f;
  EXPECT_EQ(f.store->path().filename(),
            "ns.endpoint.31302e302e302e313a343433.tenant.616363742d31.route-selection.json");
  auto empty = f.store->load();
  ASSERT_TRUE(empty);
  // Loading succeeds with an empty optional when no record exists, which callers can tell apart
  // from a damaged record.
  EXPECT_FALSE(*empty);
  const engine::PersistedSelection selection{{"b", "a"}, false};
  ASSERT_TRUE(f.store->save(selection));
  EXPECT_EQ(read_text(f.store->path()), R"({"deselected":["a","b"],"deselect_all":false})");
  EXPECT_EQ(f.store->load().value(), selection);
}

TEST(FileSelectionStore, DamagedRecordsLoadInvalidWithoutBlocking) {
  FileStoreFixture f;
  const fs::path path = f.store->path();
  using Setup = std::function<void()>;
  const std::pair<std::string_view, Setup> cases[] = {
      {"not json", [&] { write_text(path, "nope"); }},
      {"not utf-8", [&] { write_text(path, "{\"deselected\":[\"\xff\"]}"); }},
      {"oversized", [&] { write_text(path, std::string(selection_store::kRecordCap + 1, ' ')); }},
      {"symlink",
       [&] {
         // The link leads to a record that would parse, so the case shows that links are refused
         // whatever they point to.
         write_text(f.state_dir / "valid", "{}");
         fs::create_symlink(f.state_dir / "valid", path);
       }},
      {"fifo", [&] { ASSERT_TRUE(support::run_command({"mkfifo", path.string()}).ok()); }},
      {"directory", [&] { fs::create_directory(path); }},
  };
  for (const auto& [name, setup] : cases) {
    SCOPED_TRACE(name);
    // Each case leaves something different at the path, so it is cleared first. For a link this
    // removes the link and not its target.
    fs::remove_all(path);
    setup();
    auto loaded = f.store->load();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), engine::SelectionLoadError::InvalidRecord);
  }
}

TEST(FileSelectionStore, OversizedSaveIsRefusedBeforeTheLockAndKeepsTheOldRecord) {
  FileStoreFixture f;
  ASSERT_TRUE(f.store->save({{"keep"}, false}));
  engine::PersistedSelection huge;
  // The counter makes each name distinct. With quotes and commas, 80,000 names come to about 1.4
  // million bytes of JSON.
  for (int i = 0; huge.deselected.size() < 80'000; ++i) {
    huge.deselected.insert(std::string(10, 'x') + std::to_string(i));
  }
  auto guard = f.ns->lock();  // held: a save that took the lock would report Locked instead
  ASSERT_TRUE(guard);
  auto saved = f.store->save(huge);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), engine::SelectionSaveError::TooLarge);
  EXPECT_EQ(read_text(f.store->path()), R"({"deselected":["keep"],"deselect_all":false})");
}

TEST(FileSelectionStore, AnotherProcessHoldingTheLockGivesLockedAfterTheBoundedSchedule) {
  FileStoreFixture f;
  const fs::path lock_file = fs::path(f.ns->path().string() + ".lock");
  // With --no-fork, flock turns into sleep instead of starting it as a child. Killing this one
  // process therefore frees the lock; a separate sleep would have inherited the descriptor and
  // kept it.
  auto holder = support::Child::spawn({"flock", "--no-fork", "-x", lock_file.string(), "sleep", "30"});
  // Wait until flock(1) holds it: a non-blocking probe from here fails.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The probe succeeds as long as the lock is free, so the loop ends at the first failure, once
  // the child holds it.
  while (support::run_command({"flock", "-n", lock_file.string(), "true"}).ok()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto start = std::chrono::steady_clock::now();
  auto loaded = f.store->load();
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), engine::SelectionLoadError::Locked);
  // The store must keep retrying for about this long before it gives up. Only a lower bound is
  // checked, so a slow machine does not fail the test.
  EXPECT_GE(waited, std::chrono::milliseconds(190));
  auto saved = f.store->save({{"a"}, false});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), engine::SelectionSaveError::Locked);
  // A save that reports Locked must not have touched the record.
  EXPECT_FALSE(fs::exists(f.store->path()));
  holder.kill();
  ASSERT_TRUE(f.store->save({{"a"}, false}));
}

TEST(StateNamespace, OneBaseSharesOneMutexAcrossOpens) {
  NamespaceFixture f;
  // The extra "." spells the same base differently, so the shared lock has to be found by the
  // resolved path and not by the text passed in.
  auto second = profile::StateNamespace::open(f.dir / "state" / "." / "ns").value();
  auto guard = f.ns->lock();
  ASSERT_TRUE(guard);
  std::optional<bool> acquired;
  // The attempt is made on a second thread because this one already holds the lock. Joining before
  // the check makes the result visible here, and an unset optional would mean the thread never
  // stored one.
  std::thread other([&] { acquired = second->lock_bounded().has_value(); });
  other.join();
  EXPECT_EQ(acquired, false);
  { auto released = std::move(*guard); }
  EXPECT_TRUE(second->lock_bounded());
}

TEST(StateNamespace, BasePathsRefusedOrResolved) {
  support::TempDir dir{"orvane-store"};
  write_text(dir / "file", "x");
  using Kind = profile::NamespaceError::Kind;
  // Paths whose form is unusable give Invalid: the root, a bare name, a trailing ".." and bytes
  // that are not UTF-8. A well-formed path whose parent is a regular file gives Unavailable.
  const std::pair<std::string, Kind> refused[] = {
      {"/", Kind::Invalid},
      {"ns", Kind::Invalid},
      {(dir / "..").string(), Kind::Invalid},
      {(dir / "file" / "ns").string(), Kind::Unavailable},
      {(dir / "bad\xff" / "ns").string(), Kind::Invalid},
  };
  for (const auto& [path, kind] : refused) {
    SCOPED_TRACE(path);
    auto opened = profile::StateNamespace::open(path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, kind);
  }
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto relative = profile::StateNamespace::open("made/ns");
  // The working directory belongs to the whole process, so it is restored before any assertion can
  // leave the test.
  fs::current_path(cwd);
  ASSERT_TRUE(relative);
  // The relative base was resolved when it was opened, its missing "made" directory created, so
  // the path stays valid after the working directory changes back.
  EXPECT_EQ((*relative)->path(), fs::canonical(dir / "made") / "ns");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "made" / "ns.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace orvane::store
