#include "cmd/orvane/provider_paths.h"

#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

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

// An object the loader maps: the path it opened it by, whose folder is its "$ORIGIN", and where
// that path really leads, which is what is judged.
struct Object {
  fs::path named;
  fs::path real;
};

// The folders of one RUNPATH or RPATH list, in order; an entry whose tokens may take several
// values names a folder for each.
using Folders = std::vector<std::vector<fs::path>>;
// The RPATH lists of an object's loaders, nearest first: a library without a RUNPATH of its own
// is also searched for in those of every object that loaded it, up to the program.
using Chain = std::vector<Folders>;

struct Walk {
  std::set<std::string> seen;
  int objects = 0;
};

// Far above what a program loads; it bounds the work a hostile set of libraries can ask for.
constexpr int kMaxObjects = 1024;
constexpr std::size_t kMaxExpansions = 16;

// The values the loader may give "$LIB" and "$PLATFORM" here. The platform name it uses may
// differ from the kernel's by processor, so every name it may pick is judged.
std::vector<std::string> token_values(std::string_view token) {
  std::vector<std::string> out;
  if (token == "LIB") {
#if defined(__x86_64__)
    out = {"lib/x86_64-linux-gnu", "lib64", "lib"};
#elif defined(__aarch64__)
    out = {"lib/aarch64-linux-gnu", "lib64", "lib"};
#endif
    return out;
  }
  if (const auto* platform = reinterpret_cast<const char*>(::getauxval(AT_PLATFORM))) {
    out.emplace_back(platform);
  }
#if defined(__x86_64__)
  for (const char* name : {"haswell", "xeon_phi"}) out.emplace_back(name);
#endif
  return out;
}

// The length of the loader's token at `at` ("$NAME" not followed by a letter, digit or '_', or
// "${NAME}") and its name, or 0: any other '$' is kept as it stands.
std::size_t token_at(const std::string& text, std::size_t at, std::string_view& name) {
  for (std::string_view ref : {"ORIGIN", "PLATFORM", "LIB"}) {
    std::size_t from = at + 1;
    const bool curly = from < text.size() && text[from] == '{';
    if (curly) ++from;
    if (text.compare(from, ref.size(), ref) != 0) continue;
    const std::size_t end = from + ref.size();
    const char next = end < text.size() ? text[end] : '\0';
    if (curly ? next != '}' : (std::isalnum(static_cast<unsigned char>(next)) || next == '_')) {
      continue;
    }
    name = ref;
    return end + (curly ? 1 : 0) - at;
  }
  return 0;
}

// Every text `text` may become once the loader has replaced its tokens ("$ORIGIN" by
// `origin`), or why that cannot be told.
tl::expected<std::vector<std::string>, std::string> expand_tokens(const std::string& text,
                                                                  const fs::path& origin) {
  std::vector<std::string> out{""};
  for (std::size_t at = 0; at < text.size();) {
    std::string_view name;
    const auto length = text[at] == '$' ? token_at(text, at, name) : 0;
    if (length == 0) {
      for (auto& o : out) o += text[at];
      ++at;
      continue;
    }
    at += length;
    const auto values =
        name == "ORIGIN" ? std::vector<std::string>{origin.string()} : token_values(name);
    if (values.empty()) {
      return tl::unexpected("the loader's value of $" + std::string(name) + " is not known here");
    }
    if (out.size() * values.size() > kMaxExpansions) {
      return tl::unexpected(std::string("it holds too many of the loader's tokens"));
    }
    std::vector<std::string> next;
    for (const auto& o : out) {
      for (const auto& value : values) next.push_back(o + value);
    }
    out = std::move(next);
  }
  return out;
}

