/*
 * Checks how the machine's display name is parsed from machine-info text and read from a file,
 * that the host name matches the kernel's, and that the build identity is consistent.
 */
#include "host/system/system_info.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane::host::system {
namespace {

TEST(SystemInfo, PrettyHostnameTable) {
  // Quotes and backslash escapes are removed, while spaces inside quotes stay. An empty value or
  // an unclosed quote gives no name, and of two assignments the last wins.
  struct Case {
    const char* text;
    std::optional<std::string> name;
  } cases[] = {
      {"PRETTY_HOSTNAME=plain\n", "plain"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Ada's Laptop\"\nDEPLOYMENT=x\n", "Ada's Laptop"},
      {"PRETTY_HOSTNAME='Two  Spaces'", "Two  Spaces"},
      {"PRETTY_HOSTNAME=Esc\\ aped", "Esc aped"},
      {"PRETTY_HOSTNAME=\"unterminated", std::nullopt},
      {"PRETTY_HOSTNAME=", std::nullopt},
      {"# PRETTY_HOSTNAME=commented\n", std::nullopt},
      {"PRETTY_HOSTNAME=first\nPRETTY_HOSTNAME=second\n", "second"},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pretty_hostname(c.text), c.name) << c.text;
  }
}

TEST(SystemInfo, ComputerNameFromFileAndHostNameFromTheKernel) {
  support::TempDir tmp;
  EXPECT_EQ(computer_name(tmp / "missing"), std::nullopt);
  std::ofstream(tmp / "machine-info") << "PRETTY_HOSTNAME=\"Build Box\"\n";
  EXPECT_EQ(computer_name(tmp / "machine-info"), "Build Box");
  char name[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps a terminator at its end.
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  EXPECT_EQ(host_name(), std::string(name));
  EXPECT_EQ(localized_host_name(), std::nullopt);
}

TEST(SystemInfo, BuildIdentityNamesTheProviderAfterTheApplication) {
  const auto& id = build_identity();
  EXPECT_EQ(id.bundle_id, id.host_bundle_id + ".tunnel");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(id.default_management_url.rfind("https://", 0), 0u);
  EXPECT_FALSE(id.version.empty());
}

}  // namespace
}  // namespace orvane::host::system
