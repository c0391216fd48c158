// The admission gate of client construction over real selection records on temporary
// directories, the runtime guard, the host DNS parser and the log filter.
#include <fstream>

#include <gtest/gtest.h>

#include "core/base/client_inputs.h"
#include "core/client/facade/log_level.h"
#include "core/client/facade/orvane_client.h"
#include "core/runtime/panic_guard.h"
#include "core/store/selection_path.h"
#include "core/store/selection_store.h"
#include "core/store/state_namespace.h"
#include "tests/support/scripted_session/scripted_session.h"
#include "tests/support/temp_dir.h"

namespace orvane::facade {
namespace {

namespace fs = std::filesystem;
using profile::SelectionMigrationStatus;

// Replaces the file's whole content. The stream closes on return, so the text is on disk before
// the caller reads the file again.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
}

// A platform that accepts each request and ignores updates, so building a client needs no real
// tunnel; the 3 it returns is a fixed number with nothing opened behind it.
class NullPlatform final : public orvane::Platform {
 public:
  bool protect_socket(std::int32_t) override { return true; }
  tl::expected<std::int32_t, OrvaneError> configure_tunnel(const types::TunnelConfig&) override {
    return 3;
  }
  void on_state_change(types::SessionState) override {}
  void on_peers_update(const std::vector<types::PeerInfo>&) override {}
  void on_networks_update(const std::vector<types::NetworkInfo>&) override {}
};

constexpr std::string_view kPin = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Gives each test its own temporary directory with a configuration that names a management URL,
// and replaces real sessions with scripted ones.
class Gate : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed before a client can be built, so that construction in these tests uses scripted
    // sessions. A failed ASSERT further down in SetUp makes the test body be skipped.
    testing::install_scripted_sessions();
    fs::create_directories(dir / "state");
    write_file(config, "{}");
    auto prefs = profile::OrvanePreferences::create(config).value();
    ASSERT_TRUE(prefs->set_management_url("https://mgmt.orvane.example").has_value());
    ASSERT_TRUE(prefs->commit().has_value());
  }

  // Opens the profile from disk on each call, so what carries over between two builds in a test is
  // what the files hold. A failed open throws through value().
  std::shared_ptr<profile::OrvaneProfile> profile() {
    return profile::OrvaneProfile::open(config, std::make_shared<store::FileSelectionRecords>())
        .value();
  }
  profile::SelectionScope scope() { return profile()->selection_scope(base.string())->first; }

  tl::expected<std::shared_ptr<OrvaneClient>, OrvaneError> build(std::vector<std::string> dns = {
                                                                     "198.18.0.53"}) {
    return OrvaneClient::from_profile(profile(), "0.0.0.0:0", base.string(), dns,
                                      std::make_shared<NullPlatform>());
  }

  // Declaration order matters: the three paths below are initialised from this directory, so it
  // has to come first.
  support::TempDir tmp{"orvane-gate"};
  fs::path dir = tmp.path();
  fs::path config = dir / "orvane.cfg";
  // SetUp creates the parent directory but not this path, which the tests below use as the place
  // of a pin file.
  fs::path base = dir / "state" / "orvane";
};

// A selection record that can't be attributed with certainty stops construction with a storage
// error, before a session is started and before old pins are removed.
TEST_F(Gate, StatusesThatNeedADecisionFailBeforeAnySession) {
  const std::string selection = R"({"deselected":["a"],"deselect_all":false})";
  const std::string other = R"({"deselected":["b"],"deselect_all":false})";
  struct Row {
    std::string name;
    std::optional<std::string> canonical;
    std::optional<std::string> legacy;
    std::string reason;
  };
  // A lone legacy file is ambiguous, two files that disagree conflict, and a canonical file
  // holding just "[" is not valid JSON.
  const std::vector<Row> rows = {
      {"legacy only", std::nullopt, selection, "AmbiguousScope"},
      {"both differ", selection, other, "ConflictingRecords"},
      {"canonical invalid", "[", std::nullopt, "InvalidData"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto s = scope();
    // Clears what the previous row wrote; removing a file that does not exist is not an error.
    fs::remove(store::state_namespace::canonical_path(s));
    fs::remove(store::state_namespace::legacy_path(s));
    if (row.canonical) write_file(store::state_namespace::canonical_path(s), *row.canonical);
    if (row.legacy) write_file(store::state_namespace::legacy_path(s), *row.legacy);
    write_file(base, kPin);  // a pin stays unless the tuple is Ready
    // Counted beforehand, so the check below concerns this build alone and not sessions from
    // earlier ones.
    const auto sessions = testing::scripted_sessions().size();
    auto built = build();
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().kind(), OrvaneError::Case::StorageMigration);
    EXPECT_EQ(built.error().display(), row.reason);
    EXPECT_EQ(testing::scripted_sessions().size(), sessions);
    EXPECT_TRUE(fs::exists(base));
  }
}

