#include "cmd/orvane/provider_paths.h"

#include <grp.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>

namespace orvane::cmd {

std::map<std::string, std::vector<std::string>> provider_commands(const app::TenantConfig& config) {
  namespace fs = std::filesystem;
  std::error_code ec;
  auto self = fs::read_symlink("/proc/self/exe", ec);
  std::map<std::string, std::vector<std::string>> out;
  if (ec) return out;
  for (auto candidate : {self.parent_path() / "orvane-provider",
                         self.parent_path().parent_path() / "orvane-provider" / "orvane-provider"}) {
    if (::access(candidate.c_str(), X_OK) == 0) {
      out[config.neBundleID()] = {candidate.string()};
      // Without the installation's group, the channel is opened to this user's own group.
      if (::getgrnam("orvane") == nullptr) {
        if (auto* own = ::getgrgid(::getegid())) {
          out[config.neBundleID()].insert(out[config.neBundleID()].end(), {"--group", own->gr_name});
        }
      }
      break;
    }
  }
  return out;
}

}  // namespace orvane::cmd
