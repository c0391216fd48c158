// Packets, a fake data plane behind the DNS cells' seam, and a manual clock, shared by the
// tunnel DNS tests.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/virarov/dataplane/dns/tunnel_dns.h"
#include "core/virarov/dataplane/udp/packet.h"
#include "lib/async/manual_clock.h"
#include "lib/dns/message.h"
#include "lib/dns/rdata.h"

namespace dnstest {

using Bytes = std::vector<std::uint8_t>;
using Ipv4 = std::array<std::uint8_t, 4>;
namespace dataplane = orvane::virarov::dataplane;
namespace ev = orvane::virarov::model::event;

// The name must be valid DNS text, since the parse result is used unchecked; `encode` and `udp`
// likewise expect input that can be built.
inline dns::Message query_msg(std::uint16_t id, const std::string& name,
                              std::uint16_t qtype = dns::type::kA) {
  return dns::Message::query(id, *dns::Name::from_text(name), qtype);
}

inline Bytes encode(const dns::Message& m) {
  return *m.encode();
}

inline Bytes udp(const Ipv4& src, std::uint16_t sport, const Ipv4& dst, std::uint16_t dport,
                 const Bytes& payload) {
  return *dataplane::packet::build_udp_ipv4(src, sport, dst, dport, payload);
}

inline Bytes query_packet(const Ipv4& src, std::uint16_t sport, const Ipv4& dst,
                          const std::string& name, std::uint16_t qtype = dns::type::kA,
                          std::uint16_t id = 0x1234) {
  return udp(src, sport, dst, 53, encode(query_msg(id, name, qtype)));
}

// The DNS message of an IPv4/UDP packet, with its addresses.
struct Seen {
  dataplane::dns_packet::UdpView view;
  dns::Message message;
};
// Empty both when the packet is not a well-formed IPv4/UDP one and when its payload is not a DNS
// message, so a caller cannot tell the two apart.
inline std::optional<Seen> parse_packet(const Bytes& packet) {
  auto v = dataplane::dns_packet::view_udp4(packet);
  if (v.kind != dataplane::dns_packet::UdpKind::Ok) return std::nullopt;
  auto m = dns::Message::parse(v.payload);
  if (!m) return std::nullopt;
  return Seen{v, std::move(*m)};
}

// An answer to `query` with the given A records (or rcode).
inline dns::Message answer_to(const dns::Message& query, std::vector<Ipv4> ips,
                              std::uint8_t rcode = dns::rcode::kNoError) {
  // The query needs at least one question, whose name owns the records. An empty `ips` gives a
  // reply without answers, as for an error rcode.
  auto a = dns::Message::response_to(query, rcode);
  for (const auto& ip : ips) a.answers.push_back(dns::a_record(query.questions[0].name, 60, ip));
  return a;
}

// A DNS message written field by field, so that names may point anywhere.
struct Wire {
  Bytes b;
  // In header order: question, answer, authority, additional. Records are numbered from the answer
  // section, hence the `section + 1` in `record`.
  std::uint16_t counts[4] = {};
  std::size_t at() const { return b.size(); }
  void u8(unsigned v) { b.push_back(static_cast<std::uint8_t>(v)); }
  void u16(unsigned v) {
    u8(v >> 8);
    u8(v & 0xFF);
  }
  void u32(std::uint32_t v) {
    u16(v >> 16);
    u16(v & 0xFFFF);
  }
  // One length byte and then the text, the form of a label; nothing here checks the length.
  void text(std::string_view s) {
    u8(static_cast<unsigned>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  // The labels of `labels` ("a.b"), then a pointer to `to` or the root; where the name starts.
  std::size_t name(std::string_view labels, std::optional<std::size_t> to = std::nullopt) {
    // "a.corp.example" becomes 1 a, 4 corp, 7 example and a zero, 16 bytes in all. With empty
    // `labels` and a target, only the pointer is written.
    const std::size_t start = at();
    while (!labels.empty()) {
      const auto dot = labels.find('.');
      text(labels.substr(0, dot));
      labels = dot == std::string_view::npos ? std::string_view{} : labels.substr(dot + 1);
    }
    if (to)
      u16(0xC000 | static_cast<unsigned>(*to));
    else
      u8(0);
    return start;
  }
  // The two top bits mark a pointer and leave 14 for the offset, so `to` must stay below 0x4000;
  // offset 12 is written as C0 0C.
  void pointer(std::size_t to) { u16(0xC000 | static_cast<unsigned>(to)); }
  // A record in `section` (0 answer, 1 authority, 2 additional); `data` writes its data, whose
  // length is filled in after.
  void record(int section, const std::function<void()>& owner, unsigned type,
              const std::function<void()>& data) {
    owner();
    u16(type);
    u16(1);
    u32(60);
    // The length is not known until `data` has run, so two zero bytes hold its place. For an A
    // record the end lies 6 bytes past `length_at`, and taking off the field's own 2 leaves 4.
    const std::size_t length_at = at();
    u16(0);
    data();
    const std::size_t length = at() - length_at - 2;
    b[length_at] = static_cast<std::uint8_t>(length >> 8);
    b[length_at + 1] = static_cast<std::uint8_t>(length);
    ++counts[section + 1];
  }
  void a(int section, std::size_t owner, Ipv4 ip) {
    record(section, [&] { pointer(owner); }, dns::type::kA, [&] {
      for (auto x : ip) u8(x);
    });
  }
  // Where the question's name starts.
  static constexpr std::size_t kQuestionName = 12;
  // The header and the question (`name`, type A, class IN); records follow.
  void start(std::uint16_t id, unsigned flags = 0x8180, std::string_view name_text = "a.corp.example",
             unsigned qtype = dns::type::kA) {
    // Must be the first write into an empty buffer: `kQuestionName` counts on the id, the flags
    // and four counts filling bytes 0 to 11. The counts stay zero until `finish`.
    u16(id);
    u16(flags);
    for (int i = 0; i < 4; ++i) u16(0);
    counts[0] = 1;
    name(name_text);
    u16(qtype);
    u16(1);
  }
  // Needs `start` to have laid down the header, and writes the counts over bytes 4 to 11; the
  // answer count, for one, goes to bytes 6 and 7. A test may change `counts` beforehand to make
  // the header disagree with the records.
  Bytes finish() {
    for (int i = 0; i < 4; ++i) {
      b[4 + 2 * i] = static_cast<std::uint8_t>(counts[i] >> 8);
      b[5 + 2 * i] = static_cast<std::uint8_t>(counts[i]);
    }
    return b;
  }
};

// Keeps copies of what the cells send, in order, and lets a test steer the replies through
// `routes`, `allow` and `accept_events`. Nothing is locked, so it suits calls from one thread at a
// time.
class FakeHost final : public dataplane::TunnelDnsHost {
 public:
  void egress_to_peer(const std::string& peer, std::span<const std::uint8_t> p) override {
    egress.emplace_back(peer, Bytes(p.begin(), p.end()));
  }
  void tun_write(std::span<const std::uint8_t> p) override { tun.emplace_back(p.begin(), p.end()); }
  std::optional<std::string> route_lookup(const net::IpAddress& dst) override {
    if (!dst.is_v4()) return std::nullopt;
    auto o = dst.v4_octets();
    // Routes by /24.
    auto it = routes.find({o[0], o[1], o[2], 0});
    if (it == routes.end()) return std::nullopt;
    return it->second;
  }
  bool policy_allows_egress(const std::string&, std::span<const std::uint8_t>) override {
    return allow;
  }
  bool try_send_event(ev::EngineEvent e) override {
    // Stands for a full queue: the event is not recorded, and the caller learns of it from the
    // false.
    if (!accept_events) return false;
    events.push_back(std::move(e));
    return true;
  }

  // Copies the events of one kind in the order they came and leaves `events` as it was, so
  // repeated calls see earlier ones again.
  template <typename T>
  std::vector<T> events_of() const {
    std::vector<T> out;
    for (const auto& e : events)
      if (auto* v = e.template get_if<T>()) out.push_back(*v);
    return out;
  }

  std::vector<std::pair<std::string, Bytes>> egress;
  std::vector<Bytes> tun;
  std::map<Ipv4, std::string> routes;  // /24 prefixes
  bool allow = true;
  bool accept_events = true;
  std::vector<ev::EngineEvent> events;
};

inline net::IpAddress ip4(Ipv4 o) {
  return net::IpAddress::v4(o);
}
inline net::SocketAddress sock(Ipv4 o, std::uint16_t port) {
  return {ip4(o), port};
}

using DnsInstant = dataplane::DnsInstant;

inline dataplane::ProtectHook allow_all() {
  return [](int) { return true; };
}

}  // namespace dnstest
