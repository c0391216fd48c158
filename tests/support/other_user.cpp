/*
 * Prepares what a test needs to act as another local user: a copy of a program that user can
 * reach, and a temporary system group. folder_refusing judges each folder on a path by its mode
 * bits; stage and program_for build on it to decide what to copy and where to look. StagedProgram
 * and TestGroup each own something outside the process, and an empty folder_ or name_ means that
 * they own nothing. Moving empties the source, so the cleanup runs once.
 */
#include "tests/support/other_user.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <system_error>
#include <utility>

#include "tests/support/child_process.h"

namespace support {

namespace fs = std::filesystem;

namespace {

// Only the first class that matches counts, as in the kernel: an owner without the execute bit is
// refused even when others have it. With mode 0710, the owner and group members pass and other
// users, except root, are refused.
bool may_search(const struct stat& st, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  if (uid == 0) return true;
  if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
  if (st.st_gid == gid || std::find(groups.begin(), groups.end(), st.st_gid) != groups.end())
    return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// The libraries `ldd` resolves for `program`, by path.
std::vector<fs::path> loaded_libraries(const fs::path& program) {
  std::vector<fs::path> out;
  const auto ldd = run_command({"ldd", program.string()});
  if (!ldd.ok()) return out;  // a static program loads nothing
  std::istringstream lines(ldd.output);
  for (std::string line; std::getline(lines, line);) {
    const auto arrow = line.find("=> /");
    if (arrow == std::string::npos) continue;
    // Skips "=> " but keeps the slash: for "libx.so => /a/libx.so (0x7f)" the arrow is at 8, start
    // is 11 and the result is "/a/libx.so".
    const auto start = arrow + 3;
    const auto end = line.find(" (", start);
    out.emplace_back(
        line.substr(start, end == std::string::npos ? std::string::npos : end - start));
  }
  return out;
}

bool copy_readable(const fs::path& from, const fs::path& to, mode_t mode, std::string& why) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  // The explicit chmod makes the mode independent of the source's bits and of the umask. It is
  // skipped when the copy failed, so errno is used only for chmod's own error.
  if (ec || ::chmod(to.c_str(), mode) != 0) {
    why = "cannot copy " + from.string() + " to " + to.string() + ": " +
          (ec ? ec.message() : std::string(std::strerror(errno)));
    return false;
  }
  return true;
}

}  // namespace

std::optional<fs::path> folder_refusing(const fs::path& path, uid_t uid, gid_t gid,
                                        const std::vector<gid_t>& groups) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec).lexically_normal();
  fs::path prefix;
  for (const auto& part : absolute) {
    prefix /= part;
    struct stat st {};
    // A part that cannot be looked up, missing ones included, counts as refusing. The lookup runs
    // with the caller's own rights, while may_search judges for uid.
    if (::stat(prefix.c_str(), &st) != 0) return prefix;
    if (S_ISDIR(st.st_mode) && !may_search(st, uid, gid, groups)) return prefix;
  }
  return std::nullopt;
}

std::optional<std::string> program_for(std::string_view name, uid_t uid, gid_t gid) {
  const char* env = std::getenv("PATH");
  std::istringstream in(std::string(env ? env : "/usr/bin:/bin") +
                        ":/usr/sbin:/sbin:/usr/local/sbin");
  for (std::string folder; std::getline(in, folder, ':');) {
    // An empty or relative PATH entry depends on the current directory, so it is passed over, as
    // the result must be a full path. Folders that do not exist drop out here too, because
    // folder_refusing reports them.
    if (folder.empty() || folder[0] != '/' || folder_refusing(folder, uid, gid)) continue;
    const std::string path = folder + "/" + std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXOTH) != 0)
      return path;
  }
  return std::nullopt;
}

