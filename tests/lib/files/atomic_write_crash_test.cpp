// A process killed in the middle of replacing a file must leave the old or the new content,
// with the file's mode, and no temporary file that others can read.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "lib/files/files.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWrites = 200;

// Version `v` of the file: a header naming it and a body whose size changes with it, so a torn
// or mixed write cannot pass for a whole version.
std::string content(int v) {
  std::string text = "version " + std::to_string(v) + "\n";
  text.append(static_cast<std::size_t>(v % 7) * 3001 + 17, static_cast<char>('a' + v % 26));
  return text;
}

int version_of(const std::string& text) {
  if (text.rfind("version ", 0) != 0) return -1;
  const int v = std::atoi(text.c_str() + 8);
  return text == content(v) ? v : -1;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(AtomicWriteCrash, KilledAtRandomPointsLeavesOldOrNewContentPrivately) {
  support::TempDir dir("orvane-crash");
  const auto target = dir / "state.json";
  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  constexpr int kRounds = 40;

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(files::write_atomic(target, content(0)));
    auto writer = support::Child::fork([&target](support::Child::Progress& progress) {
      // A permissive umask must not widen the temporary file.
      ::umask(0);
      for (int v = 1; v <= kWrites; ++v) {
        if (!files::write_atomic(target, content(v))) return 2;
        progress.tick();
      }
      return 0;
    });
    const auto kill_after = std::uniform_int_distribution<std::size_t>(0, kWrites - 1)(random);
    ASSERT_TRUE(writer.wait_ticks(kill_after));
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    writer.kill();
    writer.wait_ticks(kWrites, 0ms);  // collect the ticks sent before the kill
    const auto done = static_cast<int>(writer.ticks());

    const auto text = files::read_capped(target, 1 << 20);
    ASSERT_TRUE(text);
    const int v = version_of(*text);
    EXPECT_TRUE(v == done || v == done + 1) << "found version " << v << " after " << done;
    EXPECT_EQ(mode_of(target), 0600);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path() == target) continue;
      EXPECT_EQ(mode_of(entry.path()) & 0077, 0) << entry.path().filename();
      fs::remove(entry.path());
    }
  }
}

}  // namespace
