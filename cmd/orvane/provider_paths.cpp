#include "cmd/orvane/provider_paths.h"

#include <grp.h>
#include <limits.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "lib/elf/dynamic.h"
#include "lib/log/log.h"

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

// The kernel's own bound on the links it follows in one name.
constexpr int kMaxLinks = 40;

// What is wrong for root with `path` itself (a link not followed): it must be root's and, unless
// it is a link (whose own mode means nothing), written by root alone. A sticky folder lets others
// add beside what it holds but not replace it, which is enough on the way to something; where
// others must not add anything at all (`strict`: a folder searched by name, or one where a name
// is missing), it is not.
Unsafe unsafe_entry(const fs::path& path, bool strict) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {path.string() + " cannot be examined", {}};
  const bool link = S_ISLNK(st.st_mode);
  if (st.st_uid != 0) {
    return {path.string() + " is not owned by root",
            (link ? "chown -h root " : "chown root ") + path.string()};
  }
  if (link) return {};
  const bool sticky_folder = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (strict || !sticky_folder)) {
    return {path.string() + " may be written by other users", "chmod go-w " + path.string()};
  }
  return {};
}

// Where the absolute name `named` leads, followed one name at a time as the kernel follows it:
// every folder passed through, every link on the way (and so the folder holding it) and what it
// leads to are judged, so that no one else can re-point a link or swap a folder on the way once
// it is judged. A `searched` folder at the end must let no one else add to it. Where a name on
// the way is missing, nothing when no one else can make it there, or else why not.
tl::expected<std::optional<fs::path>, Unsafe> follow(const fs::path& named, bool searched) {
  if (!named.is_absolute()) {
    return tl::unexpected(Unsafe{named.string() + " cannot be examined", {}});
  }
  // The names still to take, the next one last.
  std::vector<std::string> rest;
  const auto take = [&rest](const fs::path& path) {
    std::vector<std::string> names;
    for (const auto& part : path.relative_path()) {
      if (!part.empty() && part != ".") names.push_back(part.string());
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  take(named);
  fs::path at = "/";
  if (auto unsafe = unsafe_entry(at, false)) return tl::unexpected(unsafe);
  int links = 0;
  while (!rest.empty()) {
    const auto name = std::move(rest.back());
    rest.pop_back();
    if (name == "..") {
      // The kernel goes up from where it is, not from the name as written.
      at = at.parent_path();
      continue;
    }
    const auto next = at / name;
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) {
        return tl::unexpected(Unsafe{next.string() + " cannot be examined", {}});
      }
      if (auto unsafe = unsafe_entry(at, true)) return tl::unexpected(unsafe);
      return std::nullopt;
    }
    if (auto unsafe = unsafe_entry(next, false)) return tl::unexpected(unsafe);
    if (!S_ISLNK(st.st_mode)) {
      at = next;
      continue;
    }
    if (++links > kMaxLinks) {
      return tl::unexpected(Unsafe{named.string() + " passes through too many links", {}});
    }
    char target[PATH_MAX];
    const auto length = ::readlink(next.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) {
      return tl::unexpected(Unsafe{next.string() + " cannot be examined", {}});
    }
    const fs::path leads(std::string(target, static_cast<std::size_t>(length)));
    if (leads.is_absolute()) at = "/";
    take(leads);
  }
  // Reached by "..", the end was judged only as a folder on the way.
  if (auto unsafe = unsafe_entry(at, searched)) return tl::unexpected(unsafe);
  return at;
}

// A folder the loader searches: root's alone if it exists, and if it does not, the folder that
// would hold it, so that no one else can make it.
Unsafe unsafe_search_folder(const fs::path& folder) {
  auto followed = follow(folder, true);
  return followed ? Unsafe{} : followed.error();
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
  // The program's class and machine, which are its loader's.
  std::optional<elf::Target> target;
};

