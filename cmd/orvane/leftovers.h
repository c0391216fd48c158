// What a provider that ended without its own clean-up (killed outright) left on the host: its
// routing rule and the tunnel's resolver file. The next provider removes them at its start;
// `down` removes them at once, as root, while it holds the locks a provider takes (its channel's
// and its network namespace's), so that no provider starts meanwhile, and leaves them to a
// provider that runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "host/ipc/process_lock.h"
#include "host/storage/host_roots.h"

namespace orvane::cmd {

struct LeftoverCleanUp {
  enum class Outcome {
    nothing,         // nothing left, or this channel's provider runs (it owns its settings)
    removed,         // what was left is gone
    needsRoot,       // the resolver file is still the tunnel's, no provider is known to run,
                     // and only root may restore it
    failed,          // a step failed; `detail` says which
    namespaceOwned,  // a provider of another channel runs in this namespace: nothing was touched
  };
  Outcome outcome = Outcome::nothing;
  std::string detail;
  // namespaceOwned: the provider's process, when its lock names it.
  std::optional<pid_t> owner;
};

// The locks a clean-up holds for its whole run, taken as a provider takes them: its channel's
// first, then its network namespace's. A provider that starts meanwhile is refused by either.
struct CleanUpLocks {
  enum class State {
    held,            // both held: the clean-up may run
    noProvider,      // no provider ever ran on the channel (no lock file)
    channelServed,   // this channel's provider holds its lock
    namespaceOwned,  // another provider holds the namespace's lock; `owner` is its pid
    failed,          // a lock could not be taken; `detail` says why
  };
  State state = State::failed;
  std::optional<pid_t> owner;
  std::string detail;

  CleanUpLocks() = default;
  CleanUpLocks(CleanUpLocks&&) = default;
  // Assigning would let go of the locks held without the care below.
  CleanUpLocks& operator=(CleanUpLocks&&) = delete;
  // The namespace's lock file goes while still held (no pid of an ended process is left in it),
  // and the channel's gets back the text it had.
  ~CleanUpLocks();

  std::unique_ptr<host::ipc::ProcessLock> channel;
  std::unique_ptr<host::ipc::ProcessLock> network_namespace;
};

// `lockFile` is the provider's lock beside its socket; `namespaceFolder` where providers keep
// their namespace locks. Root only: without root the namespace's lock cannot be taken.
CleanUpLocks takeCleanUpLocks(const std::filesystem::path& lockFile,
                              const std::filesystem::path& namespaceFolder);

LeftoverCleanUp cleanUpAfterEndedProvider(
    const host::HostRoots& roots, const std::filesystem::path& lockFile,
    const std::filesystem::path& namespaceFolder =
        std::filesystem::path(host::ipc::kNamespaceLockFolder));

}  // namespace orvane::cmd
