// Segmentation and receive coalescing for a TUN device opened with a virtio-net header
// (IFF_VNET_HDR). With checksum and TCP segmentation offload on, the kernel hands us TCP
// super-packets of up to 64 KB with the checksum left for us to finish; each is cut here into the
// packets the kernel would have sent at the device's MTU (IP length and id, TCP sequence and
// flags, full checksums), and each of those goes through the packet path on its own. The other
// way, decrypted TCP segments that continue one flow are merged back into one super-packet and
// written in one go, the kernel taking it as it takes a coalesced receive. A segment that does
// not verify (checksums, headers) is never merged: it reaches the kernel as it came, to be
// dropped there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include <tl/expected.hpp>

namespace orvane::virarov::dataplane::tun {

// struct virtio_net_hdr in the device's native byte order.
struct VnetHeader {
  static constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  static constexpr std::uint8_t kGsoNone = 0;
  static constexpr std::uint8_t kGsoTcpV4 = 1;
  static constexpr std::uint8_t kGsoUdp = 3;  // UFO: never enabled, refused
  static constexpr std::uint8_t kGsoTcpV6 = 4;
  static constexpr std::uint8_t kGsoUdpL4 = 5;
  static constexpr std::uint8_t kGsoEcn = 0x80;

  std::uint8_t flags = 0;
  std::uint8_t gso_type = kGsoNone;
  std::uint16_t hdr_len = 0;
  std::uint16_t gso_size = 0;
  std::uint16_t csum_start = 0;
  std::uint16_t csum_offset = 0;

  bool plain() const { return flags == 0 && gso_type == kGsoNone; }
};
inline constexpr std::size_t kVnetHeaderLen = 10;
VnetHeader read_vnet_header(const std::uint8_t* bytes);
void write_vnet_header(const VnetHeader& header, std::uint8_t* bytes);

enum class SplitError {
  Malformed,    // headers or lengths that do not hold together
  Unsupported,  // a kind of offload we never enable
};

// Calls `each` with every packet `packet` stands for, built in `scratch` (at least 65,535 bytes):
// the packet itself when `header` is plain, the packet with its checksum finished, or its
// segments. Nothing is passed on for a packet that fails.
// Returns how many packets were passed on.
using PacketSink = std::function<void(std::span<const std::uint8_t>)>;
tl::expected<std::size_t, SplitError> split_packet(const VnetHeader& header,
                                                   std::span<const std::uint8_t> packet,
                                                   std::span<std::uint8_t> scratch,
                                                   const PacketSink& each);

// The one's-complement sum of `bytes` added to `sum`, unfolded.
std::uint32_t checksum_add(std::span<const std::uint8_t> bytes, std::uint32_t sum = 0);
std::uint16_t checksum_fold(std::uint32_t sum);
// Whether an IPv4 or IPv6 packet carrying TCP or UDP has a valid transport checksum (and, for
// IPv4, header checksum). False for anything it cannot parse.
bool transport_checksum_ok(std::span<const std::uint8_t> packet);

// Merges consecutive TCP segments of one flow. Holds at most one super-packet; `write` receives
// what leaves, with the header to write before it.
class Coalescer {
 public:
  using Writer = std::function<void(const VnetHeader&, std::span<const std::uint8_t>)>;
  Coalescer();

  // Takes one packet bound for the device: merged into the open super-packet, opening one, or
  // (after the open one leaves) written on its own.
  void add(std::span<const std::uint8_t> packet, const Writer& write);
  // Writes the open super-packet, if any.
  void flush(const Writer& write);
  bool open() const { return segments_ > 0; }

  // The thread's coalescer while a data-plane pass runs on it, if any.
  static Coalescer* current();
  class Scope {
   public:
    explicit Scope(Coalescer& coalescer);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Coalescer* previous_;
  };

 private:
  bool extends(std::span<const std::uint8_t> packet) const;
  void start(std::span<const std::uint8_t> packet);

  std::vector<std::uint8_t> buffer_;
  std::size_t len_ = 0;
  std::size_t headers_ = 0;  // IP and TCP header bytes of the open super-packet
  std::size_t ip_len_ = 0;
  std::uint16_t segment_ = 0;  // payload bytes of its segments
  std::size_t segments_ = 0;
  std::uint32_t next_seq_ = 0;
  bool closed_ = false;  // its last segment was short or pushed: nothing more joins
};

}  // namespace orvane::virarov::dataplane::tun
