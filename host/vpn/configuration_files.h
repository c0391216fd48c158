// The configurations' folder as files: one "<identifier>.json" per configuration. Every such
// entry is either a configuration or a problem named by its path: a damaged file (corrupt,
// truncated, a folder, a link) and, for a reader running as root, a file that another user owns
// or may write are refused, never skipped. A writer's temporary files (dot-files) are not
// entries. A folder or file this user may not read is said to be so, with the privilege that
// would read it: it is never taken for a missing or damaged one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "host/vpn/vpn_service.h"

namespace orvane::host::vpn {

struct ConfigurationFile {
  // forbidden: this user may not read it (the file or a folder on its way refuses).
  enum class State { ok, damaged, unsafe, forbidden };
  // The file's name without ".json": the identifier when the file is sound.
  std::string name;
  std::filesystem::path path;
  State state = State::ok;
  // Why the file is refused, in words; empty when sound.
  std::string problem;
  std::optional<Configuration> configuration;
};

inline constexpr std::size_t kMaxConfigurationFile = 1 << 20;
inline constexpr std::size_t kMaxConfigurations = 256;

// True for a name the service gives: lower-case hexadecimal, 1 to 64 characters.
bool plain_identifier(std::string_view id);

// One entry, checked as the folder's reader does. `as_root` adds the owner and mode checks.
ConfigurationFile read_configuration_file(const std::filesystem::path& dir, std::string name,
                                          bool as_root);

// Every entry of `dir` by name (none when the folder does not exist); an error when the folder
// cannot be read or holds more entries than the service keeps.
tl::expected<std::vector<ConfigurationFile>, Error> list_configuration_files(
    const std::filesystem::path& dir, bool as_root);

// The refusal of a file that is not sound: what is wrong with which path, and what to do.
Error configuration_file_error(const ConfigurationFile& file);

// The refusal of `path`, which this user may not `what` ("read the VPN configurations' folder"):
// the path, the folder on its way that refuses it, and the privilege that would pass (user-info
// "reason" = "permissionDenied", "path"). `wanted` is what the path itself is opened for (R_OK,
// W_OK, ...).
Error permission_error(ErrorCode code, std::string_view what, const std::filesystem::path& path,
                       int wanted);

}  // namespace orvane::host::vpn
