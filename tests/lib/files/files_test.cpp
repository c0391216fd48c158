#include "lib/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvane-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }
  fs::path dir_;
};

TEST_F(FilesTest, AtomicWriteReplacesContentWithModeAndLeavesNoTemporary) {
  const auto target = dir_ / "state.json";
  const mode_t old_umask = ::umask(0077);
  ASSERT_TRUE(files::write_atomic(target, std::string_view("first")));
  ASSERT_TRUE(files::write_atomic(target, std::string_view("second"), 0640));
  ::umask(old_umask);
  EXPECT_EQ(*files::read_capped(target, 100), "second");
  EXPECT_EQ(mode_of(target), 0640u);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FilesTest, AtomicWriteIntoMissingDirectoryFailsCleanly) {
  auto r = files::write_atomic(dir_ / "absent" / "f", std::string_view("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, files::Error::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "file not found (ENOENT)");
}

TEST_F(FilesTest, CappedReadRefusesWhatIsNotAPlainFileOrTooLarge) {
  const auto plain = dir_ / "plain";
  ASSERT_TRUE(files::write_atomic(plain, std::string_view("12345")));
  fs::create_symlink(plain, dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "sub");

  const struct {
    const char* name;
    std::size_t cap;
    files::Error::Kind kind;
  } cases[] = {
      {"link", 100, files::Error::Kind::NotRegularFile},
      {"fifo", 100, files::Error::Kind::NotRegularFile},
      {"sub", 100, files::Error::Kind::NotRegularFile},
      {"plain", 4, files::Error::Kind::TooLarge},
      {"missing", 100, files::Error::Kind::NotFound},
  };
  for (const auto& c : cases) {
    auto r = files::read_capped(dir_ / c.name, c.cap);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
  }
  EXPECT_EQ(*files::read_capped(plain, 5), "12345");
}

TEST_F(FilesTest, CreateDirectoriesSetsModeOnlyOnWhatItCreates) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
  ASSERT_TRUE(files::create_directories(dir_ / "a" / "b", 0700));
  EXPECT_EQ(mode_of(dir_), 0755u);
  EXPECT_EQ(mode_of(dir_ / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "a" / "b"), 0700u);
  ASSERT_TRUE(files::write_atomic(dir_ / "file", std::string_view("")));
  EXPECT_FALSE(files::create_directories(dir_ / "file" / "x"));
}

TEST_F(FilesTest, PathLocksAreSharedAcrossSpellingsOfOnePath) {
  fs::create_directory(dir_ / "sub");
  auto& a = files::path_mutex(dir_ / "x.cfg");
  EXPECT_EQ(&a, &files::path_mutex(dir_ / "." / "sub" / ".." / "x.cfg"));
  fs::create_symlink(dir_, dir_ / "alias");
  EXPECT_EQ(&a, &files::path_mutex(dir_ / "alias" / "x.cfg"));
  EXPECT_NE(&a, &files::path_mutex(dir_ / "y.cfg"));
}

TEST_F(FilesTest, FileLockExcludesOtherHoldersUntilReleased) {
  const auto path = dir_ / "lock";
  {
    auto held = files::FileLock::acquire(path, files::FileLock::Mode::Exclusive);
    ASSERT_TRUE(held);
    // flock locks belong to the open file description, so a second open in this process
    // contends like another process would.
    auto other = files::FileLock::try_acquire(path, files::FileLock::Mode::Shared);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().sys_errno, EWOULDBLOCK);
  }
  EXPECT_TRUE(files::FileLock::try_acquire(path, files::FileLock::Mode::Exclusive));
  EXPECT_EQ(mode_of(path), 0600u);
}

}  // namespace

