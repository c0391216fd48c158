/*
 * Chooses the run and state folders from the environment or the defaults, and judges whether both
 * are fit to hold the device's files.
 */
#include "host/storage/host_roots.h"

#include <cerrno>
#include <cstdlib>

#include "lib/files/owned_folder.h"

namespace orvane::host {

namespace {
void take_absolute(const char* name, std::filesystem::path& into) {
  const char* value = std::getenv(name);
  // An unset, empty or relative value leaves the default already in `into`.
  if (value != nullptr && value[0] == '/') into = value;
}
}  // namespace

HostRoots HostRoots::from_environment() {
  HostRoots roots;
  take_absolute("ORVANE_RUN_ROOT", roots.run);
  take_absolute("ORVANE_STATE_ROOT", roots.state);
  return roots;
}

std::optional<std::string> HostRoots::unsound(bool make_missing) const {
  struct Root {
    const std::filesystem::path& folder;
    const char* what;
    const char* variable;
    mode_t mode;
  };
  // The state folder comes first, so its fault is the one reported when both are unsound.
  for (const Root& root : {Root{state, "the state folder", "ORVANE_STATE_ROOT", 0700},
                           Root{run, "the run folder", "ORVANE_RUN_ROOT", 0755}}) {
    auto fault = make_missing ? files::make_owned_folder(root.folder, root.mode)
                              : files::owned_folder_fault(root.folder);
    if (!fault) continue;
    // A check alone passes over every unreadable root; when making roots, only EACCES and ENOENT
    // are passed over, and another errno is reported.
    if (fault->kind == files::FolderFault::Kind::unreadable &&
        (!make_missing || fault->err == EACCES || fault->err == ENOENT)) {
      continue;
    }
    // The mode only loses the write of others: a state root opened to a group for reading stays
    // so.
    return files::owned_folder_sentence(root.what, root.folder, *fault, "go-w") +
           ", or choose another with " + root.variable;
  }
  return std::nullopt;
}

}  // namespace orvane::host
