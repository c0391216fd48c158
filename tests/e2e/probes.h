// What the end-to-end cases send through the devices' tunnels and how they look at the result:
// a checked TCP transfer, UDP with a forged inner source, DNS answers and routes, echoes counted
// across a fault, each run inside the devices' namespaces with bounded waits.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/netns.h"

namespace e2e::probes {

struct Transfer {
  bool ok = false;
  std::string error;
  double seconds = 0;
  std::string source;  // the client's address as the server saw it
};
// Sends `bytes` of a known pattern over TCP from `client` to `server_ip` (inside `server`) and
// checks every byte arrived in order.
Transfer tcp_transfer(const support::netns::Namespace& client,
                      const support::netns::Namespace& server, const std::string& server_ip,
                      std::size_t bytes);

struct Spoof {
  int spoofed_received = 0;
  int genuine_received = 0;
  std::string error;
};
// From `sender`, datagrams to `target_ip` claiming `forged_source`, each followed by one from
// `genuine_source` (the sender's own); counts which of them the receiver's socket got.
Spoof spoofed_udp(const support::netns::Namespace& sender,
                  const support::netns::Namespace& receiver, const std::string& forged_source,
                  const std::string& genuine_source, const std::string& target_ip);

// Asks the tunnel's resolver in `ns` for `name` until it answers `address` or `limit` passes.
bool wait_dns_answer(const support::netns::Namespace& ns, const std::string& name,
                     const std::string& address, std::chrono::milliseconds limit);
// Waits until `ns` routes `address` through `ifname`.
bool wait_route_via(const support::netns::Namespace& ns, const std::string& address,
                    const std::string& ifname, std::chrono::milliseconds limit);

// ICMP echoes from inside a namespace to one address, one every `interval`, until destroyed: an
// echo unanswered for `timeout` counts as lost. A test reads the counts while the echoes go on,
// so the loss across a fault is measured for as long as the fault takes.
class Pinger {
 public:
  struct Counts {
    int sent = 0;
    int answered = 0;
    int lost = 0;
  };
  Pinger(const support::netns::Namespace& from, const std::string& address,
         std::chrono::milliseconds interval, std::chrono::milliseconds timeout);
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  Counts counts() const;
  // Empty while the socket works.
  std::string error() const;

 private:
  void run(std::chrono::milliseconds interval, std::chrono::milliseconds timeout);

  int fd_ = -1;
  std::uint32_t to_ = 0;  // network order
  std::uint16_t id_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex lock_;
  Counts counts_;
  std::string error_;
  std::thread thread_;
};

// The tunnel's resolver address on a device.
inline constexpr const char* kTunnelResolver = "100.64.255.254";

}  // namespace e2e::probes
