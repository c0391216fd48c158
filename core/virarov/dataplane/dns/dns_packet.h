// The header checks and small builders that every tunnel DNS cell shares: reading an IPv4/UDP
// datagram without copying it, the two name normalisations, SERVFAIL answers, and the test
// that an answer belongs to a query.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/dns/message.h"

namespace orvane::virarov::dataplane::dns_packet {

using Ipv4 = std::array<std::uint8_t, 4>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint16_t kDnsPort = 53;

enum class UdpKind {
  NotUdp4,    // not a whole IPv4 header, or not UDP
  Malformed,  // IPv4 UDP, but a fragment or with an inconsistent UDP length
  Ok,
};

// An IPv4/UDP datagram seen in place. `dst` is valid for Malformed too, so a caller can tell
// whether a bad datagram was addressed to it.
struct UdpView {
  UdpKind kind = UdpKind::NotUdp4;
  Ipv4 src{};
  Ipv4 dst{};
  std::uint16_t src_port = 0;
  std::uint16_t dst_port = 0;
  std::span<const std::uint8_t> payload;  // bounded by the UDP length field
};

UdpView view_udp4(std::span<const std::uint8_t> packet);

// Whether the packet is an IPv4 UDP datagram (any shape) to `dst`: the cheap test that decides
// whether a cell looks any further.
inline bool is_udp4_to(std::span<const std::uint8_t> p, const Ipv4& dst) {
  return p.size() >= 20 && (p[0] >> 4) == 4 && (p[0] & 0x0F) >= 5 && p[9] == 17 &&
         p[16] == dst[0] && p[17] == dst[1] && p[18] == dst[2] && p[19] == dst[3];
}

// The forwarder's rule: "" and "." are empty; otherwise one trailing dot is removed and ASCII
// letters are lowered.
std::string normalize_text(std::string_view text);
// The groups' rule: white space trimmed, every trailing dot removed, ASCII letters lowered.
std::string normalize_group_text(std::string_view text);
// A parsed name by the forwarder's rule (its text form carries RFC 1035 escapes, so a label
// holding a dot never equals two labels).
std::string normalize_name(const dns::Name& name);

// A query that a cell may take: QR 0, TC 0, exactly one question.
bool is_single_query(const dns::Message& m);

// Sets a message's transaction id; one too short to hold an id is left as it is.
void set_id(Bytes& message, std::uint16_t id);
// A copy of `message` with its transaction id set to `id`.
Bytes with_id(std::span<const std::uint8_t> message, std::uint16_t id);

// An answer to the query with `id`, `opcode` and `question`: QR 1, same id, same opcode, one
// question equal by name (ignoring ASCII case), type and class.
bool answers(const dns::Message& answer, std::uint16_t id, std::uint8_t opcode,
             const dns::Question& question);

// The SERVFAIL payload: id, QR 1, opcode, every other flag clear, the question, no records.
// Empty when it cannot be encoded.
Bytes servfail_payload(std::uint16_t id, std::uint8_t opcode, const dns::Question& question);
Bytes error_payload(std::uint16_t id, std::uint8_t opcode, const dns::Question& question,
                    std::uint8_t rcode);

// A complete IPv4/UDP answer packet from `src`:53 to the client carrying `rcode` for the query,
// opcode QUERY (the forwarder's and interceptor's SERVFAIL and REFUSED answers). An answer that
// cannot be encoded travels with an empty payload.
Bytes build_error_packet(const Ipv4& src, const Ipv4& client, std::uint16_t client_port,
                         std::uint16_t id, const dns::Question& question, std::uint8_t rcode);
Bytes build_servfail(const Ipv4& src, const Ipv4& client, std::uint16_t client_port,
                     std::uint16_t id, const dns::Question& question);

// An answer payload from `src`:53 to the client. A payload too long for one IPv4 datagram is
// not cut: the client gets SERVFAIL for the question the answer carries (or nothing when the
// answer has no single question to name).
std::optional<Bytes> build_answer_packet(const Ipv4& src, const Ipv4& client,
                                         std::uint16_t client_port,
                                         std::span<const std::uint8_t> payload);

}  // namespace orvane::virarov::dataplane::dns_packet
