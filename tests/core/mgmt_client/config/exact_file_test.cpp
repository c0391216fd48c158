/*
 * Exercises reading, merging and atomically replacing a config file on disk. Apart from the
 * username check, each test works in its own TempDir and inspects the values, raw bytes, member
 * order or permission bits left there. The usual path is to begin a transaction, read inside it,
 * change the config and write it before the transaction ends; threads and forked children check
 * that such rounds do not overwrite each other. A config obtained by reading carries its own
 * changes into the newest file contents, while one parsed with from_slice replaces every member.
 */
#include "core/mgmt_client/config/exact_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/profile/temp_dir.h"

namespace orvane::mgmt_client::config {
namespace {

namespace fs = std::filesystem;
using orvane::test::TempDir;

// Writes in place, outside any transaction, which lets a test play the other client or plant
// malformed text. The parent folder must already exist.
void write_raw(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A file that cannot be opened reads as an empty string, so compare with non-empty text when
// existence matters.
std::string read_raw(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

mode_t mode_of(const fs::path& path) {
  // Zeroed first, so that a failed stat gives mode 0 and misses every mode expected below.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Drops the file type bits: a regular file's 0100600 becomes 0600, and a folder's 040700 becomes
  // 0700.
  return st.st_mode & 07777;
}

std::vector<std::string> config_keys(const OpaqueConfig& config) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : config.values().items()) keys.push_back(key);
  return keys;
}

// The first value() needs a successful read and the second an existing file, so call this only
// once the file has been written.
OpaqueConfig read_config(const fs::path& path) {
  return ExactFile::open(path).read().value().value();
}

// Runs `body` in a child process; the child's exit status 0 means success.
template <typename F>
pid_t run_child(F body) {
  // The child leaves through _exit, so its copies of the parent's locals are not destroyed and
  // inherited output buffers are not flushed a second time.
  const pid_t pid = fork();
  if (pid == 0) _exit(body() ? 0 : 1);
  return pid;
}

// Also reaps the child. Death by a signal counts as failure, because WIFEXITED is then false.
bool child_succeeded(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ExactFile, ReadDistinguishesMissingMalformedAndUnreadable) {
  TempDir dir;
  const auto file = ExactFile::open(dir / "orvane.cfg");
  // A missing file is a successful read with an empty optional, not an error. The same handle is
  // used again below, so each read has to look at the disk anew.
  EXPECT_FALSE(file.read().value().has_value());

  // A file of zero bytes is not taken for a missing one: empty text is malformed JSON.
  write_raw(dir / "orvane.cfg", "");
  EXPECT_EQ(file.read().error().kind(), ConfigError::Kind::Json);
  write_raw(dir / "orvane.cfg", "[]");
  EXPECT_EQ(file.read().error().kind(), ConfigError::Kind::RootNotObject);

  // A folder in place of the file makes the read fail even for root, which permission bits would
  // not stop.
  fs::create_directory(dir / "folder.cfg");
  auto unreadable = ExactFile::open(dir / "folder.cfg").read();
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), ConfigError::Kind::Io);
  EXPECT_NE(unreadable.error().message().find("folder.cfg"), std::string::npos);
  // message() names the path for the user; redacted() has to leave it out.
  EXPECT_EQ(unreadable.error().redacted().find("folder.cfg"), std::string::npos);
}

TEST(ExactFile, SpellingsOfOneFileShareOneTransactionKey) {
  TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_symlink(dir / "real", dir / "link");
  // The temporary folder may itself lie behind a symlink, so the expected key is resolved as well.
  // Only the folder goes through fs::canonical, which fails on a path that does not exist, as
  // orvane.cfg does not here.
  const fs::path canonical = fs::canonical(dir / "real") / "orvane.cfg";

  // The working directory belongs to the whole process. The relative key must be computed while
  // inside the folder, and the old directory restored before anything else relies on it.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "real");
  const auto relative = transaction_key("orvane.cfg");
  fs::current_path(cwd);

  EXPECT_EQ(relative, canonical);
  EXPECT_EQ(transaction_key(dir / "real" / "." / "orvane.cfg"), canonical);
  EXPECT_EQ(transaction_key(dir / "link" / "orvane.cfg"), canonical);
  EXPECT_EQ(transaction_key(fs::path(dir.path().string() + "//real//orvane.cfg")), canonical);
  // The folder sub was never created, so the ".." behind it cannot be resolved by the file system
  // and has to cancel it as text.
  EXPECT_EQ(transaction_key(dir / "real" / "sub" / ".." / "orvane.cfg"), canonical);
  // Missing components are appended to the resolved existing part.
  EXPECT_EQ(transaction_key(dir / "link" / "new" / "orvane.cfg"),
            fs::canonical(dir / "real") / "new" / "orvane.cfg");
  EXPECT_EQ(ExactFile::open(dir / "link" / "orvane.cfg").transaction_key(), canonical);
}

