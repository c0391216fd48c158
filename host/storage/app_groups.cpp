/*
 * Maps a group identifier to a folder below one user's base path. Looking up and provisioning both
 * pass the identifier through the same name check before it is joined to the base, and only
 * provisioning creates anything.
 */
#include "host/storage/app_groups.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "lib/files/files.h"

namespace orvane::host::storage {

bool is_plain_group_id(std::string_view group_id) {
  if (group_id.empty() || group_id.size() > 255) return false;
  if (group_id == "." || group_id == "..") return false;
  // A NUL would end the path early in C calls: "a\0b" would be looked up as "a".
  return group_id.find('/') == std::string_view::npos &&
         group_id.find('\0') == std::string_view::npos;
}

AppGroupContainers::AppGroupContainers(const HostRoots& roots, uid_t user)
    : base_(roots.state / "users" / std::to_string(user) / "app-groups") {}

AppGroupContainers AppGroupContainers::for_current_user() {
  // The real user id, not the effective one, picks the folder.
  return AppGroupContainers(HostRoots::from_environment(), ::getuid());
}

std::optional<std::filesystem::path> AppGroupContainers::container_url(
    std::string_view group_id) const {
  if (!is_plain_group_id(group_id)) return std::nullopt;
  auto dir = base_ / std::string(group_id);
  struct stat st {};
  // A link in place of the folder is not a container: it could point anywhere.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return dir;
}

tl::expected<std::filesystem::path, std::error_code> AppGroupContainers::provision(
    std::string_view group_id) const {
  if (!is_plain_group_id(group_id)) {
    return tl::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto dir = base_ / std::string(group_id);
  // Succeeding for a folder that already exists is left to create_directories; no check is made
  // here first.
  auto made = files::create_directories(dir, 0700);
  if (!made) return tl::unexpected(std::error_code(made.error().sys_errno, std::generic_category()));
  return dir;
}

}  // namespace orvane::host::storage
