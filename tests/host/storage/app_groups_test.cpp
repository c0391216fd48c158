/*
 * Provisions app group folders under a temporary state root and looks them up again. Provisioning
 * creates the folder of one user and one group, while a lookup finds what is there and gives
 * nothing before that. The last test covers where the roots come from, and changes the environment
 * of the whole process, so it clears both variables again.
 */
#include "host/storage/app_groups.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace orvane::host::storage {
namespace {

TEST(AppGroupContainers, OnlyProvisionedPlainGroupsHaveAContainer) {
  support::TempDir tmp;
  AppGroupContainers groups(HostRoots{.run = tmp / "run", .state = tmp / "state"}, 1234);
  EXPECT_EQ(groups.container_url("group.io.orvane"), std::nullopt);

  auto made = groups.provision("group.io.orvane");
  ASSERT_TRUE(made);
  EXPECT_EQ(*made, tmp / "state/users/1234/app-groups/group.io.orvane");
  EXPECT_EQ(groups.container_url("group.io.orvane"), *made);
  struct stat st {};
  ASSERT_EQ(::stat(made->c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits too, so the mode must be exactly owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // Another user of the same machine sees nothing of it.
  AppGroupContainers other(HostRoots{.run = tmp / "run", .state = tmp / "state"}, 99);
  EXPECT_EQ(other.container_url("group.io.orvane"), std::nullopt);
}

TEST(AppGroupContainers, IdentifiersThatCouldEscapeTheFolderAreRefused) {
  support::TempDir tmp;
  AppGroupContainers groups(HostRoots{.run = tmp / "run", .state = tmp / "state"}, 1);
  // The explicit length 3 keeps the NUL inside the string; without it the identifier would end
  // there and be a plain "a". The 256 characters are one more than the 255 accepted below.
  const std::string bad[] = {"", ".", "..", "../users", "a/b", std::string("a\0b", 3),
                             std::string(256, 'x')};
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(groups.provision(id));
    EXPECT_EQ(groups.container_url(id), std::nullopt);
  }
  EXPECT_TRUE(groups.provision(std::string(255, 'x')));
}

TEST(AppGroupContainers, ALinkInPlaceOfTheFolderIsNoContainer) {
  support::TempDir tmp;
  AppGroupContainers groups(HostRoots{.run = tmp / "run", .state = tmp / "state"}, 1);
  ASSERT_TRUE(groups.provision("real"));
  // The link points at a container that exists, so the lookup has to refuse it for being a link,
  // not for a missing target.
  std::filesystem::create_directory_symlink(groups.base() / "real", groups.base() / "linked");
  EXPECT_EQ(groups.container_url("linked"), std::nullopt);
}

TEST(HostRoots, EnvironmentOverridesOnlyWithAbsolutePaths) {
  ::setenv("ORVANE_RUN_ROOT", "/tmp/dev-a/run", 1);
  ::setenv("ORVANE_STATE_ROOT", "relative/state", 1);
  auto roots = HostRoots::from_environment();
  EXPECT_EQ(roots.run, "/tmp/dev-a/run");
  EXPECT_EQ(roots.state, "/var/lib/orvane");
  ::unsetenv("ORVANE_RUN_ROOT");
  ::unsetenv("ORVANE_STATE_ROOT");
  // Asked again after the unset, so the roots must be read from the environment anew, not kept
  // from the first call.
  EXPECT_EQ(HostRoots::from_environment().run, "/run/orvane");
}

}  // namespace
}  // namespace orvane::host::storage