std::optional<StagedProgram> StagedProgram::stage(const fs::path& program, uid_t uid, gid_t gid,
                                                  const std::vector<fs::path>& data,
                                                  std::string* why) {
  std::string said;
  auto refuse = [&](std::string text) -> std::optional<StagedProgram> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  const char* tmp = std::getenv("TMPDIR");
  const fs::path base = tmp != nullptr && *tmp != '\0' ? fs::path(tmp) : fs::path("/tmp");
  if (auto refuser = folder_refusing(base, uid, gid)) {
    return refuse("the folder " + refuser->string() + " refuses user " + std::to_string(uid) +
                  ", so no program can be staged for it under " + base.string());
  }
  std::string pattern = (base / "orvane-staged-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return refuse("cannot make a folder under " + base.string() + ": " + std::strerror(errno));
  }
  StagedProgram staged;
  staged.folder_ = pattern;
  // From here the stage owns the folder: a failure below removes it with the stage.
  std::error_code ec;
  fs::create_directory(staged.folder_ / "bin", ec);
  // mkdtemp creates the folder as 0700, which would shut the other user out, and the mode of bin
  // depends on the umask, so both are set outright.
  if (ec || ::chmod(staged.folder_.c_str(), 0755) != 0 ||
      ::chmod((staged.folder_ / "bin").c_str(), 0755) != 0) {
    return refuse("cannot open the folder " + staged.folder_.string() + " to other users");
  }
  staged.program_ = staged.folder_ / "bin" / program.filename();
  if (!copy_readable(program, staged.program_, 0755, said)) return refuse(said);
  for (const auto& file : data) {
    if (!copy_readable(file, staged.file(file), 0644, said)) return refuse(said);
  }
  bool libraries = false;
  // ldd runs on the original program, not the copy, since a RUNPATH relative to $ORIGIN would
  // resolve elsewhere from the stage. Libraries in folders the user can already search stay where
  // they are.
  for (const auto& library : loaded_libraries(program)) {
    if (!folder_refusing(library.parent_path(), uid, gid)) continue;
    if (!libraries) {
      fs::create_directory(staged.folder_ / "lib", ec);
      if (ec || ::chmod((staged.folder_ / "lib").c_str(), 0755) != 0) {
        return refuse("cannot make " + (staged.folder_ / "lib").string());
      }
      libraries = true;
    }
    if (!copy_readable(library, staged.folder_ / "lib" / library.filename(), 0755, said))
      return refuse(said);
  }
  if (libraries)
    staged.environment_.push_back("LD_LIBRARY_PATH=" + (staged.folder_ / "lib").string());
  // A sanitised program reads the suppressions file its options name when it starts, and stops
  // there when it cannot: one the user may not reach (the source tree's) goes into the stage,
  // and the options name the copy, the rest of them as they were.
  for (const char* variable : {"ASAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr) continue;
    std::string options = value;
    const std::string key = "suppressions=";
    const auto at = options.find(key);
    // The key must stand at the start or right after a separator, so a longer option name that
    // ends in the same letters does not match.
    if (at == std::string::npos || (at > 0 && std::strchr(" :,\t", options[at - 1]) == nullptr))
      continue;
    const auto start = at + key.size();
    const auto end = options.find_first_of(" :,\t", start);
    const fs::path rules = options.substr(start, end == std::string::npos ? end : end - start);
    if (rules.empty() || !folder_refusing(rules.parent_path(), uid, gid)) continue;
    // The variable's name goes in front so that two variables naming files with the same name get
    // separate copies.
    const auto copy = staged.folder_ / (std::string(variable) + "-" + rules.filename().string());
    if (!copy_readable(rules, copy, 0644, said)) return refuse(said);
    options.replace(start, rules.string().size(), copy.string());
    staged.environment_.push_back(std::string(variable) + "=" + options);
  }
  if (auto refuser = folder_refusing(staged.program_, uid, gid)) {
    return refuse("the folder " + refuser->string() + " refuses user " + std::to_string(uid));
  }
  return staged;
}

// The source's folder_ is cleared explicitly because a moved-from path is only promised to be
// valid, not empty; left set, its destructor would delete the folder now owned here.
StagedProgram::StagedProgram(StagedProgram&& other) noexcept
    : folder_(std::move(other.folder_)),
      program_(std::move(other.program_)),
      environment_(std::move(other.environment_)) {
  other.folder_.clear();
}

StagedProgram& StagedProgram::operator=(StagedProgram&& other) noexcept {
  if (this != &other) {
    if (!folder_.empty()) {
      std::error_code ignored;
      fs::remove_all(folder_, ignored);
    }
    folder_ = std::exchange(other.folder_, {});
    program_ = std::move(other.program_);
    environment_ = std::move(other.environment_);
  }
  return *this;
}

StagedProgram::~StagedProgram() {
  if (folder_.empty()) return;
  std::error_code ignored;
  fs::remove_all(folder_, ignored);
}

bool StagedProgram::apply_environment() const {
  for (const auto& entry : environment_) {
    // Splits at the first '=' only, since the value may hold more of them, as in
    // "TSAN_OPTIONS=halt_on_error=1".
    const auto eq = entry.find('=');
    if (::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1) != 0) return false;
  }
  return true;
}

std::optional<TestGroup> TestGroup::make(const std::string& prefix, std::string* why) {
  auto refuse = [&](std::string text) -> std::optional<TestGroup> {
    if (why != nullptr) *why = std::move(text);
    return std::nullopt;
  };
  if (::geteuid() != 0) return refuse("needs root to add a group");
  const auto groupadd = find_program("groupadd");
  if (!groupadd) return refuse("groupadd is missing");
  // Short: group names are at most 32 characters.
  static std::atomic<int> made_here{0};
  // Cutting the prefix to 12 characters leaves room: with two dashes and a seven-digit process id,
  // 21 are used and 11 remain for the counter, which tells apart groups made by one process.
  const std::string name =
      prefix.substr(0, 12) + "-" + std::to_string(::getpid()) + "-" + std::to_string(made_here++);
  const auto made = run_command({*groupadd, name});
  if (!made.ok()) return refuse("groupadd " + name + " failed: " + made.output);
  TestGroup group;
  // The name is set before the lookup, so that if the lookup fails the destructor still removes
  // the group just added.
  group.name_ = name;
  const auto* entry = ::getgrnam(name.c_str());
  if (entry == nullptr) return refuse("the group " + name + " was added but cannot be found");
  group.gid_ = entry->gr_gid;
  return group;
}

TestGroup::TestGroup(TestGroup&& other) noexcept : name_(std::move(other.name_)), gid_(other.gid_) {
  other.name_.clear();
}

// The old group is deleted before its name is overwritten, since the name is all that groupdel is
// given.
TestGroup& TestGroup::operator=(TestGroup&& other) noexcept {
  if (this != &other) {
    if (!name_.empty()) {
      if (const auto groupdel = find_program("groupdel")) run_command({*groupdel, name_});
    }
    name_ = std::exchange(other.name_, {});
    gid_ = other.gid_;
  }
  return *this;
}

TestGroup::~TestGroup() {
  if (name_.empty()) return;
  if (const auto groupdel = find_program("groupdel")) run_command({*groupdel, name_});
}

}  // namespace support
