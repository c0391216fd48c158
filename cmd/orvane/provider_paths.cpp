#include "cmd/orvane/provider_paths.h"

#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <system_error>

#include "lib/elf/dynamic.h"

namespace orvane::cmd {

namespace {

namespace fs = std::filesystem;

// Libraries found beside the provider may load libraries of their own: far deeper than any
// installation goes.
constexpr int kMaxLibraryDepth = 8;

// Why root must not run or load something: what is wrong, and the command that mends it.
struct Unsafe {
  std::string why;
  std::string mend;
  explicit operator bool() const { return !why.empty(); }
};

// `path` with every link in it resolved, when it exists.
std::optional<fs::path> real_path(const fs::path& path) {
  char buffer[PATH_MAX];
  if (::realpath(path.c_str(), buffer) == nullptr) return std::nullopt;
  return fs::path(buffer);
}

// `real` (a path with no link in it) and every folder above it must be root's and written by root
// alone. A sticky folder (/tmp) above still lets others write beside what it holds but not replace
// it; a folder the loader searches by name is `searched`: no one else may add a file to it at all.
Unsafe unsafe_path(const fs::path& real, bool searched) {
  for (auto path = real;; path = path.parent_path()) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {path.string() + " cannot be examined", {}};
    if (st.st_uid != 0) {
      return {path.string() + " is not owned by root", "chown root " + path.string()};
    }
    const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        !(sticky_folder && !(searched && path == real))) {
      return {path.string() + " may be written by other users", "chmod go-w " + path.string()};
    }
    if (path == path.root_path() || path.parent_path() == path) return {};
  }
}

// A folder the loader searches: root's alone if it exists, and if it does not, the folder that
// would hold it, so that no one else can make it.
Unsafe unsafe_search_folder(const fs::path& folder) {
  auto path = folder.lexically_normal();
  for (;;) {
    if (auto real = real_path(path)) return unsafe_path(*real, true);
    if (path == path.root_path() || path.parent_path() == path || path.empty()) {
      return {folder.string() + " cannot be examined", {}};
    }
    path = path.parent_path();
  }
}

Unsafe unsafe_libraries(const fs::path& object, int depth, std::set<fs::path>& seen);

// An object the loader opens by the absolute name it is given (a library named by its path, the
// program's interpreter): every folder on the way to it as named, each where it really is, and
// the object itself must be root's alone, and so must what it loads in turn.
Unsafe unsafe_named_object(const fs::path& object, const std::string& name, const char* role,
                           int depth, std::set<fs::path>& seen) {
  const fs::path named(name);
  if (!named.is_absolute()) {
    return {object.string() + " loads " + role + " " + name + " relative to the current folder",
            {}};
  }
  // A link on the way is followed by the loader: the folder it lies in is checked as it stands,
  // and so is where it leads.
  fs::path prefix = named.root_path();
  auto last = std::prev(named.end());
  for (auto part = std::next(named.begin()); part != named.end() && part != last; ++part) {
    prefix /= *part;
    auto real = real_path(prefix);
    if (!real)
      return {prefix.string() + " cannot be examined (" + role + " of " + object.string() + ")",
              {}};
    if (auto unsafe = unsafe_path(*real, false)) return unsafe;
  }
  auto real = real_path(named);
  if (!real) return {name + " cannot be examined (" + role + " of " + object.string() + ")", {}};
  if (auto unsafe = unsafe_path(*real, false)) return unsafe;
  if (depth >= kMaxLibraryDepth) return {real->string() + " lies too deep in libraries", {}};
  return unsafe_libraries(*real, depth + 1, seen);
}

