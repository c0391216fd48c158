// Every program and library this build made, and everything an installation of it holds, names
// only absolute folders (or folders beside itself, "$ORIGIN") to load its libraries from: an
// empty or relative entry is the current folder of whoever runs it, root included.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/elf/dynamic.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Scan {
  int objects = 0;
  std::vector<std::string> faults;
};

// The executables and shared objects under `root` (links not followed).
Scan scan(const fs::path& root,
          const std::function<void(const fs::path&, const elf::Dynamic&)>& seen = {}) {
  Scan out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec || !fs::is_regular_file(status)) continue;
    const auto name = it->path().filename().string();
    const bool executable = (status.permissions() & fs::perms::owner_exec) != fs::perms::none;
    if (!executable && name.find(".so") == std::string::npos) continue;
    if (elf::kind_of(it->path()) != elf::Kind::loadable) continue;
    ++out.objects;
    auto dynamic = elf::read_dynamic(it->path());
    if (!dynamic) {
      out.faults.push_back(it->path().string() + ": " + dynamic.error());
      continue;
    }
    for (const auto* list : {&dynamic->runpath, &dynamic->rpath}) {
      for (const auto& entry : *list) {
        if (elf::unsafe_search_folder(entry)) {
          out.faults.push_back(it->path().string() + " searches \"" + entry + "\"");
        }
      }
    }
    if (seen) seen(it->path(), *dynamic);
  }
  if (ec) out.faults.push_back(root.string() + " could not be walked: " + ec.message());
  return out;
}

TEST(SearchPaths, NoBuiltObjectSearchesTheCurrentFolder) {
  std::optional<elf::Dynamic> provider;
  auto found = scan(ORVANE_BUILD_DIR, [&](const fs::path& path, const elf::Dynamic& dynamic) {
    if (fs::equivalent(path, ORVANE_PROVIDER_BINARY)) provider = dynamic;
  });
  EXPECT_TRUE(found.faults.empty()) << ::testing::PrintToString(found.faults);
  // The walk saw this tree's programs: the provider among them, with the core library's folder.
  EXPECT_GT(found.objects, 1);
  ASSERT_TRUE(provider) << ORVANE_PROVIDER_BINARY << " was not found under " << ORVANE_BUILD_DIR;
  EXPECT_FALSE(provider->runpath.empty() && provider->rpath.empty());
}

TEST(SearchPaths, AnInstallationSearchesOnlyItsOwnLibraryFolder) {
  support::TempDir prefix{"orvane-install"};
  auto installed = support::run_command(
      {CMAKE_COMMAND, "--install", ORVANE_BUILD_DIR, "--prefix", prefix.path().string()}, {}, 300s);
  ASSERT_TRUE(installed.ok()) << installed.output;
  auto found = scan(prefix.path());
  EXPECT_TRUE(found.faults.empty()) << ::testing::PrintToString(found.faults);
  auto provider = elf::read_dynamic(prefix / "bin" / "orvane-provider");
  ASSERT_TRUE(provider) << provider.error();
  EXPECT_EQ(provider->runpath, std::vector<std::string>{"$ORIGIN/../lib"});
  EXPECT_TRUE(provider->rpath.empty());
  EXPECT_TRUE(fs::exists(prefix / "lib" / "liborvane_client_core.so"));
  // The installed provider runs: it finds its library where the installation put it.
  auto usage = support::run_command({(prefix / "bin" / "orvane-provider").string(), "--bogus"});
  EXPECT_EQ(usage.status, 2) << usage.output;
  EXPECT_NE(usage.output.find("usage: orvane-provider"), std::string::npos) << usage.output;
}

}  // namespace
