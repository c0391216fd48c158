#include "host/vpn/provider_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace orvane::host::vpn {

namespace {

std::optional<pid_t> read_pid(int fd) {
  char text[24];
  ssize_t n = ::pread(fd, text, sizeof text, 0);
  if (n <= 0) return std::nullopt;
  const char* end = text + n;
  long value = 0;
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || at == text || (at != end && *at != '\n') || value <= 0 ||
      value > 0x3fffffff) {
    return std::nullopt;
  }
  return static_cast<pid_t>(value);
}

}  // namespace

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
    out.pid = read_pid(fd);
  } else {
    out.holder = ProviderLockState::Holder::unknown;
  }
  ::close(fd);
  return out;
}

}  // namespace orvane::host::vpn