TEST(ExactFile, TransactionsOnOneFileInOneProcessAreSerialised) {
  TempDir dir;
  // Two handles with different spellings: threads 0 and 2 use the first, 1 and 3 the second. They
  // exclude each other only if both spellings lead to one transaction key.
  const auto a = ExactFile::open(dir / "orvane.cfg");
  const auto b = ExactFile::open(dir / "." / "orvane.cfg");
  constexpr int kThreads = 4;
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto transaction = (t % 2 == 0 ? a : b).transaction();
        auto read = transaction.read().value();
        // The first transaction finds no file and starts from an empty snapshot, so its change is
        // recorded and merged like those of later rounds.
        auto config = read ? std::move(*read) : OpaqueConfig::from_snapshot_slice("{}").value();
        const Json* count = config.get("count");
        // count points into config, but the new number is computed before set replaces the member.
        // The first transaction stores 1 and each later one adds 1, giving 4 * 25 = 100.
        config.set("count", count == nullptr ? 1 : count->get<int>() + 1);
        ASSERT_TRUE(transaction.write(config).has_value());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // A read-increment-write that another thread interleaved with would lose an increment.
  EXPECT_EQ(*read_config(dir / "orvane.cfg").get("count"), Json(kThreads * kRounds));
}

TEST(ExactFile, NestedTransactionsOnFilesOfOneDirectoryDoNotWaitOnThemselves) {
  TempDir dir;
  // Both transactions belong to one thread and one folder. If they excluded each other by folder,
  // the second would wait for the first forever, so a regression shows as a hang instead of a
  // failed check.
  auto outer = ExactFile::open(dir / "a.json").transaction();
  auto inner = ExactFile::open(dir / "b.json").transaction();
  ASSERT_TRUE(inner.write_bytes("{}"));
  // Ending the inner transaction must leave the outer one in force, since the outer one writes
  // afterwards.
  inner.end();
  ASSERT_TRUE(outer.write_bytes("{}"));
  // Another thread's transaction on a third file is not held up by this thread's either.
  std::thread other(
      [&] { ASSERT_TRUE(ExactFile::open(dir / "c.json").transaction().write_bytes("{}")); });
  // Joined before outer.end(), which proves that the third file was written while the outer
  // transaction was still open.
  other.join();
  outer.end();
  EXPECT_TRUE(fs::exists(dir / "c.json"));
}

TEST(ExactFile, MergingWriteKeepsWhatTheOtherClientWroteMeanwhile) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, R"({"ManagementURL":"m","SSHKey":"old","Extra":[1]})");
  const auto file = ExactFile::open(path);

  auto snapshot = file.read().value().value();
  snapshot.set("PrivateKey", "key");
  snapshot.remove("SSHKey");
  // The other client adds a member and changes the one this writer removes.
  write_raw(path, R"({"ManagementURL":"m","SSHKey":"changed","Extra":[1],"TenantName":"t"})");
  ASSERT_TRUE(file.transaction().write(snapshot).has_value());
  const auto merged = read_config(path);
  // PrivateKey takes the place of SSHKey: it is appended to the newest members, then removing
  // SSHKey moves that last member into the gap. The other client's change to SSHKey does not save
  // it from removal.
  EXPECT_EQ(config_keys(merged),
            (std::vector<std::string>{"ManagementURL", "PrivateKey", "Extra", "TenantName"}));
  EXPECT_EQ(*merged.get("TenantName"), Json("t"));

  // The file disappeared since the snapshot: all of the document's members are written.
  fs::remove(path);
  // TenantName is not among the members written now: it was in the file but never in this
  // snapshot, which the earlier merge left as it was.
  ASSERT_TRUE(file.transaction().write(snapshot).has_value());
  EXPECT_EQ(config_keys(read_config(path)),
            (std::vector<std::string>{"ManagementURL", "PrivateKey", "Extra"}));

  // A detached document replaces every member.
  ASSERT_TRUE(file.transaction().write(OpaqueConfig::from_slice(R"({"Only":1})").value()));
  EXPECT_EQ(read_raw(path), "{\n    \"Only\": 1\n}");
}

