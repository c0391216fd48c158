// Whether a provider lives on a channel. A live provider holds an exclusive flock on the file
// "provider.lock" beside its socket for its whole life, with its pid in it as decimal text. The
// application only looks: a lock it can take means no provider (released at once); it never
// creates, writes or removes the file.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace orvane::host::vpn {

struct ProviderLockState {
  enum class Holder { none, provider, unknown };
  // `unknown`: the file exists but cannot be opened by this user.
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
