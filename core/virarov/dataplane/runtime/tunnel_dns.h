// Where the tunnel DNS components join the data plane. The data-plane loop and the packet paths
// call these at fixed points; the DNS components keep their own cells and locks behind them.
// Without an installed TunnelDns every DNS stage passes the packet on unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace orvane::virarov::dataplane::runtime {

class DataPlaneShared;

enum class DnsEgress : std::uint8_t {
  NotMine,  // the dispatch goes on to the route lookup
  Claimed,  // answered, forwarded, taken by a name-server group or dropped
};

enum class DnsIngress : std::uint8_t {
  Continue,  // write the packet if it is addressed to us
  Replace,   // write `replacement` in its place, under the same destination check
  Consumed,  // nothing further; after_ingress runs once every data-plane lock is released
};

enum class DnsFragment : std::uint8_t {
  NotMine,  // the ingress path goes on with the fragment as it is
  Held,     // kept until its datagram is whole; nothing further
  Whole,    // the ingress path goes on with `whole` in its place
};

class TunnelDns {
 public:
  virtual ~TunnelDns() = default;

  // An IPv4 fragment delivered from `peer`, before the packet filter (which passes no
  // fragment), with "policy" held: the DNS components reassemble those of answers they wait for.
  virtual DnsFragment on_fragment(DataPlaneShared& /*shared*/, std::string_view /*peer*/,
                                  std::span<const std::uint8_t> /*packet*/,
                                  std::vector<std::uint8_t>& /*whole*/) {
    return DnsFragment::NotMine;
  }

  // The dispatch stages between the policy gate and the route: virtual answers, the
  // interceptor, the name-server groups, the upstream forwarder and the full virtual answers.
  // Called on the data-plane thread with no data-plane lock held.
  virtual DnsEgress on_tun_packet(DataPlaneShared& shared,
                                  std::span<const std::uint8_t> packet) = 0;

  // The name-server transport intake and the interceptor's correlation of a packet delivered
  // from `peer`, with "policy" held.
  virtual DnsIngress on_decapsulated(DataPlaneShared& shared, std::string_view peer,
                                     std::span<const std::uint8_t> packet,
                                     std::vector<std::uint8_t>& replacement) = 0;
  // Completions that on_decapsulated held back (name-server answers, resolved names), handed on
  // with no lock held.
  virtual void after_ingress(DataPlaneShared& /*shared*/) {}

  // Collects ready answers (forwarder replies, name-server group progress); every loop pass.
  virtual void poll(DataPlaneShared& shared) = 0;
  // The periodic work: interceptor refreshes and expiry, then poll again.
  virtual void tick(DataPlaneShared& shared, std::chrono::steady_clock::time_point now) = 0;
  // When tick is next due; the loop sleeps until then (or its other deadlines). The default
  // keeps the fixed 100 ms cadence.
  virtual std::optional<std::chrono::steady_clock::time_point> next_tick(
      std::chrono::steady_clock::time_point now) {
    return now + std::chrono::milliseconds(100);
  }

  // Descriptors the loop waits on beside its own (the DNS exchanges' sockets), appended to `out`.
  virtual void wait_fds(std::vector<int>& /*out*/) {}
};

}  // namespace orvane::virarov::dataplane::runtime
