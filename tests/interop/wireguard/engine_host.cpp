/*
 * Hosts a WireGuard tunnel engine in a network namespace: a TUN device carries plain packets, a
 * UDP socket carries encrypted ones, and a background thread moves traffic between them. The
 * thread waits in poll, passes datagrams to decapsulate and TUN packets to encapsulate, and runs
 * the tunnel's timers about every 100 ms. It holds mutex_ while it works, and calls from other
 * threads take the same lock before they touch the tunnel or the counters. A separate ping helper
 * checks that packets get through.
 */
#include "tests/interop/wireguard/engine_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "lib/wireguard/messages.h"

namespace wg_interop {
namespace {

using namespace std::chrono_literals;

// Returns the address in network byte order, ready for s_addr; anything but dotted-quad IPv4
// throws.
std::uint32_t parse_ip(const std::string& ip) {
  in_addr a{};
  if (::inet_pton(AF_INET, ip.c_str(), &a) != 1) throw std::invalid_argument("bad address");
  return a.s_addr;
}

// Takes addr in network order but port in host order. The caller owns the descriptor; a failed
// bind closes it before throwing.
int bound_udp_socket(std::uint32_t addr, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  const int size = 8 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = addr;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  return fd;
}

}  // namespace

EngineHost::EngineHost(const support::netns::Namespace& ns, EngineHostConfig config) {
  tun_.emplace(ns.open_tun(support::netns::unique_ifname("wgours"), config.tun_cidr, config.mtu));
  const std::uint32_t listen = parse_ip(config.listen_ip);
  const std::uint16_t port = config.listen_port;
  // A socket stays in the namespace it was created in, so the thread can use it later from
  // outside.
  udp_ = ns.call([&] { return bound_udp_socket(listen, port); });
  stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  peer_addr_ = parse_ip(config.peer_ip);
  peer_port_ = htons(config.peer_port);

  wg::TunnelConfig tc;
  tc.private_key = config.keys.private_key;
  tc.peer_public = config.peer_public;
  tc.preshared = config.preshared;
  tc.persistent_keepalive = config.persistent_keepalive;
  tc.index = 7;
  tc.mtu = std::uint16_t(config.mtu);
  tc.rate_limiter =
      std::make_shared<wg::RateLimiter>(config.keys.public_key, config.handshake_limit);
  tunnel_ = std::make_unique<wg::Tunnel>(std::move(tc));
  // Started last, because run uses the TUN device, the socket, the stop event and the tunnel right
  // away.
  thread_ = std::thread([this] { run(); });
}

EngineHost::~EngineHost() {
  // Makes stop_ readable, which wakes poll at once. The join has to come before the closes, or the
  // thread could poll a closed or reused descriptor.
  const std::uint64_t one = 1;
  (void)::write(stop_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
  ::close(udp_);
  ::close(stop_);
}

wg::Now EngineHost::now() const {
  return {std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
}

void EngineHost::send(std::span<const std::uint8_t> datagram) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = peer_addr_;
  sa.sin_port = peer_port_;
  // A full socket buffer drops the datagram, as a real link would.
  if (::sendto(udp_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&sa),
               sizeof sa) == ssize_t(datagram.size())) {
    ++counters_.datagrams_out;
  } else {
    ++counters_.send_failures;
  }
}

void EngineHost::handle_datagram(std::span<const std::uint8_t> source,
                                 std::span<const std::uint8_t> datagram,
                                 std::span<std::uint8_t> out) {
  ++counters_.datagrams_in;
  if (datagram.size() == wg::kKeepaliveLen && datagram[0] == wg::kTypeData)
    ++counters_.keepalives_in;
  if (datagram.size() == wg::kCookieReplyLen && datagram[0] == wg::kTypeCookieReply)
    ++counters_.cookie_replies_in;
  // A completed handshake is inferred from the tunnel's state around the call: the time since the
  // last one appears, or drops, say from 120 s to 0, or there was no session before. With a
  // session in place, an ordinary packet finds 5 s still at 5 s or slightly more and is not
  // counted.
  const bool had_session = tunnel_->has_session();
  const auto before = tunnel_->time_since_last_handshake(now());
  wg::Result r = tunnel_->decapsulate(source, datagram, out, now());
  const auto after = tunnel_->time_since_last_handshake(now());
  if (after && (!before || *after < *before || !had_session)) ++counters_.handshakes_completed;
  switch (r.kind) {
    case wg::Result::Kind::WriteToNetwork:
      if (r.size == wg::kCookieReplyLen && out[0] == wg::kTypeCookieReply)
        ++counters_.cookie_replies_out;
      send(out.first(r.size));
      // Release what waited for the session.
      for (int i = 0; i < 1024; ++i) {
        // Empty input asks for the next queued packet. Each is sent before the next call, which
        // reuses out; the limit of 1024 bounds the time spent under the lock.
        r = tunnel_->decapsulate({}, {}, out, now());
        if (r.kind != wg::Result::Kind::WriteToNetwork) break;
        send(out.first(r.size));
      }
      break;
    case wg::Result::Kind::WriteToTunnelV4:
    case wg::Result::Kind::WriteToTunnelV6:
      (void)::write(tun_->fd(), out.data(), r.size);
      break;
    case wg::Result::Kind::Err:
      ++counters_.errors;
      break;
    case wg::Result::Kind::Done:
      break;
  }
}

void EngineHost::handle_tun_packet(std::span<const std::uint8_t> packet,
                                   std::span<std::uint8_t> out) {
  ++counters_.tun_packets_in;
  const wg::Result r = tunnel_->encapsulate(packet, out, now());
  if (r.kind == wg::Result::Kind::WriteToNetwork) send(out.first(r.size));
}

void EngineHost::run_timers(std::span<std::uint8_t> out) {
  // One tick can produce several messages, so the tunnel is asked again until it has none to send,
  // at most 64 times.
  for (int i = 0; i < 64; ++i) {
    const wg::Result r = tunnel_->update_timers(out, now());
    if (r.kind != wg::Result::Kind::WriteToNetwork) break;
    send(out.first(r.size));
  }
}

void EngineHost::run() {
  // out has 64 bytes to spare over the largest input, as a WireGuard data message adds a 16-byte
  // header and a 16-byte tag.
  std::vector<std::uint8_t> in(65536), out(65536 + 64);
  auto next_tick = std::chrono::steady_clock::now();
  pollfd fds[3] = {{tun_->fd(), POLLIN, 0}, {udp_, POLLIN, 0}, {stop_, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 3, 100) < 0 && errno != EINTR) return;
    if (fds[2].revents != 0) return;
    std::lock_guard lock(mutex_);
    // Batches keep one direction from starving the other.
    for (int i = 0; i < 64 && (fds[1].revents & POLLIN); ++i) {
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n =
          ::recvfrom(udp_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) break;
      // The sender as the tunnel gets it: 4 bytes of IPv4 address, then 2 of port, both in network
      // order; port 51820 becomes CA 6C.
      std::uint8_t source[6];
      std::memcpy(source, &from.sin_addr.s_addr, 4);
      std::memcpy(source + 4, &from.sin_port, 2);
      handle_datagram(source, {in.data(), std::size_t(n)}, out);
    }
    for (int i = 0; i < 64 && (fds[0].revents & POLLIN); ++i) {
      const ssize_t n = ::read(tun_->fd(), in.data(), in.size());
      if (n <= 0) break;
      handle_tun_packet({in.data(), std::size_t(n)}, out);
    }
    // Checked after each round of batches, so steady traffic cannot hold the timers back; on an
    // idle link the poll timeout brings the loop here.
    if (std::chrono::steady_clock::now() >= next_tick) {
      run_timers(out);
      next_tick = std::chrono::steady_clock::now() + 100ms;
    }
  }
}

