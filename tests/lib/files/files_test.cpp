#include "lib/files/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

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
