/*
 * Drives an ICE agent over a real UDP socket and supplies the socket helpers the tests share.
 * Received datagrams are sorted by content: STUN goes to the agent, the rest is kept as
 * application data. A step reads until the socket is empty, runs a due timer, sends what the agent
 * has queued and then records its events. Nothing waits inside a receive, so callers must keep
 * stepping, with a short poll between passes, for timers to advance.
 */
#include "tests/interop/ice/udp_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lib/stun/binding.h"
#include "lib/stun/classify.h"
#include "lib/stun/crypto.h"
#include "lib/stun/message.h"

namespace ice_interop {

int udp_socket(const SocketAddress& address) {
  // Non-blocking is essential: the receive loops end when a read would block.
  const int fd = ::socket(address.ip.is_v4() ? AF_INET : AF_INET6,
                          SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_storage ss;
  const auto len = address.to_sockaddr(ss);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the real port after a bind to port 0.
SocketAddress local_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

bool send_datagram(int fd, const SocketAddress& to, const void* data, std::size_t size) {
  sockaddr_storage ss;
  const auto len = to.to_sockaddr(ss);
  return ::sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&ss), len) ==
         static_cast<ssize_t>(size);
}

namespace {
std::optional<std::pair<std::vector<std::uint8_t>, SocketAddress>> receive(int fd) {
  std::vector<std::uint8_t> buf(2048);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const auto n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  // An empty queue and a read error both end the caller's loop. A zero-length datagram does not:
  // it comes back as an empty buffer.
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  auto from = SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
  if (!from) return std::nullopt;
  return std::make_pair(std::move(buf), *from);
}
}  // namespace

std::optional<SocketAddress> stun_binding(int fd, const SocketAddress& server,
                                          std::chrono::milliseconds limit) {
  using namespace std::chrono_literals;
  auto now = std::chrono::steady_clock::now();
  const auto end = now + limit;
  // Quicker and longer than the defaults: the server may still be starting.
  stun::BindingTransaction binding(server, now, {100ms, 500ms, 40, 2});
  // Each wait lasts at most 20 ms, so retransmissions fall due on time even when nothing arrives.
  while (!binding.result() && now < end) {
    while (auto bytes = binding.poll_transmit())
      send_datagram(fd, server, bytes->data(), bytes->size());
    pollfd pfd{fd, POLLIN, 0};
    ::poll(&pfd, 1, 20);
    while (auto d = receive(fd)) {
      if (auto m = stun::Message::parse(d->first)) binding.handle_response(*m, d->second);
    }
    now = std::chrono::steady_clock::now();
    binding.handle_timeout(now);
  }
  // A finished transaction may hold a failure instead of an address; that and the time limit both
  // return nothing.
  if (binding.result() && binding.result()->has_value()) return binding.result()->value();
  return std::nullopt;
}

UdpPeer::~UdpPeer() {
  if (fd >= 0) ::close(fd);
}

void UdpPeer::step(ice::Instant now) {
  while (auto d = receive(fd)) {
    if (stun::classify(d->first) == stun::DatagramKind::Stun) {
      auto m = stun::Message::parse(d->first);
      if (!m) continue;
      ++stun_received;
      // The socket has one local address to report, so the label stands for it on each datagram.
      agent.handle_stun(now, d->second, label, *m);
    } else {
      app_data.emplace_back(d->first.begin(), d->first.end());
    }
  }
  if (auto t = agent.poll_timeout(); t && *t <= now) agent.handle_timeout(now);
  while (auto t = agent.poll_transmit())
    send_datagram(fd, t->destination, t->bytes.data(), t->bytes.size());
  while (auto e = agent.poll_event()) {
    // A later nomination replaces the earlier one.
    if (auto* n = std::get_if<ice::events::NominatedSend>(&*e)) nominated = *n;
    if (auto* s = std::get_if<ice::events::StateChanged>(&*e)) state = s->state;
  }
}

bool wait_readable(const std::vector<UdpPeer*>& peers, int ms) {
  std::vector<pollfd> fds;
  for (auto* p : peers) fds.push_back({p->fd, POLLIN, 0});
  return ::poll(fds.data(), fds.size(), ms) > 0;
}

}  // namespace ice_interop
