#include "cmd/orvane/provider_paths.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace orvane::cmd {

namespace {

// Why root must not run `program`, or empty when it may.
std::string unsafe_for_root(const std::filesystem::path& program) {
  for (auto path = program;; path = path.parent_path()) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path.string() + " cannot be examined";
    if (st.st_uid != 0) return path.string() + " is not owned by root";
    // A sticky folder (/tmp) still lets others write beside the program but not replace it.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
        !(S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX))) {
      return path.string() + " may be written by other users";
    }
    if (path == path.root_path() || path.parent_path() == path) return {};
  }
}

}  // namespace

ProviderPrograms provider_programs(const app::TenantConfig& config) {
  namespace fs = std::filesystem;
  ProviderPrograms out;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return out;
  for (auto candidate :
       {self.parent_path() / "orvane-provider",
        self.parent_path().parent_path() / "orvane-provider" / "orvane-provider"}) {
    out.searched.push_back(candidate.string());
    if (::access(candidate.c_str(), X_OK) != 0) continue;
    if (::geteuid() == 0) {
      if (auto why = unsafe_for_root(candidate); !why.empty()) {
        out.refusal = "the provider program " + candidate.string() + " is refused: " + why +
                      ", and orvane runs as root";
        return out;
      }
    }
    auto& argv = out.commands[config.neBundleID()];
    argv = {candidate.string()};
    // Without the installation's group, the channel is opened to this user's own group.
    if (::getgrnam("orvane") == nullptr) {
      if (auto* own = ::getgrgid(::getegid())) argv.insert(argv.end(), {"--group", own->gr_name});
    }
    break;
  }
  return out;
}

}  // namespace orvane::cmd
