// The upstream DNS forwarder: queries sent to the forwarder's address for names outside the
// organisation go to the host's first DNS server over a protected socket, and the answers come
// back byte for byte. Names under blocked suffixes never leave the device.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"
#include "core/virarov/dataplane/dns/readiness_set.h"
#include "lib/net/address.h"

namespace orvane::virarov::dataplane::dns_forwarder {

using dns_packet::Bytes;
using dns_packet::Ipv4;

inline constexpr std::size_t kMaxPending = 2048;
inline constexpr auto kForwardTimeout = std::chrono::seconds(5);

std::string normalize_name(std::string_view text);
// Under one of the built-in suffixes ("internal", "corp", "lan", "local", "home", "test",
// "invalid") or one of `extra`, each trimmed and stripped of leading "*." first.
bool is_blocked(std::string_view normalized, const std::vector<std::string>& extra);
// Each address with port 53, leaving out 0.0.0.0, 127.0.0.0/8, :: and ::1.
std::vector<net::SocketAddress> socket_addrs_from_ips(const std::vector<net::IpAddress>& ips);

struct DnsForwarderConfig {
  std::vector<std::string> blocked_suffixes;
  Ipv4 ip{};
};

struct PendingForward {
  ProtectedDnsExchange exchange;
  dns::Question question;
  Ipv4 client{};
  std::uint16_t client_port = 0;
  std::uint16_t client_id = 0;
};

class DnsForwarderCell {
 public:
  enum class Intake {
    NotOurs,    // not a datagram for the forwarder's address and port 53: go on
    Dropped,    // malformed: dropped
    Forwarded,  // an exchange is running; the answer comes from poll_replies
    Reply,      // answered at once (SERVFAIL)
    Blocked,    // a blocked name: never forwarded; `reply` is REFUSED for when nothing else answers
  };
  struct IntakeResult {
    Intake intake = Intake::NotOurs;
    Bytes reply;
  };

  const std::optional<DnsForwarderConfig>& config() const { return config_; }
  const std::vector<net::SocketAddress>& upstreams() const { return upstreams_; }
  bool is_upstream(const net::SocketAddress& server) const;
  std::size_t pending_count() const { return pending_.size(); }

  // Stage 5 of the packet dispatch.
  IntakeResult intake(std::span<const std::uint8_t> packet, DnsInstant now,
                      const ProtectHook& udp_protect, const ProtectHook& tcp_protect);
  // Finished exchanges as packets for the virtual interface. Only exchanges whose sockets are
  // ready, or whose deadline has passed, are looked at.
  std::vector<Bytes> poll_replies(DnsInstant now);
  // Absent drops every pending exchange, without replies.
  void set_config(std::optional<DnsForwarderConfig> config);
  // A different list drops every pending exchange; the list is replaced in every case.
  void set_upstreams(std::vector<net::SocketAddress> upstreams);
  std::uint16_t alloc_id();
  // The readiness set of the exchanges' sockets, for a wider wait.
  int readiness_fd() const { return ready_.fd(); }

 private:
  void drop_all();
  void finish(std::uint16_t key, std::optional<DnsBytes> answer, std::vector<Bytes>& out);

  std::vector<net::SocketAddress> upstreams_;
  std::optional<DnsForwarderConfig> config_;
  std::map<std::uint16_t, PendingForward> pending_;
  std::uint16_t next_id_ = 1;
  ReadinessSet ready_;
  DnsInstant earliest_deadline_ = DnsInstant::max();
  std::vector<std::uint64_t> scratch_;
};

}  // namespace orvane::virarov::dataplane::dns_forwarder