// The folders a RUNPATH or RPATH list of `object` names, or why root must not use them: a folder
// that is not absolute once expanded is the current folder or lies below it.
tl::expected<Folders, Unsafe> search_list(const Object& object,
                                          const std::vector<std::string>& entries) {
  Folders out;
  for (const auto& entry : entries) {
    auto expanded = expand_tokens(entry, object.named.parent_path());
    if (!expanded) {
      return tl::unexpected(Unsafe{object.real.string() + " loads libraries from " + entry +
                                       ", which cannot be expanded: " + expanded.error(),
                                   {}});
    }
    auto& folders = out.emplace_back();
    for (const auto& folder : *expanded) {
      if (folder.empty() || folder[0] != '/') {
        return tl::unexpected(
            Unsafe{object.real.string() + " loads libraries from " +
                       (entry.empty() ? std::string("the current folder (an empty search folder)")
                                      : "a folder relative to the current one (" + entry + ")"),
                   {}});
      }
      folders.emplace_back(folder);
    }
  }
  return out;
}

// The folders the loader tries before `folder` itself for this machine's processor: those under
// "glibc-hwcaps", and the older ones named after the platform, its features and "tls", nested.
std::vector<fs::path> processor_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder / "glibc-hwcaps", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (out.size() >= 64) break;
    if (it->is_directory(ec)) out.push_back(it->path());
  }
  auto names = token_values("PLATFORM");
  names.insert(names.end(), {"tls", "x86_64", "avx512_1"});
  std::vector<fs::path> level{folder};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const auto& parent : level) {
      for (const auto& name : names) {
        if (fs::is_directory(parent / name, ec)) next.push_back(parent / name);
      }
    }
    out.insert(out.end(), next.begin(), next.end());
    level = std::move(next);
  }
  return out;
}

Unsafe unsafe_object(const Object& object, const Chain& chain, int depth, Walk& walk);

// A library the loader maps from `named`: it must be root's alone where it really is, and so must
// what it loads in turn.
Unsafe unsafe_mapped(const fs::path& named, const Chain& chain, int depth, Walk& walk) {
  auto real = real_path(named);
  if (!real) return {named.string() + " cannot be examined", {}};
  if (auto unsafe = unsafe_path(*real, false)) return unsafe;
  if (depth >= kMaxLibraryDepth) return {real->string() + " lies too deep in libraries", {}};
  return unsafe_object({named, *real}, chain, depth + 1, walk);
}

// An object the loader opens by the absolute name it is given (a library named by its path, the
// program's interpreter): every folder on the way to it as named, each where it really is, and
// the object itself must be root's alone, and so must what it loads in turn.
Unsafe unsafe_named_object(const Object& object, const std::string& name, const char* role,
                           const Chain& chain, int depth, Walk& walk) {
  const fs::path named(name);
  if (!named.is_absolute()) {
    return {
        object.real.string() + " loads " + role + " " + name + " relative to the current folder",
        {}};
  }
  // A link on the way is followed by the loader: the folder it lies in is checked as it stands,
  // and so is where it leads.
  fs::path prefix = named.root_path();
  auto last = std::prev(named.end());
  for (auto part = std::next(named.begin()); part != named.end() && part != last; ++part) {
    prefix /= *part;
    auto real = real_path(prefix);
    if (!real) {
      return {
          prefix.string() + " cannot be examined (" + role + " of " + object.real.string() + ")",
          {}};
    }
    if (auto unsafe = unsafe_path(*real, false)) return unsafe;
  }
  if (!real_path(named)) {
    return {name + " cannot be examined (" + role + " of " + object.real.string() + ")", {}};
  }
  return unsafe_mapped(named, chain, depth, walk);
}

// A folder the loader searches, and those it tries within it first: each must be root's alone.
Unsafe unsafe_searched(const fs::path& folder) {
  if (auto unsafe = unsafe_search_folder(folder)) return unsafe;
  for (const auto& sub : processor_subfolders(folder)) {
    if (auto unsafe = unsafe_search_folder(sub)) return unsafe;
  }
  return {};
}

