// Whether a provider lives on a channel. A live provider holds a write lock on the file
// "provider.lock" beside its socket for its whole life, with its pid in it as decimal text
// (host/ipc/process_lock.h). The application only looks, without taking the lock (which would
// refuse a provider starting at that moment); it never creates, writes or removes the file. The
// file is the provider's user's alone: other users learn the pid from the channel itself.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace orvane::host::vpn {

struct ProviderLockState {
  enum class Holder { none, provider, unknown };
  // `unknown`: the file exists but this user may not open it.
  Holder holder = Holder::none;
  // The holder's pid, when the file names one.
  std::optional<pid_t> pid;
};

ProviderLockState probe_provider_lock(const std::filesystem::path& lock_file);

// The lock file of the channel at `socket`.
inline std::filesystem::path provider_lock_of(const std::filesystem::path& socket) {
  return socket.parent_path() / "provider.lock";
}

}  // namespace orvane::host::vpn