namespace {

// `flock -x FILE` held by `argv`'s user (setpriv's options) until the child ends; the child once
// it holds the lock, or nothing when it could not open or lock the file.
std::optional<support::Child> hold_as(const std::vector<std::string>& as, const fs::path& file) {
  std::vector<std::string> argv{"setpriv"};
  argv.insert(argv.end(), as.begin(), as.end());
  for (const char* part : {"flock", "-x", "-w", "20"}) argv.push_back(part);
  argv.push_back(file.string());
  for (const char* part : {"sh", "-c", "echo held; exec sleep 600"}) argv.push_back(part);
  auto child = support::Child::spawn(argv);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (child.output().find("held") == std::string::npos) {
    if (!child.running() || std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return child;
}

const std::vector<std::string> kNobody = {"--reuid=65534", "--regid=65534", "--clear-groups"};

}  // namespace

// A lock file another user could open is one they could lock for ever. Whatever is found at the
// path, the lock taken is on a file of this user's alone that no other user can open, and a
// holder of what was there before holds nothing that matters; what is not a file is refused.
TEST_F(FilesTest, LockFilesAreOnlyThisUsersWhateverWasThere) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hold files as another user";
  fs::permissions(dir_, fs::perms(0755));
  const auto lock = dir_ / "held.lock";
  const auto other = dir_ / "other";
  struct Row {
    const char* name;
    std::function<void()> plant;
    bool held_by_nobody;  // nobody holds what was planted while root takes the lock
  };
  const Row rows[] = {
      {"another user's file, held by that user",
       [&] {
         std::ofstream(lock).close();
         ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
       },
       true},
      {"this user's file open to all",
       [&] {
         std::ofstream(lock).close();
         ASSERT_EQ(::chmod(lock.c_str(), 0666), 0);
       },
       false},
      // Made 0600 now, it stays open in whoever opened it before: held there, it would hold
      // every taker.
      {"this user's file open to all, held by another user",
       [&] {
         std::ofstream(lock).close();
         ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
       },
       true},
      {"a second name of another file",
       [&] {
         std::ofstream(other) << "kept";
         ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
         ASSERT_EQ(::link(other.c_str(), lock.c_str()), 0);
       },
       false},
      {"nothing", [] {}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(lock);
    fs::remove(other);
    row.plant();
    std::optional<support::Child> holder;
    if (row.held_by_nobody) {
      holder = hold_as(kNobody, lock);
      ASSERT_TRUE(holder);
    }
    auto taken = files::FileLock::try_acquire(lock, files::FileLock::Mode::Exclusive);
    ASSERT_TRUE(taken) << taken.error().message();
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 1u);
    if (fs::exists(other)) {
      std::ifstream in(other);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
    }
    // Nobody can open what root locks now, so cannot hold it.
    const auto tried =
        support::run_command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                              "flock", "-n", "-x", lock.string(), "true"});
    EXPECT_NE(tried.status, 0) << tried.output;
    taken = tl::unexpected(files::Error{});
    // Released, root's own processes take it again at once.
    EXPECT_TRUE(files::FileLock::try_acquire(lock, files::FileLock::Mode::Exclusive));
  }
  for (const auto& [name, plant] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"a link", [&] { fs::create_symlink(other, lock); }},
           {"a fifo", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }},
           {"a folder", [&] { fs::create_directory(lock); }}}) {
    SCOPED_TRACE(name);
    fs::remove(lock);
    std::ofstream(other).close();
    plant();
    auto taken = files::FileLock::try_acquire(lock, files::FileLock::Mode::Exclusive);
    EXPECT_FALSE(taken);
  }
}

// A file written with a group is of that group and mode whatever the writer's own group and
// umask; a group the writer may not give leaves the old content in place.
TEST_F(FilesTest, AtomicWriteGivesTheGroupBeforeTheFileAppears) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file any group";
  const auto target = dir_ / "shared.json";
  ASSERT_TRUE(files::write_atomic(target, std::string_view("one"), 0640, gid_t{65534}));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  // As nobody (not a member of group 0), a group it is not in is refused.
  auto child = support::Child::fork([&](support::Child::Progress& progress) {
    if (!progress.await_go()) return 3;
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 2;
    const auto refused = files::write_atomic(dir_ / "x", std::string_view("x"), 0640, gid_t{0});
    return !refused && refused.error().kind == files::Error::Kind::PermissionDenied ? 0 : 1;
  });
  fs::permissions(dir_, fs::perms(0777));
  child.go();
  EXPECT_EQ(child.wait(std::chrono::seconds(30)), 0);
  fs::permissions(dir_, fs::perms(0700));
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_EQ(entry.path().filename(), "shared.json");
  }
}