// Identical canonical and legacy records are accepted, and the migration record is written before
// the DNS list is checked, so a bad list does not undo it.
TEST_F(Gate, AttributionIsCommittedBeforeLaterInputsAreChecked) {
  const std::string selection = R"({"deselected":["a"],"deselect_all":false})";
  const auto s = scope();
  write_file(store::state_namespace::canonical_path(s), selection);
  write_file(store::state_namespace::legacy_path(s), selection);
  ASSERT_FALSE(fs::exists(store::state_namespace::record_path(s)));

  // One entry above the accepted 64, which makes the build fail at a step after the migration.
  std::vector<std::string> too_many(65, "198.18.0.1");
  auto failed = build(too_many);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "host DNS input exceeds the accepted bound");
  // The committed migration record survives the later failure.
  auto record =
      store::state_namespace::read_migration_record(store::state_namespace::record_path(s));
  // Two levels are checked: the read has to succeed, and it has to have found a record.
  ASSERT_TRUE(record.has_value());
  ASSERT_TRUE(record->record.has_value());
  EXPECT_EQ(record->record->phase, store::state_namespace::MigrationPhase::Committed);
  EXPECT_EQ(record->record->source->name, store::state_namespace::legacy_file_name(s));
  // With a valid DNS list the same files now build a client, so the committed record does not
  // block a retry.
  EXPECT_TRUE(build().has_value());
}

// Old pin files are deleted during a successful build, but just when their content is a key with
// optional whitespace around it.
TEST_F(Gate, ObsoletePinsGoOnlyWhenTheyHoldNothingButAKey) {
  const auto s = scope();
  // The second place for a pin: a sibling of base whose name is derived from base's file name and
  // the management authority.
  const fs::path scoped =
      base.parent_path() /
      store::selection_path::endpoint_scoped_base(base.filename().string(), s.management_authority);
  struct Row {
    std::string text;
    bool removed;
  };
  // Surrounding whitespace alone does not save a file, as the second row shows. The last row has
  // the same key but stays because its size counts with the padding included.
  const std::vector<Row> rows = {
      {std::string(kPin), true},
      {"\n  " + std::string(kPin) + "\t\n", true},
      {"not a key", false},
      {std::string(kPin) + std::string(100, ' '), false},  // over 128 bytes
  };
  for (const auto& row : rows) {
    write_file(base, row.text);
    write_file(scoped, row.text);
    ASSERT_TRUE(build().has_value());
    EXPECT_EQ(!fs::exists(base), row.removed) << row.text;
    EXPECT_EQ(!fs::exists(scoped), row.removed) << row.text;
  }
  // A symbolic link to a key file is left alone.
  write_file(dir / "key", kPin);
  // The last row left its file in place, and create_symlink throws if the path already exists.
  fs::remove(base);
  fs::create_symlink(dir / "key", base);
  ASSERT_TRUE(build().has_value());
  // is_symlink looks at the link itself and does not follow it, so this shows that the link was
  // kept.
  EXPECT_TRUE(fs::is_symlink(base));
}

TEST_F(Gate, ClientsAreForgottenByTheObserverRegistry) {
  auto built = build();
  ASSERT_TRUE(built.has_value());
  std::weak_ptr<OrvaneClient> weak = *built;
  // The arrow reaches through the expected to the shared pointer and drops its reference. The weak
  // pointer then expires just if nothing else still owns the client.
  built->reset();
  EXPECT_TRUE(weak.expired());
}