// Far above the paths and names a refusal holds.
constexpr std::size_t kShownRefusal = 2048;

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
// Each is given where anything stands at its name, a link that leads nowhere included, so that it
// is judged; and "glibc-hwcaps" itself, to which no one else may add a folder.
std::vector<fs::path> processor_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  const auto stands = [&ec](const fs::path& path) {
    return fs::exists(fs::symlink_status(path, ec));
  };
  if (stands(folder / "glibc-hwcaps")) {
    out.push_back(folder / "glibc-hwcaps");
    for (fs::directory_iterator it(folder / "glibc-hwcaps", ec), end; !ec && it != end;
         it.increment(ec)) {
      if (out.size() >= 64) break;
      out.push_back(it->path());
    }
  }
  auto names = token_values("PLATFORM");
  names.insert(names.end(), {"tls", "x86_64", "avx512_1"});
  std::vector<fs::path> level{folder};
  for (int depth = 0; depth < 3 && !level.empty(); ++depth) {
    std::vector<fs::path> next;
    for (const auto& parent : level) {
      for (const auto& name : names) {
        if (!stands(parent / name)) continue;
        out.push_back(parent / name);
        if (fs::is_directory(parent / name, ec)) next.push_back(parent / name);
      }
    }
    level = std::move(next);
  }
  return out;
}

Unsafe unsafe_object(const Object& object, const Chain& chain, int depth, Walk& walk);

// An object the loader maps, found where it leads and judged on the way there: so must what it
// loads in turn be.
Unsafe unsafe_loaded(const Object& object, const Chain& chain, int depth, Walk& walk) {
  if (depth >= kMaxLibraryDepth) return {object.real.string() + " lies too deep in libraries", {}};
  return unsafe_object(object, chain, depth + 1, walk);
}

// An object the loader opens by the absolute name it is given (a library named by its path, the
// program's interpreter), judged on the way there and where it leads, with what it loads in turn;
// whether it is there.
tl::expected<bool, Unsafe> named_object(const Object& object, const std::string& name,
                                        const char* role, const Chain& chain, int depth,
                                        Walk& walk) {
  const fs::path named(name);
  if (!named.is_absolute()) {
    return tl::unexpected(Unsafe{
        object.real.string() + " loads " + role + " " + name + " relative to the current folder",
        {}});
  }
  auto followed = follow(named, false);
  if (!followed) return tl::unexpected(followed.error());
  if (!*followed) return false;
  if (auto unsafe = unsafe_loaded({named, **followed}, chain, depth, walk)) {
    return tl::unexpected(unsafe);
  }
  return true;
}

// A folder the loader searches, and those it tries within it first: each must be root's alone.
Unsafe unsafe_searched(const fs::path& folder) {
  if (auto unsafe = unsafe_search_folder(folder)) return unsafe;
  for (const auto& sub : processor_subfolders(folder)) {
    if (auto unsafe = unsafe_search_folder(sub)) return unsafe;
  }
  return {};
}

// `name` (with no slash) as the loader looks it up: in each entry of `lists` in turn, in the
// folders it tries first for the processor and then in the folder itself. It passes over a file
// of another class or machine than the program's and searches on, so every file on the way is
// judged, and those it may take with what they load in turn; the search ends only at an entry
// whose folder itself holds one it takes (in every folder the entry's tokens may give). Not
// found, it comes from the system's own folders, which are root's and are not looked at here.
Unsafe unsafe_searched_name(const std::string& name, const Chain& lists, const Chain& chain,
                            int depth, Walk& walk) {
  for (const auto& list : lists) {
    for (const auto& entry : list) {
      bool ends = !entry.empty();
      for (const auto& folder : entry) {
        auto tried = processor_subfolders(folder);
        tried.push_back(folder);
        bool taken = false;
        for (const auto& each : tried) {
          const auto file = each / name;
          auto followed = follow(file, false);
          if (!followed) return followed.error();
          taken = *followed && walk.target && elf::target_of(**followed) == walk.target;
          if (!taken) continue;
          if (auto unsafe = unsafe_loaded({file, **followed}, chain, depth, walk)) return unsafe;
        }
        // Of the folder itself, which the loader always tries.
        ends = ends && taken;
      }
      if (ends) return {};
    }
  }
  return {};
}

