// IPv4 reassembly for the tunnel DNS cells: a router's answer larger than the tunnel's MTU
// arrives in fragments, which are put back together here (bounded in datagrams, fragments,
// bytes and time) and then judged as a whole datagram would be. Overlapping fragments discard
// their datagram, so no two readings of one byte can exist.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/protected_dns_exchange.h"

namespace orvane::virarov::dataplane::dns_fragments {

using dns_packet::Bytes;
using dns_packet::Ipv4;

inline constexpr std::size_t kMaxDatagrams = 16;
inline constexpr std::size_t kMaxFragments = 64;      // per datagram
inline constexpr std::size_t kMaxBytes = 256 * 1024;  // held in all, headers included
inline constexpr auto kTimeout = std::chrono::seconds(5);
// Of those, what one source may hold, so that a router flooding fragments that never complete
// leaves room for another router's answers; each half is room for the largest datagram.
inline constexpr std::size_t kMaxDatagramsPerSource = kMaxDatagrams / 2;
inline constexpr std::size_t kMaxBytesPerSource = kMaxBytes / 2;

// Whether `packet` is an IPv4 fragment (more fragments follow, or an offset).
inline bool is_fragment(std::span<const std::uint8_t> p) {
  return p.size() >= 20 && (p[0] >> 4) == 4 && ((p[6] & 0x3F) != 0 || p[7] != 0);
}

enum class Outcome {
  Held,     // kept until its datagram is whole
  Whole,    // this completed its datagram
  Dropped,  // malformed, overlapping, past a bound, or its datagram was given up
};

class Reassembler {
 public:
  // Adds a fragment; the datagram, with a fresh header, when it is whole.
  Outcome add(std::span<const std::uint8_t> fragment, DnsInstant now, Bytes& whole);
  // Datagrams not whole within kTimeout are given up.
  void expire(DnsInstant now);
  std::optional<DnsInstant> next_deadline() const;
  std::size_t datagrams() const { return parts_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  using Key = std::tuple<Ipv4, Ipv4, std::uint16_t, std::uint8_t>;  // src, dst, id, protocol
  struct Partial {
    std::map<std::size_t, Bytes> pieces;  // by offset in the payload
    Bytes header;                         // the first fragment's, once it came
    std::optional<std::size_t> length;    // the payload's, once the last fragment came
    std::size_t held = 0;
    DnsInstant deadline{};
  };
  void forget(std::map<Key, Partial>::iterator it);

  struct Held {
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
  };

  std::map<Key, Partial> parts_;
  std::size_t bytes_ = 0;
  std::map<Ipv4, Held> by_source_;
};

}  // namespace orvane::virarov::dataplane::dns_fragments
