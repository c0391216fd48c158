/*
 * Plays the platform side for tests by logging each callback and answering tunnel requests with
 * real descriptors or scripted errors. configure_tunnel picks an answer, records the call, waits
 * on the answer's gate if it has one, then runs its respond function, which may hand a descriptor
 * back to the fake to keep. One mutex guards the log, the settings and the kept descriptors; it is
 * not recursive, so it is released before record, the gate or respond runs. Each record wakes the
 * threads blocked in wait_for.
 */
#include "tests/support/platform/fake_platform.h"

#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace support {

// Closes just the fake's ends of the socketpairs; a descriptor returned by configure_tunnel
// belongs to the caller. No lock is taken, so calls from other threads must have finished.
FakePlatform::~FakePlatform() {
  for (const int fd : kept_fds_) ::close(fd);
}

FakePlatform::TunnelAnswer FakePlatform::TunnelAnswer::socketpair() {
  // The pair is made when the answer runs, not when it is built, so a reused standing answer gives
  // every call its own pair.
  return {[](FakePlatform& fake, const vp::TunnelConfig&)
              -> tl::expected<std::int32_t, vp::PlatformError> {
            int fds[2];
            // Datagram mode keeps message boundaries: one write on one end is one read on the
            // other.
            if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
              return tl::unexpected(vp::PlatformError::configure_tunnel("socketpair failed"));
            }
            fake.keep_socketpair_end(fds[1]);
            return fds[0];
          },
          std::nullopt};
}

// `ns` is captured by reference and must outlive the answer, including any copy held in the script
// or as the standing answer.
FakePlatform::TunnelAnswer FakePlatform::TunnelAnswer::tun_in(const netns::Namespace& ns,
                                                              std::string ifname) {
  // The namespace helper applies address and MTU; when the host's tunnel layer exists, an
  // answer that applies the whole configuration (routes, DNS) through it belongs beside this.
  // The device carries packet information, as the host's own tunnel does and the data plane's
  // reader and writer expect.
  return {[&ns, ifname = std::move(ifname)](FakePlatform& fake, const vp::TunnelConfig& config)
              -> tl::expected<std::int32_t, vp::PlatformError> {
            try {
              const int fd = fake.keep_tun(ns.open_tun(
                  ifname, config.address, static_cast<int>(config.mtu), /*packet_info=*/true));
              // The caller may close its duplicate without closing the device kept in tuns_.
              const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
              if (dup < 0) return tl::unexpected(vp::PlatformError::configure_tunnel("dup failed"));
              return dup;
            } catch (const std::exception& error) {
              // Exceptions stop here, so the caller sees a failed namespace or device step as an
              // ordinary platform error.
              return tl::unexpected(vp::PlatformError::configure_tunnel(error.what()));
            }
          },
          std::nullopt};
}

// The error is copied out on each run, so the same answer can fail repeatedly.
FakePlatform::TunnelAnswer FakePlatform::TunnelAnswer::failure(vp::PlatformError error) {
  return {[error = std::move(error)](FakePlatform&, const vp::TunnelConfig&)
              -> tl::expected<std::int32_t, vp::PlatformError> { return tl::unexpected(error); },
          std::nullopt};
}

// Copies of the answer share one gate: once it is released, later calls using them pass straight
// through.
FakePlatform::TunnelAnswer FakePlatform::TunnelAnswer::held_until(
    std::shared_future<void> gate) && {
  hold = std::move(gate);
  return std::move(*this);
}

void FakePlatform::set_protect_mode(ProtectMode mode, std::uint32_t mark) {
  const std::lock_guard guard(lock_);
  protect_mode_ = mode;
  mark_ = mark;
}

void FakePlatform::script_tunnel(TunnelAnswer answer) {
  const std::lock_guard guard(lock_);
  script_.push_back(std::move(answer));
}

void FakePlatform::set_standing_tunnel_answer(TunnelAnswer answer) {
  const std::lock_guard guard(lock_);
  standing_ = std::move(answer);
}

