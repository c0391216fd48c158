#include "host/vpn/provider_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "host/ipc/server.h"

namespace orvane::host::vpn {

ProviderLockState probe_provider_lock(const std::filesystem::path& lock_file) {
  int fd = ::open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return {errno == ENOENT ? ProviderLockState::Holder::none : ProviderLockState::Holder::unknown,
            std::nullopt};
  }
  ProviderLockState out;
  int taken;
  while ((taken = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (taken == 0) {
    ::flock(fd, LOCK_UN);
  } else if (errno == EWOULDBLOCK) {
    out.holder = ProviderLockState::Holder::provider;
    out.pid = ipc::lock_holder(lock_file);
  } else {
    out.holder = ProviderLockState::Holder::unknown;
  }
  ::close(fd);
  return out;
}

}  // namespace orvane::host::vpn
