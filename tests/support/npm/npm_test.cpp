/*
 * Checks the npm installer from the outside, through its results, its error sentences and what it
 * leaves on disk. Each test gives install a fresh temporary root, so no result depends on a
 * package from an earlier run. One test follows a package through a concurrent install, reuse,
 * loading in Node and a repeat after its marker is deleted; the others provoke failures and look
 * for the package's name and version in the message.
 */
#include "tests/support/npm/npm.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using support::npm::Installed;

TEST(NpmTest, InstallsOnceThenReuses) {
  support::TempDir root("orvane-npm");
  const support::npm::Options options{.root = root.path()};
  // Two installers at once: the lock lets one run npm and the other find its result.
  std::array<tl::expected<Installed, std::string>, 2> results{
      tl::unexpected(std::string("not run")), tl::unexpected(std::string("not run"))};
  // Each thread writes its own array element, and the results are read only after join, so the
  // test needs no lock of its own.
  std::thread other([&] { results[1] = support::npm::install("ws", "8.18.0", options); });
  results[0] = support::npm::install("ws", "8.18.0", options);
  other.join();
  ASSERT_TRUE(results[0]) << results[0].error();
  ASSERT_TRUE(results[1]) << results[1].error();
  // The two flags add up as integers: 1 means one call ran npm and the other reused its result, 2
  // would mean that both installed.
  EXPECT_EQ(results[0]->ran_npm + results[1]->ran_npm, 1);
  EXPECT_EQ(results[0]->package_dir, results[1]->package_dir);

  const auto again = support::npm::install("ws", "8.18.0", options);
  ASSERT_TRUE(again) << again.error();
  EXPECT_FALSE(again->ran_npm);

  // The package is usable from Node.
  const auto node = support::run_command(
      {"node", "-e", "const ws = require(process.argv[1]); process.exit(ws.WebSocket ? 0 : 3)",
       again->package_dir.string()});
  // Node exits 0 when the export exists, 3 when the module loads without it, and 1 when require
  // throws.
  EXPECT_TRUE(node.ok()) << node.output;

  // An install that died before it finished leaves no marker, and is done again.
  std::filesystem::remove(again->prefix / ".orvane-installed");
  const auto redone = support::npm::install("ws", "8.18.0", options);
  ASSERT_TRUE(redone) << redone.error();
  EXPECT_TRUE(redone->ran_npm);
}

TEST(NpmTest, RefusesWhatIsNotAPinnedPackage) {
  support::TempDir root("orvane-npm");
  const support::npm::Options options{.root = root.path()};
  struct Row {
    const char* name;
    const char* version;
  };
  for (const Row& row :
       {Row{"", "1.0.0"}, Row{"--global", "1.0.0"}, Row{"a b", "1.0.0"}, Row{"../x", "1.0.0"},
        Row{"ws;true", "1.0.0"}, Row{"@/x", "1.0.0"}, Row{"ws", ""}, Row{"ws", "latest"},
        Row{"ws", "^8.18.0"}, Row{"ws", "8.18.0 --global"}}) {
    const auto result = support::npm::install(row.name, row.version, options);
    ASSERT_FALSE(result) << row.name << "@" << row.version;
    // The message must quote the pair exactly as given, even when one half is empty: for the first
    // row the text sought is "@1.0.0".
    EXPECT_NE(result.error().find(std::string(row.name) + "@" + row.version), std::string::npos)
        << result.error();
  }
  // A refusal must come before anything, even a lock file, is created under the root.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST(NpmTest, UnknownPackageFailsNamingIt) {
  support::TempDir root("orvane-npm");
  const auto result = support::npm::install(
      "orvane-no-such-package-7f3c2a", "1.0.0",
      {.root = root.path(), .extra_args = {"--cache=" + (root / "cache").string()}});
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("has no package orvane-no-such-package-7f3c2a@1.0.0"),
            std::string::npos)
      << result.error();
  std::printf("%s\n", result.error().c_str());
}

TEST(NpmTest, UnreachableRegistryFailsClearly) {
  support::TempDir root("orvane-npm");
  // Port 9 on loopback refuses at once; a private cache keeps npm from answering offline.
  const auto result =
      support::npm::install("ws", "8.18.0",
                            {.root = root.path(),
                             .extra_args = {"--registry=http://127.0.0.1:9/", "--fetch-retries=0",
                                            "--cache=" + (root / "cache").string()}});
  ASSERT_FALSE(result);
  std::printf("%s\n", result.error().c_str());
  EXPECT_NE(result.error().find("could not reach the registry to install ws@8.18.0"),
            std::string::npos)
      << result.error();
}

}  // namespace
