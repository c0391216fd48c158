// Running our programs as another local user. A user who may not enter the build tree's folders
// (a clone in root's home, or in a folder `mktemp -d` made, is 0700) cannot execute a program
// there, nor read a script or data file beside it: such a test would see the loader's refusal,
// not the one it checks. A staged program is a copy in a folder of the test's own, open to every
// user (0755, under /tmp or $TMPDIR, each folder on the way searchable), with whatever it loads or
// reads at start from the build or source tree beside it; the folder is removed with the stage.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

class StagedProgram {
 public:
  // Stages `program` for `uid` (of group `gid`) as `<folder>/bin/NAME` (a program that looks
  // beside its own folder for installed files finds only the stage's), with `data` (files it
  // reads at start) copied into `<folder>` under their own names (see `file`). Libraries it loads
  // from a folder the user may not reach (what `ldd` resolves there: a RUNPATH or RPATH into the
  // build tree) go to `<folder>/lib`, named to its runs by LD_LIBRARY_PATH; a sanitiser's
  // suppressions file that its options (ASAN_OPTIONS and the like) name where the user may not
  // reach goes to `<folder>`, named by those options in `environment()`. Nothing (with `why`
  // set: the folder that refuses the user, or what failed) when it cannot be staged.
  static std::optional<StagedProgram> stage(const std::filesystem::path& program, uid_t uid,
                                            gid_t gid,
                                            const std::vector<std::filesystem::path>& data = {},
                                            std::string* why = nullptr);
  ~StagedProgram();
  StagedProgram(StagedProgram&& other) noexcept;
  // Removes this stage's folder, then takes the other's.
  StagedProgram& operator=(StagedProgram&& other) noexcept;
  StagedProgram(const StagedProgram&) = delete;
  StagedProgram& operator=(const StagedProgram&) = delete;

  // The staged copy of the program.
  const std::filesystem::path& path() const { return program_; }
  // The staged copy of the data file of that name.
  std::filesystem::path file(const std::filesystem::path& original) const {
    return folder_ / original.filename();
  }
  const std::filesystem::path& folder() const { return folder_; }
  // Environment entries ("NAME=value") the staged program needs; set them in its child.
  const std::vector<std::string>& environment() const { return environment_; }
  // Sets them in the calling process (for a forked child about to execute the program: plain
  // system calls only when there are none, so it is safe in fork_plain's child too).
  bool apply_environment() const;

 private:
  StagedProgram() = default;
  std::filesystem::path folder_;
  std::filesystem::path program_;
  std::vector<std::string> environment_;
};

// The first folder on the way to `path` (or `path` itself) that `uid` may not search, judged by
// its owner, group and mode bits (the user's own group `gid` and supplementary `groups`);
// nothing when every one lets it through.
std::optional<std::filesystem::path> folder_refusing(const std::filesystem::path& path, uid_t uid,
                                                     gid_t gid,
                                                     const std::vector<gid_t>& groups = {});

// The full path of the system program `name` as `uid` (group `gid`) finds it on PATH (and the
// sbin folders): folders that refuse that user are passed over (root's PATH may begin in root's
// home, as a version manager's shims do).
std::optional<std::string> program_for(std::string_view name, uid_t uid, gid_t gid);

// A real system group of the test's own (groupadd), removed at destruction (groupdel). For tests
// that need a member of a group that is not root's: the name is unique to this process.
class TestGroup {
 public:
  // Nothing (with `why`) when the group cannot be made (not root, no groupadd).
  static std::optional<TestGroup> make(const std::string& prefix, std::string* why = nullptr);
  ~TestGroup();
  TestGroup(TestGroup&& other) noexcept;
  // Removes this group, then takes the other's.
  TestGroup& operator=(TestGroup&& other) noexcept;
  TestGroup(const TestGroup&) = delete;
  TestGroup& operator=(const TestGroup&) = delete;

  const std::string& name() const { return name_; }
  gid_t gid() const { return gid_; }

 private:
  TestGroup() = default;
  std::string name_;
  gid_t gid_ = 0;
};

}  // namespace support
