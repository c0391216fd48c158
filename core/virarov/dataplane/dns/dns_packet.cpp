/*
 * Reads IPv4/UDP datagrams in place, brings names to a comparable form and builds the DNS replies
 * a tunnel client receives. Parsing yields a view whose payload points into the caller's packet,
 * so the packet must outlive the view. On the way back a reply payload is encoded first and then
 * wrapped in a datagram from port 53, with SERVFAIL as the fallback for an answer that cannot be
 * wrapped. The functions keep no state between calls.
 */
#include "core/virarov/dataplane/dns/dns_packet.h"

#include "core/virarov/dataplane/udp/packet.h"

namespace orvane::virarov::dataplane::dns_packet {

// The kind follows the checks: NotUdp4 until the IP header is whole and names UDP, Malformed once
// the addresses are copied, Ok when ports and payload are set. On an earlier return the ports are
// zero and the payload is empty.
UdpView view_udp4(std::span<const std::uint8_t> p) {
  UdpView v;
  if (p.size() < 20 || (p[0] >> 4) != 4) return v;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || p.size() < ihl || p[9] != 17) return v;
  std::copy(p.begin() + 12, p.begin() + 16, v.src.begin());
  std::copy(p.begin() + 16, p.begin() + 20, v.dst.begin());
  v.kind = UdpKind::Malformed;
  // The mask keeps the more-fragments bit and the upper offset bits but not don't-fragment: 0x40
  // in byte 6 passes, 0x20 marks a fragment.
  const bool fragment = (p[6] & 0x3F) != 0 || p[7] != 0;
  if (fragment || p.size() - ihl < 8) return v;
  const std::uint8_t* u = p.data() + ihl;
  const std::size_t udp_len = (std::size_t{u[4]} << 8) | u[5];
  // Bytes past the UDP length are left out: in a 60-byte packet with a 20-byte IP header and UDP
  // length 32, the payload is the 24 bytes from offset 28.
  if (udp_len < 8 || udp_len > p.size() - ihl) return v;
  v.src_port = static_cast<std::uint16_t>((u[0] << 8) | u[1]);
  v.dst_port = static_cast<std::uint16_t>((u[2] << 8) | u[3]);
  v.payload = p.subspan(ihl + 8, udp_len - 8);
  v.kind = UdpKind::Ok;
  return v;
}

namespace {
char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
}  // namespace

std::string normalize_text(std::string_view text) {
  if (text.empty() || text == ".") return {};
  if (text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

// White space goes before the dots, since a space after the last dot would hide it:
// "Corp.Example.. " becomes "corp.example".
std::string normalize_group_text(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string normalize_name(const dns::Name& name) {
  return normalize_text(name.to_text());
}

void set_id(Bytes& message, std::uint16_t id) {
  if (message.size() < 2) return;
  message[0] = static_cast<std::uint8_t>(id >> 8);
  message[1] = static_cast<std::uint8_t>(id);
}

Bytes with_id(std::span<const std::uint8_t> message, std::uint16_t id) {
  Bytes out(message.begin(), message.end());
  set_id(out, id);
  return out;
}

bool is_single_query(const dns::Message& m) {
  return !m.header.qr && !m.header.tc && m.questions.size() == 1;
}

bool answers(const dns::Message& a, std::uint16_t id, std::uint8_t opcode,
             const dns::Question& question) {
  // The count is tested before front(), which is undefined on an empty vector.
  return a.header.qr && a.header.id == id && a.header.opcode == opcode && a.questions.size() == 1 &&
         a.questions.front() == question;
}

Bytes error_payload(std::uint16_t id, std::uint8_t opcode, const dns::Question& question,
                    std::uint8_t rcode) {
  auto encoded = dns::Message::error_response(id, opcode, question, rcode).encode();
  return encoded ? std::move(*encoded) : Bytes{};
}

Bytes servfail_payload(std::uint16_t id, std::uint8_t opcode, const dns::Question& question) {
  return error_payload(id, opcode, question, dns::rcode::kServFail);
}

Bytes build_error_packet(const Ipv4& src, const Ipv4& client, std::uint16_t client_port,
                         std::uint16_t id, const dns::Question& question, std::uint8_t rcode) {
  const Bytes payload = error_payload(id, dns::opcode::kQuery, question, rcode);
  // A question is at most 259 bytes, so the packet always fits.
  return *packet::build_udp_ipv4(src, kDnsPort, client, client_port, payload);
}

Bytes build_servfail(const Ipv4& src, const Ipv4& client, std::uint16_t client_port,
                     std::uint16_t id, const dns::Question& question) {
  return build_error_packet(src, client, client_port, id, question, dns::rcode::kServFail);
}

std::optional<Bytes> build_answer_packet(const Ipv4& src, const Ipv4& client,
                                         std::uint16_t client_port,
                                         std::span<const std::uint8_t> payload) {
  if (auto built = packet::build_udp_ipv4(src, kDnsPort, client, client_port, payload))
    return std::move(*built);
  auto parsed = dns::Message::parse(payload);
  if (!parsed || parsed->questions.size() != 1) return std::nullopt;
  // The id and question are taken from the payload, so it must already carry the client's id for
  // the client to match the SERVFAIL.
  const Bytes servfail =
      servfail_payload(parsed->header.id, parsed->header.opcode, parsed->questions.front());
  auto built = packet::build_udp_ipv4(src, kDnsPort, client, client_port, servfail);
  if (!built) return std::nullopt;
  return std::move(*built);
}

}  // namespace orvane::virarov::dataplane::dns_packet