void EngineHost::force_handshake() {
  std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> out(256);
  const wg::Result r = tunnel_->format_handshake_initiation(out, true, now());
  if (r.kind == wg::Result::Kind::WriteToNetwork) send({out.data(), r.size});
}

std::optional<std::chrono::steady_clock::duration> EngineHost::time_since_last_handshake() {
  std::lock_guard lock(mutex_);
  return tunnel_->time_since_last_handshake(now());
}

EngineHostCounters EngineHost::counters() {
  std::lock_guard lock(mutex_);
  return counters_;
}

namespace {

// The Internet checksum: adds big-endian 16-bit words, folds the carries back in and inverts. The
// words 0800 and FFFF add up to 107FF, fold to 0800 and give F7FF. An odd last byte counts as the
// high half of a word.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i]) << 8 | p[i + 1];
  if (n % 2) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

}  // namespace

// Sends the requests one after another, each waiting up to timeout for its own reply, and succeeds
// only if all are answered. The socket is opened inside the namespace, so the packets take its
// routes; a malformed address throws.
bool ping(const support::netns::Namespace& ns, const std::string& address, int count,
          std::chrono::milliseconds timeout) {
  const std::uint32_t dst = parse_ip(address);
  return ns.call([&] {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = dst;
    const std::uint16_t id = std::uint16_t(::getpid() ^ 0x5a5a);
    int replies = 0;
    for (int seq = 1; seq <= count; ++seq) {
      std::uint8_t req[64] = {ICMP_ECHO,        0, 0, 0, std::uint8_t(id >> 8), std::uint8_t(id), 0,
                              std::uint8_t(seq)};
      for (std::size_t i = 8; i < sizeof req; ++i) req[i] = std::uint8_t(i);
      const std::uint16_t c = checksum(req, sizeof req);
      req[2] = std::uint8_t(c >> 8);
      req[3] = std::uint8_t(c);
      ::sendto(fd, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      const auto deadline = std::chrono::steady_clock::now() + timeout;
      bool got = false;
      while (!got && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Less than a millisecond left rounds down to 0, and a negative value would make poll wait
        // forever, so at least 1 ms is used.
        if (::poll(&p, 1, int(std::max<long>(1, left.count()))) <= 0) continue;
        std::uint8_t buf[1500];
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A raw IPv4 socket delivers the IP header too: 20 bytes plus 8 of ICMP make 28. The low
        // four bits of the first byte count 4-byte words, so 0x45 gives 20 and 0x46, with options,
        // 24.
        if (n < 28) continue;
        const std::size_t ihl = (buf[0] & 0x0F) * 4u;
        if (std::size_t(n) < ihl + 8) continue;
        const std::uint8_t* icmp = buf + ihl;
        std::uint32_t src;
        std::memcpy(&src, buf + 12, 4);
        // The raw socket also receives ICMP traffic meant for others, so replies to other pings
        // and late replies to earlier requests must be filtered out.
        got = icmp[0] == ICMP_ECHOREPLY && src == dst && icmp[4] == std::uint8_t(id >> 8) &&
              icmp[5] == std::uint8_t(id) && icmp[7] == std::uint8_t(seq);
      }
      if (got) ++replies;
    }
    ::close(fd);
    return replies == count;
  });
}

}  // namespace wg_interop
