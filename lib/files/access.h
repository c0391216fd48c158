// Who may reach a path that this process was refused. A refusal can come from any folder on the
// way (one this user may not search) or from the file itself; a person needs to hear which one,
// and what privilege would get past it, not that the file is missing.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace files {

struct AccessRefusal {
  // The folder on the way, or the path itself, that refuses this process.
  std::filesystem::path refuser;
  // "run as root", or "run as root, or as a member of group G" when the refuser's group may
  // pass where this process may not.
  std::string privilege;
};

// True for the errors of a refused permission (EACCES, EPERM).
bool is_permission_error(int err);

// Where and how `path` refuses this process; `wanted` is what the path itself is opened for
// (R_OK, W_OK, X_OK, or a mix). Folders on the way need search permission.
AccessRefusal access_refusal(const std::filesystem::path& path, int wanted);

// The refusal as a person reads it: "this user (uid 65534) may not <what> <path> (the folder F
// refuses it): run as root, or as a member of group G".
std::string refusal_sentence(std::string_view what, const std::filesystem::path& path, int wanted);

}  // namespace files
