// The provider's log file: 0600 in a 0700 folder, bounded by rotating to one older generation,
// and never written through a link someone left at its path.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/logger.h>

#include "cmd/orvane-provider/provider_log.h"
#include "tests/support/temp_dir.h"

namespace orvane::provider_log {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ProviderLog, RotatesAtItsBoundAndKeepsOneOlderGeneration) {
  support::TempDir dir("provider-log");
  const auto file = file_for(dir.path());
  EXPECT_EQ(file, dir / "log" / "provider.log");
  auto sink = RotatingFileSink::open(file, 1000);
  ASSERT_TRUE(sink) << sink.error();
  spdlog::logger log("Test", *sink);
  for (int i = 0; i < 100; ++i) log.info("line {:03} {}", i, std::string(40, 'x'));
  const auto current = slurp(file);
  const auto older = slurp(fs::path(file.string() + ".1"));
  EXPECT_LE(current.size(), 1000u);
  EXPECT_LE(older.size(), 1000u);
  EXPECT_GT(older.size(), 500u);
  // The newest line is in the current file, the lines just before it in the older one; earlier
  // generations are gone.
  EXPECT_NE(current.find("line 099"), std::string::npos);
  EXPECT_EQ(older.find("line 099"), std::string::npos);
  EXPECT_EQ((current + older).find("line 000"), std::string::npos);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(fs::path(file.string() + ".1")), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(file.string() + ".2"));
}

TEST(ProviderLog, ALooseFolderIsClosedAndALinkIsNotFollowed) {
  support::TempDir dir("provider-log");
  fs::create_directories(dir / "log");
  fs::permissions(dir / "log", fs::perms::all);
  { std::ofstream(dir / "log" / "provider.log") << "earlier\n"; }
  fs::permissions(dir / "log" / "provider.log", fs::perms::all);
  auto sink = RotatingFileSink::open(file_for(dir.path()));
  ASSERT_TRUE(sink) << sink.error();
  EXPECT_EQ(mode_of(dir / "log"), 0700u);
  EXPECT_EQ(mode_of(dir / "log" / "provider.log"), 0600u);
  sink->reset();

  fs::remove(dir / "log" / "provider.log");
  std::ofstream(dir / "target") << "not a log\n";
  fs::create_symlink(dir / "target", dir / "log" / "provider.log");
  EXPECT_FALSE(RotatingFileSink::open(file_for(dir.path())));
  EXPECT_EQ(slurp(dir / "target"), "not a log\n");
}

}  // namespace
}  // namespace orvane::provider_log