TEST(ExactFile, MergingWriteOverAMalformedFileFailsAndLeavesIt) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  write_raw(path, "{broken");
  auto transaction = ExactFile::open(path).transaction();
  // Even a detached config, which takes nothing over from the file, is refused while the text on
  // disk does not parse.
  auto written = transaction.write(OpaqueConfig::from_slice(R"({"A":1})").value());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), ConfigError::Kind::Json);
  EXPECT_EQ(read_raw(path), "{broken");
  // The failed write leaves the transaction usable, and write_bytes replaces the file without
  // parsing the old text.
  ASSERT_TRUE(transaction.write_bytes("{}").has_value());
  EXPECT_EQ(read_raw(path), "{}");
}

TEST(ExactFile, WritesAreOwnerOnlyAndLeaveExistingDirectoriesAlone) {
  TempDir dir;
  // The mode is set with chmod because the one given by create_directory depends on the umask.
  fs::create_directory(dir / "shared");
  ::chmod((dir / "shared").c_str(), 0755);
  ASSERT_TRUE(write_bytes_atomically(dir / "shared" / "new" / "deeper" / "orvane.cfg", "{}"));
  EXPECT_EQ(mode_of(dir / "shared" / "new" / "deeper" / "orvane.cfg"), 0600u);
  EXPECT_EQ(mode_of(dir / "shared" / "new"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared" / "new" / "deeper"), 0700u);
  EXPECT_EQ(mode_of(dir / "shared"), 0755u);

  // The looser mode of an existing file is not carried over: 0644 becomes 0600 on replacement.
  write_raw(dir / "shared" / "loose.cfg", "{}");
  ::chmod((dir / "shared" / "loose.cfg").c_str(), 0644);
  ASSERT_TRUE(write_bytes_atomically(dir / "shared" / "loose.cfg", "{\"a\":1}"));
  EXPECT_EQ(mode_of(dir / "shared" / "loose.cfg"), 0600u);
}

TEST(ExactFile, AtomicWriteFailuresNameThePathAndChangeNothing) {
  TempDir dir;
  write_raw(dir / "plain", "x");
  // A regular file stands where a folder is needed. The error names that blocking component, not
  // the target below it.
  auto blocked = write_bytes_atomically(dir / "plain" / "orvane.cfg", "{}");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), ConfigError::Kind::Io);
  EXPECT_EQ(blocked.error().path(), dir / "plain");
  EXPECT_EQ(read_raw(dir / "plain"), "x");

  // Only the parent folder has to exist for this call; orvane.cfg itself was never written.
  EXPECT_TRUE(repair_parent_directory_durability(dir / "orvane.cfg").has_value());
  auto missing = repair_parent_directory_durability(dir / "absent" / "orvane.cfg");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().path(), dir / "absent");
  EXPECT_EQ(sync_parent_directory(dir.path()), 0);
}

