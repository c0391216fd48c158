/*
 * Records each request, then either takes it into effect at once or queues it while held.
 * Completions run outside the lock, so they can call the host again.
 */
#include "tests/support/host/tunnel/memory_tunnel.h"

#include <sys/socket.h>
#include <unistd.h>

namespace support {

using orvane::host::NetworkSettings;
using orvane::host::TunnelError;

MemoryTunnel::~MemoryTunnel() {
  // Every completion arrives, also those still held when the host goes away.
  decltype(waiting_) waiting;
  {
    std::lock_guard guard(lock_);
    waiting.swap(waiting_);
  }
  for (auto& [settings, done] : waiting) done(TunnelError{TunnelError::Kind::ShutDown, {}});
  for (int fd : fds_)
    if (fd >= 0) ::close(fd);
}

void MemoryTunnel::apply(std::optional<NetworkSettings> settings, Completion done) {
  std::unique_lock guard(lock_);
  // Copied before the moves below, so held requests and those that later fail are in the history
  // too.
  history_.push_back(settings);
  // The pair is made with the first real settings and survives a clear, so the descriptor stays
  // the same until destruction. Datagram sockets keep packet boundaries.
  if (settings && fds_[0] < 0) ::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds_);
  if (held_) {
    waiting_.emplace_back(std::move(settings), std::move(done));
    return;
  }
  current_ = std::move(settings);
  guard.unlock();
  done(std::nullopt);
}

std::optional<int> MemoryTunnel::descriptor() const {
  std::lock_guard guard(lock_);
  if (fds_[0] < 0) return std::nullopt;
  return fds_[0];
}

void MemoryTunnel::hold() {
  std::lock_guard guard(lock_);
  held_ = true;
}

void MemoryTunnel::complete_held(std::optional<TunnelError> error) {
  decltype(waiting_) waiting;
  {
    std::lock_guard guard(lock_);
    held_ = false;
    waiting.swap(waiting_);
    // The last held entry wins: settings followed by a clear leave none. With an error, current_
    // keeps its earlier value.
    if (!error)
      for (auto& entry : waiting) current_ = entry.first;
  }
  for (auto& [settings, done] : waiting) done(error);
}

std::vector<std::optional<NetworkSettings>> MemoryTunnel::history() const {
  std::lock_guard guard(lock_);
  return history_;
}

std::optional<NetworkSettings> MemoryTunnel::current() const {
  std::lock_guard guard(lock_);
  return current_;
}

int MemoryTunnel::peer_fd() const {
  std::lock_guard guard(lock_);
  return fds_[1];
}

}  // namespace support