// The libraries `object` (a real path) loads from the folders it names itself (RUNPATH or RPATH,
// "$ORIGIN/../lib" for an installation) or by their full path, and the program's interpreter:
// every such folder and every such object must be as safe as the program. The system's own
// folders are root's and are not looked at here.
Unsafe unsafe_libraries(const fs::path& object, int depth, std::set<fs::path>& seen) {
  if (!seen.insert(object).second) return {};
  auto dynamic = elf::read_dynamic(object);
  if (!dynamic) {
    // A script names its interpreter, which is the system's; nothing is loaded beside it.
    if (elf::kind_of(object) == elf::Kind::notElf) return {};
    return {object.string() + " cannot be read: " + dynamic.error(), {}};
  }
  for (const auto* list : {&dynamic->runpath, &dynamic->rpath}) {
    for (const auto& entry : *list) {
      if (elf::unsafe_search_folder(entry)) {
        return {object.string() + " loads libraries from " +
                    (entry.empty() ? std::string("the current folder (an empty search folder)")
                                   : "a folder relative to the current one (" + entry + ")"),
                {}};
      }
    }
  }
  for (const auto& name : dynamic->needed) {
    if (name.find('/') != std::string::npos && name[0] != '/') {
      return {object.string() + " loads " + name + " relative to the current folder", {}};
    }
  }
  // The kernel runs the program's interpreter first, as root; a library's own is never used.
  if (depth == 0 && dynamic->interpreter) {
    if (auto unsafe =
            unsafe_named_object(object, *dynamic->interpreter, "its interpreter", depth, seen)) {
      return unsafe;
    }
  }
  // A name with a slash is opened as it stands, whatever the search folders say.
  for (const auto& name : dynamic->needed) {
    if (name.find('/') == std::string::npos) continue;
    if (auto unsafe = unsafe_named_object(object, name, "the library", depth, seen)) return unsafe;
  }
  // The loader ignores RPATH where there is a RUNPATH.
  const auto& folders = dynamic->runpath.empty() ? dynamic->rpath : dynamic->runpath;
  const auto origin = object.parent_path();
  for (const auto& entry : folders) {
    if (auto unsafe = unsafe_search_folder(elf::expand_origin(entry, origin))) return unsafe;
  }
  for (const auto& name : dynamic->needed) {
    if (name.find('/') != std::string::npos) continue;
    for (const auto& entry : folders) {
      const auto file = elf::expand_origin(entry, origin) / name;
      std::error_code ec;
      if (!fs::exists(file, ec)) continue;
      auto real = real_path(file);
      if (!real) return {file.string() + " cannot be examined", {}};
      if (auto unsafe = unsafe_path(*real, false)) return unsafe;
      if (depth >= kMaxLibraryDepth) return {real->string() + " lies too deep in libraries", {}};
      if (auto unsafe = unsafe_libraries(*real, depth + 1, seen)) return unsafe;
      break;  // the first folder that holds it is the one it is loaded from
    }
  }
  return {};
}

// Why root must not run `program` (as found, in a real folder), or nothing. The program is
// judged where it really is: a link is followed, and every folder of its real path is checked,
// and so is the folder that holds the link.
Unsafe unsafe_for_root(const fs::path& program, fs::path& real) {
  const auto folder = real_path(program.parent_path());
  if (!folder) return {program.parent_path().string() + " cannot be examined", {}};
  if (auto unsafe = unsafe_path(*folder, false)) return unsafe;
  auto resolved = real_path(program);
  if (!resolved) return {program.string() + " cannot be examined", {}};
  real = *resolved;
  if (auto unsafe = unsafe_path(real, false)) return unsafe;
  std::set<fs::path> seen;
  return unsafe_libraries(real, 0, seen);
}

}  // namespace

std::optional<std::string> unsafe_program_for_root(const fs::path& program) {
  fs::path real;
  auto unsafe = unsafe_for_root(program, real);
  if (!unsafe) return std::nullopt;
  return unsafe.why;
}

ProviderPrograms provider_programs(const app::TenantConfig& config) {
  ProviderPrograms out;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return out;
  for (auto candidate :
       {self.parent_path() / "orvane-provider",
        self.parent_path().parent_path() / "orvane-provider" / "orvane-provider"}) {
    out.searched.push_back(candidate.string());
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    auto program = candidate;
    if (::geteuid() == 0) {
      fs::path real;
      if (auto unsafe = unsafe_for_root(candidate, real)) {
        out.refusal = "the provider program " + candidate.string() + " is refused: " + unsafe.why +
                      ", and orvane runs as root" +
                      (unsafe.mend.empty() ? "" : " (mend it with `" + unsafe.mend + "`)");
        return out;
      }
      // What was checked is what runs, wherever the link pointed.
      program = real;
    }
    auto& argv = out.commands[config.neBundleID()];
    argv = {program.string()};
    // Without the installation's group, the channel is opened to this user's own group.
    if (::getgrnam("orvane") == nullptr) {
      if (auto* own = ::getgrgid(::getegid())) argv.insert(argv.end(), {"--group", own->gr_name});
    }
    break;
  }
  return out;
}

}  // namespace orvane::cmd
