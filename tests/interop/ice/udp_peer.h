// One of our ICE agents on a real UDP socket, driven by the test's loop: the part of a driver
// that interop tests need (send transmits, hand received STUN to the agent, keep the events).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/ice/agent.h"
#include "lib/stun/address.h"

namespace ice_interop {

using stun::SocketAddress;

// A non-blocking UDP socket bound to `address`; -1 on failure.
int udp_socket(const SocketAddress& address);
SocketAddress local_address(int fd);
bool send_datagram(int fd, const SocketAddress& to, const void* data, std::size_t size);

// A STUN Binding exchange with retransmissions; the mapped address or nothing by `limit`.
std::optional<SocketAddress> stun_binding(int fd, const SocketAddress& server,
                                          std::chrono::milliseconds limit);

struct UdpPeer {
  UdpPeer(int fd, SocketAddress label) : fd(fd), label(label), agent(ice::Credentials::random()) {}
  ~UdpPeer();

  int fd;
  // The local address received STUN is reported at (the driver's first local base).
  SocketAddress label;
  ice::Agent agent;
  std::optional<ice::events::NominatedSend> nominated;
  ice::ConnectionState state = ice::ConnectionState::New;
  std::vector<std::string> app_data;
  std::size_t stun_received = 0;

  // Reads the socket, runs the agent's timers, sends its transmits, keeps its events.
  void step(ice::Instant now);
};

// Steps the peers (real time, polling their sockets) until `done` or `limit`.
template <typename Done>
bool drive(const std::vector<UdpPeer*>& peers, Done done, std::chrono::milliseconds limit);
bool wait_readable(const std::vector<UdpPeer*>& peers, int ms);

template <typename Done>
bool drive(const std::vector<UdpPeer*>& peers, Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (auto* p : peers) p->step(std::chrono::steady_clock::now());
    if (done()) return true;
    wait_readable(peers, 5);
  }
  return false;
}

}  // namespace ice_interop
