// Application-group containers: a folder per user and group identifier that the desktop
// application's processes of that user share. A group exists once it has been provisioned
// (installation does it; tests do it themselves); an unknown group has no container.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <tl/expected.hpp>

#include "host/storage/host_roots.h"

namespace orvane::host::storage {

class AppGroupContainers {
 public:
  // Containers of `user` under `<roots.state>/users/<uid>/app-groups/<group id>`.
  AppGroupContainers(const HostRoots& roots, uid_t user);

  // The calling user's containers under the environment's roots.
  static AppGroupContainers for_current_user();

  // The container of `group_id`, when the identifier is a plain name (no "/", not "." or "..",
  // no NUL, at most 255 bytes) and its folder exists.
  std::optional<std::filesystem::path> container_url(std::string_view group_id) const;

  // Creates the container (0700, parents 0700) and returns it.
  tl::expected<std::filesystem::path, std::error_code> provision(std::string_view group_id) const;

  const std::filesystem::path& base() const { return base_; }

 private:
  std::filesystem::path base_;
};

// True for a group identifier that can name one folder and nothing else.
bool is_plain_group_id(std::string_view group_id);

}  // namespace orvane::host::storage
