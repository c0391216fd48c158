// Our engine behind a TUN device inside a test namespace, speaking over a real UDP socket: a
// minimal data plane (TUN → encapsulate → UDP, UDP → decapsulate → TUN, timers every 100 ms)
// on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "lib/wireguard/tunnel.h"
#include "tests/support/netns.h"

namespace wg_interop {

struct EngineHostConfig {
  wg::KeyPair keys;
  wg::PublicKey peer_public{};
  std::optional<wg::Key> preshared;
  std::optional<std::uint16_t> persistent_keepalive;
  std::uint64_t handshake_limit = 100;
  std::string tun_cidr;  // e.g. "100.64.77.1/24"
  int mtu = 1420;
  std::string listen_ip;
  std::uint16_t listen_port = 0;
  std::string peer_ip;
  std::uint16_t peer_port = 0;
};

struct EngineHostCounters {
  std::uint64_t datagrams_in = 0;
  std::uint64_t datagrams_out = 0;
  std::uint64_t send_failures = 0;
  std::uint64_t tun_packets_in = 0;
  std::uint64_t keepalives_in = 0;
  std::uint64_t cookie_replies_out = 0;
  std::uint64_t cookie_replies_in = 0;
  std::uint64_t errors = 0;
  std::uint64_t handshakes_completed = 0;
};

class EngineHost {
 public:
  EngineHost(const support::netns::Namespace& ns, EngineHostConfig config);
  ~EngineHost();
  EngineHost(const EngineHost&) = delete;
  EngineHost& operator=(const EngineHost&) = delete;

  void force_handshake();
  std::optional<std::chrono::steady_clock::duration> time_since_last_handshake();
  EngineHostCounters counters();

 private:
  void run();
  void send(std::span<const std::uint8_t> datagram);
  // `source`: the sender's IPv4 address and port as they came off the socket (network order).
  void handle_datagram(std::span<const std::uint8_t> source, std::span<const std::uint8_t> datagram,
                       std::span<std::uint8_t> out);
  void handle_tun_packet(std::span<const std::uint8_t> packet, std::span<std::uint8_t> out);
  void run_timers(std::span<std::uint8_t> out);
  wg::Now now() const;

  std::optional<support::netns::Tun> tun_;
  int udp_ = -1;
  int stop_ = -1;
  std::unique_ptr<wg::Tunnel> tunnel_;
  std::mutex mutex_;
  EngineHostCounters counters_;
  std::thread thread_;
  // Peer endpoint, in network byte order.
  std::uint32_t peer_addr_ = 0;
  std::uint16_t peer_port_ = 0;
};

// ICMP echo from inside `ns` to `address`; true when a reply arrives within `timeout`.
bool ping(const support::netns::Namespace& ns, const std::string& address, int count,
          std::chrono::milliseconds timeout);

}  // namespace wg_interop
