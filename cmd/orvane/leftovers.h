// What a provider that ended without its own clean-up (killed outright) left on the host: its
// routing rule and the tunnel's resolver file. The next provider removes them at its start;
// `down` removes them at once, as root, while it holds the provider's lock so that no provider
// starts meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "host/storage/host_roots.h"

namespace orvane::cmd {

struct LeftoverCleanUp {
  enum class Outcome {
    nothing,        // nothing left, or a provider runs (it owns its settings)
    removed,        // what was left is gone
    needsRoot,      // the resolver file is still the tunnel's, and only root may restore it
    failed,         // a step failed; `detail` says which
  };
  Outcome outcome = Outcome::nothing;
  std::string detail;
};

// `lockFile` is the provider's lock beside its socket.
LeftoverCleanUp cleanUpAfterEndedProvider(const host::HostRoots& roots,
                                          const std::filesystem::path& lockFile);

}  // namespace orvane::cmd