// The depth rises by one inside each guarded call and falls again even when the call throws, so
// the outer body still sees 1 after the inner failure.
TEST(RuntimeGuard, DepthAndContainment) {
  EXPECT_EQ(runtime::guarded_depth(), 0u);
  auto outer = runtime::catch_guarded_unwind([] {
    EXPECT_EQ(runtime::guarded_depth(), 1u);
    auto inner = runtime::catch_guarded_unwind([]() -> int { throw std::runtime_error("x"); });
    EXPECT_FALSE(inner.has_value());
    EXPECT_EQ(runtime::guarded_depth(), 1u);
    return 5;
  });
  EXPECT_EQ(outer, 5);
  EXPECT_EQ(runtime::guarded_depth(), 0u);
  // Exceptions not derived from std::exception are contained too, and a callable returning void
  // still reports failure as false.
  EXPECT_FALSE(runtime::catch_guarded_unwind([] { throw 1; }));
}

// The first block_on, from the test's own thread, succeeds; the same call from within a coroutine
// that block_on is already running throws instead of waiting on itself.
TEST(RuntimeGuard, BlockingOnARuntimeThreadIsRefused) {
  // The lambdas are named locals because a coroutine reads its captures from the lambda object,
  // which must outlive the run.
  auto inner = [&]() -> boost::asio::awaitable<int> { co_return 1; };
  EXPECT_EQ(runtime::block_on(inner()), 1);
  auto nested = [&]() -> boost::asio::awaitable<bool> {
    try {
      (void)runtime::block_on(inner());
    } catch (const runtime::BlockedRuntimeThread&) {
      co_return true;
    }
    co_return false;
  };
  EXPECT_TRUE(runtime::block_on(nested()));
}

// The limit of 64 entries is inclusive, and an empty list is valid. Entries are bare addresses: a
// leading space, a port or brackets make the whole list fail.
TEST(HostDns, ParserBoundsAndForms) {
  struct Row {
    std::vector<std::string> input;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {std::vector<std::string>(64, "::1"), ""},
      {std::vector<std::string>(65, "::1"), "host DNS input exceeds the accepted bound"},
      {{"198.18.0.1", " 198.18.0.2"}, "host DNS entries must be IP addresses"},
      {{"198.18.0.1:53"}, "host DNS entries must be IP addresses"},
      {{"[::1]"}, "host DNS entries must be IP addresses"},
  };
  for (const auto& row : rows) {
    auto parsed = client::parse_dns_servers(row.input);
    if (row.error.empty()) {
      ASSERT_TRUE(parsed.has_value());
      // The 64 equal addresses give 64 results, so duplicates are kept.
      EXPECT_EQ(parsed->size(), row.input.size());
    } else {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message(), row.error);
    }
  }
  const auto copy = client::copy_error(OrvaneError::Configuration("text"));
  EXPECT_EQ(copy, OrvaneError::Configuration("text"));
}

// Covers the parsed filter first and then its effect on the process-wide loggers.
TEST(LogFilter, TurnRuleAndLenientParsing) {
  const auto info = log_filter("info");
  EXPECT_EQ(info.level, logging::Level::Info);
  // At info the TURN category is held at Warn, while trace adds no such rule and lets its messages
  // through.
  EXPECT_EQ(info.targets.at(std::string(kTurnLogCategory)), logging::Level::Warn);
  EXPECT_TRUE(log_filter("trace").targets.empty());
  EXPECT_EQ(log_filter("nonsense").level, logging::Level::Error);
  // Empty items are skipped and the unknown level "loud" is dropped, which leaves the Warn level
  // and a single target.
  const auto mixed = log_filter(",warn,,bad=loud,turn=debug");
  EXPECT_EQ(mixed.level, logging::Level::Warn);
  EXPECT_EQ(mixed.targets.size(), 1u);

  set_logging_host_owned_for_testing(true);
  EXPECT_EQ(set_log_level("info").error().message(), "process logging filter is owned by the host");
  // The flag is process-wide and makes set_log_level fail, so it has to be cleared before the
  // calls below.
  set_logging_host_owned_for_testing(false);
  // Spaces and case are ignored in the level, and the TURN logger still stays at warn under debug.
  ASSERT_TRUE(set_log_level(" DEBUG ").has_value());
  EXPECT_EQ(logging::level(), logging::Level::Debug);
  EXPECT_EQ(logging::logger(std::string(kTurnLogCategory))->level(), spdlog::level::warn);
  ASSERT_TRUE(set_log_level("trace").has_value());
  EXPECT_EQ(logging::logger(std::string(kTurnLogCategory))->level(), spdlog::level::trace);
  // The level outlives this test, so it is brought back from trace to info for whatever runs next.
  ASSERT_TRUE(set_log_level("info").has_value());
}

}  // namespace
}  // namespace orvane::facade
