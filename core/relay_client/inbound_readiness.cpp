/*
 * Pairs an atomic flag with a nonblocking eventfd: the flag decides which signal writes, and the
 * descriptor gives a reader something to poll.
 */
#include "core/relay_client/inbound_readiness.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace orvane::relay_client {

std::shared_ptr<InboundReadiness> InboundReadiness::make() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::shared_ptr<InboundReadiness>(new InboundReadiness(fd));
}

InboundReadiness::~InboundReadiness() {
  ::close(fd_);
}

void InboundReadiness::signal() {
  // Of three signals before a take, the first writes and the other two return here.
  if (pending_.exchange(true, std::memory_order_acq_rel)) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

bool InboundReadiness::take(bool descriptor_readable) {
  if (!descriptor_readable && !pending_.load(std::memory_order_acquire)) return false;
  std::uint64_t drained = 0;
  // One read resets the whole counter, and an empty descriptor does not block.
  [[maybe_unused]] const auto n = ::read(fd_, &drained, sizeof drained);
  pending_.store(false, std::memory_order_release);
  return true;
}

}  // namespace orvane::relay_client