TEST(ExactFile, ConcurrentAtomicWritesOfOneTargetNeverCollide) {
  TempDir dir;
  const auto path = dir / "state.json";
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        if (!write_bytes_atomically(path, "{\"writer\":" + std::to_string(t) + "}")) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // Any of the four threads may write last, so the test asks only for one whole document, not for
  // a certain writer.
  EXPECT_TRUE(read_config(path).get("writer") != nullptr);
  // A temporary file left behind by any of the 80 writes would raise the count above 1.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(ExactFile, SanitizedUsernameKeepsLettersDigitsHyphensAndUnderscores) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Letters and digits outside ASCII are kept, so the filter must work on characters, not bytes.
  // Dots and slashes vanish, which turns "../../etc/passwd" into the single component "etcpasswd".
  const Case cases[] = {
      {"john.doe", "johndoe"},
      {"Jane Doe-Smith_2", "JaneDoe-Smith_2"},
      {"../../etc/passwd", "etcpasswd"},
      {"zoë@exämple", "zoëexämple"},
      {"名前.٣", "名前٣"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitized_username(c.in).value(), c.out) << c.in;
  // If no character survives the filter, the result is an error, not an empty folder name.
  for (const char* bad : {"", "...", " /\\.@!"}) {
    auto result = sanitized_username(bad);
    ASSERT_FALSE(result.has_value()) << bad;
    EXPECT_EQ(result.error().message(),
              "invalid profile username: expected letters, digits, '_' or '-'");
  }
}

// A writer killed at any moment leaves either the old or the new file, whole and private.
TEST(ExactFile, WriterKilledAtRandomPointsLeavesOldOrNewFile) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  // The padding takes the document past 4 KiB, which gives a write that is not atomic more chance
  // to be caught half done.
  const std::string padding(4096, 'p');
  auto version_text = [&](int version) {
    return "{\"Other\":\"kept\",\"Padding\":\"" + padding +
           "\",\"Version\":" + std::to_string(version) + "}";
  };
  ASSERT_TRUE(write_bytes_atomically(path, version_text(0)));
  // The fixed seed repeats the same delays on each run, though the point reached by the child
  // still depends on scheduling.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  int last_seen = 0;
  for (int round = 0; round < 200; ++round) {
    int progress[2];
    ASSERT_EQ(pipe(progress), 0);
    const pid_t pid = run_child([&] {
      const auto file = ExactFile::open(path);
      // The loop has no end: the child returns only on failure, so an exit instead of a kill
      // reveals an error.
      for (int version = last_seen + 1;; ++version) {
        auto transaction = file.transaction();
        auto config = transaction.read();
        if (!config || !config->has_value()) return false;
        (*config)->set("Version", version);
        if (!transaction.write(**config)) return false;
        // After the first write the parent picks its random moment to kill.
        if (version == last_seen + 1 && write(progress[1], "w", 1) != 1) return false;
      }
    });
    ASSERT_GT(pid, 0);
    char byte = 0;
    // Blocks until the child has finished its first write, so each round is sure to advance the
    // version.
    ASSERT_EQ(read(progress[0], &byte, 1), 1);
    // Both ends are closed in each round, or 200 rounds would pile up 400 descriptors. The child
    // sends just one byte and does not need the pipe again.
    close(progress[0]);
    close(progress[1]);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    // Waiting first guarantees that the writer is gone before the file is inspected.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself in round " << round;

    auto config = OpaqueConfig::read_file(path);
    ASSERT_TRUE(config.has_value()) << "round " << round;
    ASSERT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(*config->get("Other"), Json("kept"));
    const int version = config->get("Version")->get<int>();
    // With last_seen at 7 the child writes 8, 9 and so on, so at least 8 must be found. The next
    // round also shows that a killed writer's transaction does not block its successor.
    ASSERT_GT(version, last_seen);
    last_seen = version;
  }
}

TEST(ExactFile, TwoProcessesWritingDifferentKeysKeepBoth) {
  TempDir dir;
  const auto path = dir / "orvane.cfg";
  // The file must exist beforehand, because the children treat a missing one as failure.
  ASSERT_TRUE(write_bytes_atomically(path, R"({"Other":"kept"})"));
  constexpr int kRounds = 100;
  auto writer = [&](const std::string& key) {
    return run_child([&, key] {
      const auto file = ExactFile::open(path);
      for (int i = 1; i <= kRounds; ++i) {
        auto transaction = file.transaction();
        auto config = transaction.read();
        if (!config || !config->has_value()) return false;
        (*config)->set(key, i);
        if (!transaction.write(**config)) return false;
      }
      return true;
    });
  };
  // Both children are started before either is waited for, so that their transactions can overlap.
  const pid_t first = writer("DisableDNS");
  const pid_t second = writer("BlockInbound");
  ASSERT_TRUE(child_succeeded(first));
  ASSERT_TRUE(child_succeeded(second));
  const auto config = read_config(path);
  // Each child ends by setting its own key to 100. Writing back a stale copy of the whole document
  // could undo the other's value.
  EXPECT_EQ(*config.get("DisableDNS"), Json(kRounds));
  EXPECT_EQ(*config.get("BlockInbound"), Json(kRounds));
  EXPECT_EQ(*config.get("Other"), Json("kept"));
}

}  // namespace
}  // namespace orvane::mgmt_client::config
