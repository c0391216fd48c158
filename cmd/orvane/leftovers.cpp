#include "cmd/orvane/leftovers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "host/dns/resolv_conf_writer.h"
#include "host/tunnel/tunnel_settings.h"

namespace orvane::cmd {

namespace {

// The provider's lock, held for the clean-up: a provider that starts meanwhile finds it taken
// and does not start, rather than lose its new rule to this clean-up.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd_ < 0) return;
    int taken;
    while ((taken = ::flock(fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    held_ = taken == 0;
  }
  ~HeldLock() {
    if (fd_ < 0) return;
    if (held_) ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  // False when a provider holds it, or there is none (no provider ever ran on this channel).
  bool held() const { return held_; }

 private:
  int fd_ = -1;
  bool held_ = false;
};

}  // namespace

LeftoverCleanUp cleanUpAfterEndedProvider(const host::HostRoots& roots,
                                          const std::filesystem::path& lockFile) {
  HeldLock lock(lockFile);
  if (!lock.held()) return {};
  // The resolver file as the provider of this namespace picks it (none: it leaves DNS alone).
  host::LinuxTunnel::Options options;
  std::shared_ptr<host::ResolvConfWriter> writer;
  if (auto paths = host::ResolvConfWriter::Paths::for_process(roots)) {
    writer = std::make_shared<host::ResolvConfWriter>(*paths);
    options.dns = writer;
  }
  const bool resolverLeft = writer && writer->in_place();
  if (::geteuid() != 0) {
    if (!resolverLeft) return {};
    return {LeftoverCleanUp::Outcome::needsRoot, writer->paths().target.string()};
  }
  auto cleaned = host::LinuxTunnel::clean_up_leftovers(options);
  if (!cleaned) return {LeftoverCleanUp::Outcome::failed, cleaned.error().message()};
  if (!resolverLeft && *cleaned == 0) return {};
  std::string what;
  if (*cleaned > 0) what = "its routing rule";
  if (resolverLeft) {
    what += what.empty() ? "" : " and ";
    what += "its resolver file " + writer->paths().target.string();
  }
  return {LeftoverCleanUp::Outcome::removed, what};
}

}  // namespace orvane::cmd