// `name` (with no slash) as the loader looks it up for `object`: the first entry of `lists` that
// holds it is where it is loaded from, and every file it may take there is judged. Not found,
// it comes from the system's own folders, which are root's and are not looked at here.
Unsafe unsafe_searched_name(const std::string& name, const Chain& lists, const Chain& chain,
                            int depth, Walk& walk) {
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      std::vector<fs::path> found;
      std::error_code ec;
      for (const auto& folder : entry) {
        for (const auto& sub : processor_subfolders(folder)) {
          if (fs::exists(sub / name, ec)) found.push_back(sub / name);
        }
        if (fs::exists(folder / name, ec)) found.push_back(folder / name);
      }
      for (const auto& file : found) {
        if (auto unsafe = unsafe_mapped(file, chain, depth, walk)) return unsafe;
      }
      if (!found.empty()) return {};
    }
  }
  return {};
}

// The libraries `object` loads as the loader finds them (by their full path, "$ORIGIN" and the
// loader's other tokens expanded, or searched for in its RUNPATH, or else in its RPATH and those
// of the objects that loaded it), and the program's interpreter: every folder searched and every
// object found must be as safe as the program.
Unsafe unsafe_object(const Object& object, const Chain& chain, int depth, Walk& walk) {
  std::string key = object.real.string() + '\n' + object.named.parent_path().string();
  for (const auto& list : chain) {
    for (const auto& entry : list) {
      for (const auto& folder : entry) key += '\n' + folder.string();
    }
    key += '\n';
  }
  if (!walk.seen.insert(key).second) return {};
  if (++walk.objects > kMaxObjects) {
    return {object.real.string() + " loads more libraries than can be examined", {}};
  }
  auto dynamic = elf::read_dynamic(object.real);
  if (!dynamic) {
    // A script names its interpreter, which is the system's; nothing is loaded beside it.
    if (elf::kind_of(object.real) == elf::Kind::notElf) return {};
    return {object.real.string() + " cannot be read: " + dynamic.error(), {}};
  }
  auto runpath = search_list(object, dynamic->runpath);
  if (!runpath) return runpath.error();
  auto rpath = search_list(object, dynamic->rpath);
  if (!rpath) return rpath.error();
  // The loader ignores RPATH where there is a RUNPATH, and then searches the RUNPATH alone.
  const bool has_runpath = !dynamic->runpath.empty();
  Chain loaders = chain;
  if (!has_runpath) loaders.insert(loaders.begin(), *rpath);
  for (const auto& entry : has_runpath ? *runpath : *rpath) {
    for (const auto& folder : entry) {
      if (auto unsafe = unsafe_searched(folder)) return unsafe;
    }
  }
  // The kernel runs the program's interpreter first, as root; a library's own is never used.
  if (depth == 0 && dynamic->interpreter) {
    if (auto unsafe = unsafe_named_object(object, *dynamic->interpreter, "its interpreter", {},
                                          depth, walk)) {
      return unsafe;
    }
  }
  const Chain& lists = has_runpath ? Chain{*runpath} : loaders;
  for (const auto& name : dynamic->needed) {
    auto expanded = expand_tokens(name, object.named.parent_path());
    if (!expanded) {
      return {object.real.string() + " loads " + name +
                  ", which cannot be expanded: " + expanded.error(),
              {}};
    }
    // Of the names a token with several values gives, the loader's own is among those present.
    std::size_t present = 0;
    for (const auto& each : *expanded) {
      std::error_code ec;
      if (expanded->size() > 1 && each.find('/') != std::string::npos && !fs::exists(each, ec)) {
        continue;
      }
      ++present;
      // A name with a slash is opened as it stands, whatever the search folders say.
      auto unsafe = each.find('/') == std::string::npos
                        ? unsafe_searched_name(each, lists, loaders, depth, walk)
                        : unsafe_named_object(object, each, "the library", loaders, depth, walk);
      if (unsafe) return unsafe;
    }
    if (present == 0) {
      return {object.real.string() + " loads " + name + ", which cannot be examined", {}};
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
  Walk walk;
  return unsafe_object({real, real}, {}, 0, walk);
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
