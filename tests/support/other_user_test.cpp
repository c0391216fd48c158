#include "tests/support/other_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace support {
namespace {

namespace fs = std::filesystem;

// Runs `argv` as `uid`/`gid` (no supplementary groups), with `environment` set.
CommandResult run_as(uid_t uid, gid_t gid, std::vector<std::string> argv,
                     std::vector<std::string> environment = {}) {
  return run_command(argv, [uid, gid, environment] {
    for (const auto& entry : environment) {
      if (::putenv(const_cast<char*>(entry.c_str())) != 0) return false;
    }
    return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
           ::setresuid(uid, uid, uid) == 0;
  });
}

// A program and its data file in a tree only root may enter, as a clone in root's home is: the
// copy staged for nobody runs as nobody, with its arguments and its data; the original is
// refused; the staged folder is gone with the stage.
TEST(StagedProgram, AProgramInATreeOnlyRootEntersRunsAsNobody) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir tree{"orvane-stage-tree"};
  ASSERT_EQ(::chmod(tree.path().c_str(), 0700), 0);
  fs::create_directories(tree / "build" / "tests");
  const auto program = tree / "build" / "tests" / "orvane-test-show-args";
  fs::copy_file(ORVANE_TEST_SHOW_ARGS, program);
  std::ofstream(tree / "build" / "settings.txt") << "the data\n";
  ASSERT_TRUE(folder_refusing(program, nobody->pw_uid, nobody->pw_gid));

  const auto unstaged = run_as(nobody->pw_uid, nobody->pw_gid, {program.string(), "x"});
  EXPECT_NE(unstaged.status, 0) << unstaged.output;

  fs::path folder;
  {
    std::string why;
    auto staged = StagedProgram::stage(program, nobody->pw_uid, nobody->pw_gid,
                                       {tree / "build" / "settings.txt"}, &why);
    ASSERT_TRUE(staged) << why;
    folder = staged->folder();
    EXPECT_FALSE(folder_refusing(staged->path(), nobody->pw_uid, nobody->pw_gid));
    EXPECT_EQ(folder.string().find(tree.path().string()), std::string::npos);
    auto environment = staged->environment();
    environment.push_back("ORVANE_SHOW_FILE=" +
                          staged->file(tree / "build" / "settings.txt").string());
    const auto ran = run_as(nobody->pw_uid, nobody->pw_gid,
                            {staged->path().string(), "one", "two words", ""}, environment);
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_EQ(ran.output,
              "uid " + std::to_string(nobody->pw_uid) + "\none\ntwo words\n\nthe data\n");
  }
  EXPECT_FALSE(fs::exists(folder));
}

// A sanitiser's suppressions file named in its options, in a tree only root may enter, is
// read by a sanitised program at its start: the stage carries a copy the user may read, and
// options naming it with the rest as they were.
TEST(StagedProgram, ASanitisersSuppressionsInTheTreeAreStagedWithIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read a file as nobody";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  TempDir tree{"orvane-stage-options"};
  ASSERT_EQ(::chmod(tree.path().c_str(), 0700), 0);
  const auto rules = tree / "scripts" / "suppressions.txt";
  fs::create_directories(rules.parent_path());
  std::ofstream(rules) << "race:somewhere\n";
  const auto program = tree / "orvane-test-show-args";
  fs::copy_file(ORVANE_TEST_SHOW_ARGS, program);
  const char* was = std::getenv("TSAN_OPTIONS");
  const std::optional<std::string> saved = was ? std::optional<std::string>(was) : std::nullopt;
  ASSERT_EQ(::setenv("TSAN_OPTIONS", ("halt_on_error=1 suppressions=" + rules.string()).c_str(), 1),
            0);
  std::string why;
  auto staged = StagedProgram::stage(program, nobody->pw_uid, nobody->pw_gid, {}, &why);
  if (saved) {
    ::setenv("TSAN_OPTIONS", saved->c_str(), 1);
  } else {
    ::unsetenv("TSAN_OPTIONS");
  }
  ASSERT_TRUE(staged) << why;
  std::optional<std::string> options;
  for (const auto& entry : staged->environment()) {
    if (entry.starts_with("TSAN_OPTIONS=")) options = entry.substr(13);
  }
  ASSERT_TRUE(options);
  const std::string key = "suppressions=";
  const auto at = options->find(key);
  ASSERT_NE(at, std::string::npos) << *options;
  EXPECT_EQ(options->substr(0, at), "halt_on_error=1 ");
  const fs::path copy = options->substr(at + key.size());
  EXPECT_EQ(copy.string().find(tree.path().string()), std::string::npos) << *options;
  const auto read = run_as(nobody->pw_uid, nobody->pw_gid, {"cat", copy.string()});
  EXPECT_EQ(read.status, 0) << read.output;
  EXPECT_EQ(read.output, "race:somewhere\n");
}

// A folder on the way that refuses the user is named, and a stage under it is refused with it.
TEST(StagedProgram, AFolderThatRefusesTheUserIsNamed) {
  TempDir tree{"orvane-stage-refusing"};
  ASSERT_EQ(::chmod(tree.path().c_str(), 0700), 0);
  fs::create_directories(tree / "open" / "inner");
  fs::permissions(tree / "open", fs::perms(0755));
  const uid_t other = ::geteuid() == 0 ? 65534 : ::geteuid() + 1;
  EXPECT_EQ(folder_refusing(tree / "open" / "inner", other, 65534), tree.path());
  EXPECT_EQ(folder_refusing(tree / "open" / "inner", ::geteuid(), ::getegid()), std::nullopt);
  ASSERT_EQ(::chmod(tree.path().c_str(), 0710), 0);
  EXPECT_EQ(folder_refusing(tree / "open", other, ::getegid()), std::nullopt);
  EXPECT_EQ(folder_refusing(tree / "open", other, 65534, {::getegid()}), std::nullopt);
  EXPECT_EQ(folder_refusing(tree / "open", other, 65534), tree.path());
}

// A group of the test's own is a real group while the test runs, and is gone after.
TEST(TestGroup, IsARealGroupUntilItEnds) {
  std::string why;
  std::string name;
  {
    auto group = TestGroup::make("orvt-group", &why);
    if (!group) GTEST_SKIP() << why;
    name = group->name();
    const auto* entry = ::getgrnam(name.c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->gr_gid, group->gid());
    EXPECT_NE(group->gid(), 0u);
  }
  EXPECT_EQ(::getgrnam(name.c_str()), nullptr);
}

}  // namespace
}  // namespace support