bool FakePlatform::protect_socket(std::int32_t fd) {
  // Mode and mark are copied together under the lock, so a concurrent set_protect_mode cannot mix
  // an old mode with a new mark.
  ProtectMode mode;
  std::uint32_t mark;
  {
    const std::lock_guard guard(lock_);
    mode = protect_mode_;
    mark = mark_;
  }
  bool answer = mode == ProtectMode::Accept;
  if (mode == ProtectMode::Mark) {
    answer = ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
  }
  record(Call{CallKind::ProtectSocket, fd, answer});
  return answer;
}

tl::expected<std::int32_t, vp::PlatformError> FakePlatform::configure_tunnel(
    const vp::TunnelConfig& config) {
  // Builds only the fallback closure; no socket is opened unless it is run below.
  TunnelAnswer answer = TunnelAnswer::socketpair();
  {
    const std::lock_guard guard(lock_);
    if (!script_.empty()) {
      answer = std::move(script_.front());
      script_.pop_front();
    } else if (standing_) {
      // Copied rather than moved, because the standing answer must serve later calls too.
      answer = *standing_;
    }
  }
  // Recorded on arrival, so a test can see a call that is still held.
  Call call{CallKind::ConfigureTunnel};
  call.config = config;
  record(std::move(call));
  if (answer.hold) answer.hold->wait();
  return answer.respond(*this, config);
}

void FakePlatform::on_policy_verified() { record(Call{CallKind::PolicyVerified}); }

void FakePlatform::on_state_change(vp::SessionState state) {
  Call call{CallKind::StateChange};
  call.state = state;
  record(std::move(call));
}

void FakePlatform::on_peers_update(const std::vector<vp::PeerInfo>& peers) {
  Call call{CallKind::PeersUpdate};
  call.peers = peers;
  record(std::move(call));
}

void FakePlatform::on_networks_update(const std::vector<vp::NetworkInfo>& networks) {
  Call call{CallKind::NetworksUpdate};
  call.networks = networks;
  record(std::move(call));
}

std::vector<FakePlatform::Call> FakePlatform::calls() const {
  const std::lock_guard guard(lock_);
  return calls_;
}

std::vector<FakePlatform::Call> FakePlatform::calls(CallKind kind) const {
  const std::lock_guard guard(lock_);
  std::vector<Call> out;
  for (const auto& call : calls_) {
    if (call.kind == kind) out.push_back(call);
  }
  return out;
}

std::size_t FakePlatform::count(CallKind kind) const {
  const std::lock_guard guard(lock_);
  std::size_t n = 0;
  for (const auto& call : calls_) n += call.kind == kind ? 1 : 0;
  return n;
}

// Counts from the start of the log, so a call that arrived before the wait began satisfies it at
// once.
bool FakePlatform::wait_for(CallKind kind, std::size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, deadline, [&] {
    std::size_t seen = 0;
    for (const auto& call : calls_) seen += call.kind == kind ? 1 : 0;
    return seen >= n;
  });
}

int FakePlatform::packet_peer_fd() const {
  const std::lock_guard guard(lock_);
  return packet_peer_fd_;
}

void FakePlatform::record(Call call) {
  {
    const std::lock_guard guard(lock_);
    calls_.push_back(std::move(call));
  }
  changed_.notify_all();
}

// Earlier ends stay open until the fake is destroyed, though packet_peer_fd reports just the
// newest.
int FakePlatform::keep_socketpair_end(int fd) {
  const std::lock_guard guard(lock_);
  kept_fds_.push_back(fd);
  packet_peer_fd_ = fd;
  return fd;
}

int FakePlatform::keep_tun(netns::Tun tun) {
  auto kept = std::make_unique<netns::Tun>(std::move(tun));
  const int fd = kept->fd();
  const std::lock_guard guard(lock_);
  tuns_.push_back(std::move(kept));
  return fd;
}

}  // namespace support
