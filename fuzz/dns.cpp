// DNS messages, and the tunnel's DNS cells as a packet from the tunnel reaches them: the virtual
// responder's answers and the answer packets the cells build.
#include <algorithm>

#include "core/virarov/dataplane/dns/dns_packet.h"
#include "core/virarov/dataplane/dns/vdns_responder.h"
#include "fuzz/fuzz.h"
#include "lib/dns/message.h"
#include "lib/dns/rdata.h"

using orvane::fuzz::Input;
namespace dns_packet = orvane::virarov::dataplane::dns_packet;
namespace dns_responder = orvane::virarov::dataplane::dns_responder;

namespace {

constexpr dns_packet::Ipv4 kVdns{100, 64, 0, 53};

void message(std::span<const std::uint8_t> bytes) {
  auto m = dns::Message::parse(bytes);
  if (!m) return;
  for (const auto* section : {&m->answers, &m->authorities, &m->additionals}) {
    for (const auto& r : *section) {
      (void)dns::read_a(r);
      (void)dns::read_aaaa(r);
      (void)dns::read_name_data(r);
      (void)dns::read_soa(r);
      (void)dns::read_mx(r);
      (void)dns::read_srv(r);
      (void)dns::read_txt(r);
    }
  }
  (void)m->opt();
  // A parsed message encodes, with or without name compression, to bytes that parse back to
  // the same message.
  for (bool compress : {false, true}) {
    auto wire = m->encode(compress);
    if (!wire) continue;
    auto again = dns::Message::parse(*wire);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(again->questions == m->questions && again->answers == m->answers &&
               again->authorities == m->authorities && again->additionals == m->additionals);
    auto limited = m->encode_limited(512, compress);
    if (limited) FUZZ_CHECK(limited->size() <= std::max<std::size_t>(512, wire->size()));
  }
  // Sized to a receiver's limit: within it, read back whole, the question kept, and TC only
  // where an answer or authority record was left out.
  if (auto fitted = m->encode_to_fit(512)) {
    FUZZ_CHECK(fitted->size() <= 512);
    auto back = dns::Message::parse(*fitted);
    FUZZ_CHECK(back.has_value());
    FUZZ_CHECK(back->questions == m->questions);
    const bool cut = back->answers.size() < m->answers.size() ||
                     back->authorities.size() < m->authorities.size();
    FUZZ_CHECK(back->header.tc == (m->header.tc || cut));
  }
}

const dns_responder::DnsZone& zone() {
  static const auto z = dns_responder::DnsZone::make(
      {{"files.example.internal", {100, 64, 0, 3}}, {"a.example.internal", {100, 64, 0, 1}}}, 300,
      {"example.internal"});
  return z;
}

// A packet from the tunnel to the virtual responder: an answer goes back to the asker, from the
// responder's port 53, and carries a response to the same query id.
void responder(std::span<const std::uint8_t> packet, bool authoritative_only) {
  auto in = dns_packet::view_udp4(packet);
  auto r = dns_responder::respond_scoped(packet, kVdns, zone(), authoritative_only);
  if (r.outcome != dns_responder::Outcome::Reply) return;
  FUZZ_CHECK(in.kind == dns_packet::UdpKind::Ok);
  auto out = dns_packet::view_udp4(r.packet);
  FUZZ_CHECK(out.kind == dns_packet::UdpKind::Ok);
  FUZZ_CHECK(out.src == kVdns && out.src_port == dns_packet::kDnsPort);
  FUZZ_CHECK(out.dst == in.src && out.dst_port == in.src_port);
  auto answer = dns::Message::parse(out.payload);
  FUZZ_CHECK(answer.has_value());
  FUZZ_CHECK(answer->header.qr);
  FUZZ_CHECK(in.payload.size() >= 2 &&
             answer->header.id == std::uint16_t(in.payload[0] << 8 | in.payload[1]));
}

// An upstream answer payload turned into a packet for the client.
void answer_packet(std::span<const std::uint8_t> payload) {
  auto p = dns_packet::build_answer_packet(kVdns, {100, 64, 0, 9}, 5353, payload);
  if (!p) return;
  auto v = dns_packet::view_udp4(*p);
  FUZZ_CHECK(v.kind == dns_packet::UdpKind::Ok);
  FUZZ_CHECK(v.dst_port == 5353 && v.src_port == dns_packet::kDnsPort);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  switch (in.selector % 4) {
    case 0:
      message(in.bytes);
      break;
    case 1:
      responder(in.bytes, false);
      break;
    case 2:
      responder(in.bytes, true);
      break;
    default:
      answer_packet(in.bytes);
      break;
  }
  return 0;
}