// The libraries `object` loads as the loader finds them (by their full path, "$ORIGIN" and the
// loader's other tokens expanded, or searched for in its RUNPATH, or else in its RPATH and those
// of the objects that loaded it), needed ones and filtees alike, and the program's interpreter:
// every folder searched and every object found must be as safe as the program.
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
  // The loader runs audit libraries beside the program, in a namespace of their own and found by
  // rules of their own; no program root runs needs them, so they are refused by name.
  for (const auto& [tag, lists] :
       {std::pair{"DT_AUDIT", &dynamic->audit}, std::pair{"DT_DEPAUDIT", &dynamic->depaudit}}) {
    if (!lists->empty()) {
      return {object.real.string() + " asks the loader to run audit libraries (" + tag + " " +
                  lists->front() + "), which a program run as root must not",
              {}};
    }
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
    const auto& name = *dynamic->interpreter;
    auto found = named_object(object, name, "its interpreter", {}, depth, walk);
    if (!found) return found.error();
    if (!*found) {
      return {name + " cannot be examined (its interpreter of " + object.real.string() + ")", {}};
    }
  }
  const Chain& lists = has_runpath ? Chain{*runpath} : loaders;
  // A filtee is mapped as a needed library is; the loader passes over a missing auxiliary one.
  struct Names {
    const std::vector<std::string>& names;
    const char* role;
    bool needed;
  };
  for (const auto& [names, role, needed] :
       {Names{dynamic->needed, "the library", true}, Names{dynamic->filters, "the filtee", true},
        Names{dynamic->auxiliary, "the filtee", false}}) {
    for (const auto& name : names) {
      auto expanded = expand_tokens(name, object.named.parent_path());
      if (!expanded) {
        return {object.real.string() + " loads " + name +
                    ", which cannot be expanded: " + expanded.error(),
                {}};
      }
      // Of the names a token with several values gives, the loader's own is among those present;
      // those absent are judged as missing names, which no one else may make.
      std::size_t present = 0;
      for (const auto& each : *expanded) {
        // A name with a slash is opened as it stands, whatever the search folders say.
        if (each.find('/') == std::string::npos) {
          if (auto unsafe = unsafe_searched_name(each, lists, loaders, depth, walk)) return unsafe;
          ++present;
          continue;
        }
        auto found = named_object(object, each, role, loaders, depth, walk);
        if (!found) return found.error();
        if (*found) ++present;
      }
      if (present > 0 || !needed) continue;
      if (expanded->size() == 1) {
        return {expanded->front() + " cannot be examined (" + role + " of " + object.real.string() +
                    ")",
                {}};
      }
      return {object.real.string() + " loads " + name + ", which cannot be examined", {}};
    }
  }
  return {};
}

// Why root must not run `program`, or nothing. The program is judged where it really is, and so
// is every folder and link on the way there.
Unsafe unsafe_for_root(const fs::path& program, fs::path& real) {
  std::error_code ec;
  const auto absolute = fs::absolute(program, ec);
  if (ec) return {program.string() + " cannot be examined", {}};
  auto followed = follow(absolute, false);
  if (!followed) return followed.error();
  if (!*followed) return {program.string() + " cannot be examined", {}};
  real = **followed;
  Walk walk;
  walk.target = elf::target_of(real);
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
        // The names in it are other users' and the libraries', shown escaped on root's terminal.
        out.refusal =
            "the provider program " + candidate.string() +
            " is refused: " + logging::outside(unsafe.why, kShownRefusal) +
            ", and orvane runs as root" +
            (unsafe.mend.empty()
                 ? ""
                 : " (mend it with `" + logging::outside(unsafe.mend, kShownRefusal) + "`)");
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
