#include "core/virarov/dataplane/dns/dns_interceptor.h"

#include <algorithm>

#include "core/virarov/dataplane/dns/ns_group_resolver.h"
#include "core/virarov/dataplane/udp/packet.h"
#include "lib/dns/rdata.h"
#include "lib/dns/wire.h"

namespace orvane::virarov::dataplane::dns_interceptor {

InterceptorConfig interceptor_config_from_activation(
    const model::event::DnsInterceptorActivation& a) {
  InterceptorConfig c;
  for (const auto& b : a.bindings) {
    if (!b.dns_address.is_v4()) continue;
    Pattern p;
    if (b.pattern.starts_with("*.")) {
      p.wildcard = true;
      p.name = b.pattern.substr(2);
    } else {
      p.name = b.pattern;
    }
    c.bindings.emplace_back(std::move(p), RouterBinding{b.peer, b.dns_address.v4_octets()});
  }
  c.generation = a.generation;
  if (a.intercept_ip.is_v4()) c.intercept_ip = a.intercept_ip.v4_octets();
  if (a.source_ip.is_v4()) c.source_ip = a.source_ip.v4_octets();
  return c;
}

std::vector<Ipv4> a_records(const std::vector<dns::Record>& records) {
  return dns::a_addresses(records);
}

namespace {

constexpr std::uint16_t kSvcb = 64;
constexpr std::uint16_t kHttps = 65;

bool is_service_record(const dns::Record& r) {
  return r.rtype == kSvcb || r.rtype == kHttps;
}

// The address hints of an SVCB or HTTPS record (RFC 9460: "ipv4hint" and "ipv6hint"), which a
// client may connect to as it would to A and AAAA records; absent when the record cannot be read
// whole, since a laxer reader than ours might still find a hint in it.
std::optional<std::vector<net::IpAddress>> service_hints(const dns::Record& r) {
  std::vector<net::IpAddress> out;
  if (!is_service_record(r)) return out;
  const auto& d = r.rdata;
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(d[i]); };
  std::size_t at = 2;  // past the priority
  // The target name, never compressed.
  for (;;) {
    if (at >= d.size()) return std::nullopt;
    const auto length = byte(at);
    ++at;
    if (length == 0) break;
    if (length > 63) return std::nullopt;
    at += length;
  }
  while (at < d.size()) {
    if (at + 4 > d.size()) return std::nullopt;
    const auto key = static_cast<std::uint16_t>((byte(at) << 8) | byte(at + 1));
    const std::size_t length = static_cast<std::size_t>((byte(at + 2) << 8) | byte(at + 3));
    at += 4;
    if (at + length > d.size()) return std::nullopt;
    if ((key == 4 && length % 4 != 0) || (key == 6 && length % 16 != 0)) return std::nullopt;
    if (key == 4) {
      for (std::size_t i = 0; i + 4 <= length; i += 4)
        out.push_back(net::IpAddress::v4(
            {byte(at + i), byte(at + i + 1), byte(at + i + 2), byte(at + i + 3)}));
    } else if (key == 6) {
      for (std::size_t i = 0; i + 16 <= length; i += 16) {
        std::array<std::uint8_t, 16> bytes{};
        for (std::size_t j = 0; j < 16; ++j) bytes[j] = byte(at + i + j);
        out.push_back(net::IpAddress::v6(bytes));
      }
    }
    at += length;
  }
  return out;
}

// The address of an A or AAAA record, whatever class it claims: the client's resolver may not
// look at the class, so neither does the judging of what it may have.
std::optional<net::IpAddress> address_of(const dns::Record& r) {
  if (r.rtype == dns::type::kA) {
    if (const auto ip = dns::read_a(r)) return net::IpAddress::v4(*ip);
  } else if (r.rtype == dns::type::kAaaa) {
    if (const auto ip = dns::read_aaaa(r)) return net::IpAddress::v6(*ip);
  }
  return std::nullopt;
}

// A service record we cannot read whole: a laxer reader might still take an address from it, so
// it never reaches the client. (The message's parse already refuses address records of the wrong
// length.)
bool unreadable(const dns::Record& r) {
  return !service_hints(r);
}

// Whether any record of `answer` is unreadable: such an answer is never delivered as the router
// wrote it.
bool unreadable_record(const dns::Message& answer) {
  for (const auto* section : {&answer.answers, &answer.authorities, &answer.additionals}) {
    for (const auto& r : *section) {
      if (unreadable(r)) return true;
    }
  }
  return false;
}

}  // namespace

std::vector<net::IpAddress> other_addresses(const dns::Message& answer) {
  std::vector<net::IpAddress> out;
  // An address the answer section names for the name is judged as the name's wherever else the
  // answer repeats it (glue on the same host, a hint): withholding it as another's would take it
  // from the answer too.
  const auto own = a_records(answer.answers);
  const auto is_own = [&](const net::IpAddress& ip) {
    return ip.is_v4() && std::find(own.begin(), own.end(), ip.v4_octets()) != own.end();
  };
  const auto take = [&](const std::vector<dns::Record>& records, bool a_too) {
    for (const auto& r : records) {
      if (const auto hints = service_hints(r)) {
        for (const auto& hint : *hints)
          if (!is_own(hint)) out.push_back(hint);
      }
      const auto ip = address_of(r);
      if (ip && (a_too || !ip->is_v4()) && !is_own(*ip)) out.push_back(*ip);
    }
  };
  take(answer.answers, false);
  take(answer.authorities, true);
  take(answer.additionals, true);
  return out;
}

std::optional<Bytes> without_addresses(std::span<const std::uint8_t> message,
                                       const std::vector<net::IpAddress>& withheld,
                                       std::size_t limit) {
  auto parsed = dns::Message::parse(message);
  if (!parsed) return std::nullopt;
  for (auto* section : {&parsed->answers, &parsed->authorities, &parsed->additionals}) {
    std::erase_if(*section, [&](const dns::Record& r) {
      // A service record goes when it cannot be read whole, or with any hint of it withheld.
      if (unreadable(r)) return true;
      const auto hints = service_hints(r);
      for (const auto& hint : hints.value_or(std::vector<net::IpAddress>{})) {
        if (std::find(withheld.begin(), withheld.end(), hint) != withheld.end()) return true;
      }
      const auto ip = address_of(r);
      return ip && std::find(withheld.begin(), withheld.end(), *ip) != withheld.end();
    });
  }
  // An answer left with no address keeps the rest as the router wrote it (its NOERROR, its
  // CNAME chain and SOA): no data for the type, which every stub resolver takes at once, where a
  // SERVFAIL would have it try again and again.
  auto encoded = parsed->encode_to_fit(std::max<std::size_t>(limit, kMinClientLimit));
  if (!encoded) return std::nullopt;
  return std::move(*encoded);
}

std::size_t client_limit(const dns::Message& query) {
  const auto* opt = query.opt();
  return opt ? std::max<std::size_t>(opt->rclass, kMinClientLimit) : kMinClientLimit;
}

std::optional<UnreachableQuery> quoted_query(std::span<const std::uint8_t> p) {
  // An ICMPv4 destination unreachable: IPv4 header, type, code, checksum, 4 unused bytes, then
  // the IPv4 header and first 8 bytes of the datagram it could not deliver.
  if (p.size() < 20 || (p[0] >> 4) != 4 || p[9] != 1) return std::nullopt;
  const std::size_t ihl = std::size_t{p[0] & 0x0Fu} * 4;
  if (ihl < 20 || p.size() < ihl + 8 + 20 + 8) return std::nullopt;
  if ((p[6] & 0x3F) != 0 || p[7] != 0) return std::nullopt;  // a fragment
  const auto* icmp = p.data() + ihl;
  if (icmp[0] != 3 || icmp[1] != 3) return std::nullopt;
  const auto* inner = icmp + 8;
  const std::size_t inner_ihl = std::size_t{inner[0] & 0x0Fu} * 4;
  if ((inner[0] >> 4) != 4 || inner_ihl < 20 || inner[9] != 17) return std::nullopt;
  if (p.size() < ihl + 8 + inner_ihl + 8) return std::nullopt;
  const auto* udp = inner + inner_ihl;
  UnreachableQuery q;
  std::copy(p.begin() + 12, p.begin() + 16, q.from.begin());
  std::copy(p.begin() + 16, p.begin() + 20, q.to.begin());
  std::copy(inner + 12, inner + 16, q.source.begin());
  std::copy(inner + 16, inner + 20, q.server.begin());
  q.source_port = static_cast<std::uint16_t>((udp[0] << 8) | udp[1]);
  q.server_port = static_cast<std::uint16_t>((udp[2] << 8) | udp[3]);
  return q;
}

std::uint32_t a_records_ttl(const std::vector<dns::Record>& records) {
  // A TTL with its top bit set means zero, as a client reads it.
  std::uint32_t ttl = 0;
  for (const auto& r : records)
    if (dns::read_a(r) && r.ttl <= 0x7FFFFFFFu) ttl = std::max(ttl, r.ttl);
  return ttl;
}

void clamp_address_ttls(std::vector<std::uint8_t>& message, std::uint32_t ceiling) {
  const std::span<const std::uint8_t> b(message);
  if (b.size() < 12) return;
  const std::size_t questions = dns::wire::get16(b, 4);
  // Every section's A records, whatever class they claim: a client may ignore the class, and
  // may keep glue that repeats an answer's address as long as the answer itself.
  const std::size_t records =
      std::size_t{dns::wire::get16(b, 6)} + dns::wire::get16(b, 8) + dns::wire::get16(b, 10);
  std::size_t pos = 12;
  for (std::size_t i = 0; i < questions; ++i) {
    if (!dns::wire::read_name(b, pos) || pos + 4 > b.size()) return;
    pos += 4;
  }
  for (std::size_t i = 0; i < records; ++i) {
    if (!dns::wire::read_name(b, pos) || pos + 10 > b.size()) return;
    const auto type = dns::wire::get16(b, pos);
    const auto ttl = dns::wire::get32(b, pos + 4);
    const std::size_t length = dns::wire::get16(b, pos + 8);
    if (type == dns::type::kA && ttl > ceiling && ttl <= 0x7FFFFFFFu) {
      for (int k = 0; k < 4; ++k) message[pos + 4 + k] = std::uint8_t(ceiling >> (24 - 8 * k));
    }
    pos += 10 + length;
    if (pos > b.size()) return;
  }
}

DnsInterceptorCell::DnsInterceptorCell(RandomSource random)
    : random_(random ? std::move(random) : RandomSource(ns_group_resolver::os_random64)) {}

const PendingQuery* DnsInterceptorCell::pending(std::uint16_t port) const {
  auto it = pending_.find(port);
  return it == pending_.end() ? nullptr : &it->second;
}

bool DnsInterceptorCell::from_other_router(std::uint16_t port, const std::string& peer) const {
  auto it = pending_.find(port);
  return it != pending_.end() && it->second.peer != peer;
}

bool DnsInterceptorCell::awaits(const std::string& peer, const Ipv4& router) const {
  return std::any_of(pending_.begin(), pending_.end(), [&](const auto& entry) {
    return entry.second.router == router && entry.second.peer == peer;
  });
}

const RouterBinding* DnsInterceptorCell::match(const std::string& name) const {
  return matcher_.best_match(name);
}

std::uint16_t DnsInterceptorCell::alloc_port(std::uint64_t draw) const {
  // A random port; the next free one when it is taken (at most 2048 of 40000 are).
  const auto start = static_cast<std::uint32_t>(draw) % kPortSpan;  // the id takes the top bits
  for (std::uint32_t i = 0; i < kPortSpan; ++i) {
    const auto candidate = static_cast<std::uint16_t>(kFirstPort + (start + i) % kPortSpan);
    if (!pending_.contains(candidate)) return candidate;
  }
  return kFirstPort;  // unreachable while the table holds at most 2048 entries
}

std::optional<std::uint16_t> DnsInterceptorCell::find_dedup(const Ipv4& client,
                                                            std::uint16_t client_port,
                                                            std::uint16_t id,
                                                            const std::string& name) const {
  for (const auto& [port, q] : pending_)
    if (q.client_port == client_port && q.query_id == id && q.client == client && q.name == name)
      return port;
  return std::nullopt;
}

EgressDecision DnsInterceptorCell::egress_classify(std::span<const std::uint8_t> packet,
                                                   DnsInstant now) {
  if (!config_ || !dns_packet::is_udp4_to(packet, config_->intercept_ip)) return Pass{};
  const auto v = dns_packet::view_udp4(packet);
  if (v.kind != dns_packet::UdpKind::Ok || v.dst_port != dns_packet::kDnsPort) return Pass{};
  auto query = dns::Message::parse(v.payload);
  if (!query || !dns_packet::is_single_query(*query)) return Pass{};
  const dns::Question& question = query->questions.front();
  const std::string name = dns_packet::normalize_name(question.name);
  const RouterBinding* binding = match(name);
  if (!binding) return Pass{};
  const std::uint16_t id = query->header.id;
  auto servfail = [&] {
    return Respond{
        dns_packet::build_servfail(config_->intercept_ip, v.src, v.src_port, id, question)};
  };
  // Domain-routed names are reached over IPv4 only: a AAAA query has no data, at once (a stub
  // resolver asking A and AAAA together takes the A answer's addresses and stops).
  if (question.qtype == dns::type::kAaaa) {
    auto none = dns::Message::response_to(*query, dns::rcode::kNoError);
    none.header.ra = true;
    if (query->opt()) none.additionals.push_back(dns::opt_record(kAnnouncedUdpSize));
    auto payload = none.encode();
    if (!payload) return servfail();
    auto packet = packet::build_udp_ipv4(config_->intercept_ip, dns_packet::kDnsPort, v.src,
                                         v.src_port, *payload);
    if (!packet) return servfail();
    return Respond{std::move(*packet)};
  }
  if (auto dup = find_dedup(v.src, v.src_port, id, name))
    pending_.erase(*dup);
  else if (pending_.size() > kMaxPending - 1)
    return servfail();
  const std::uint64_t draw = random_();
  const std::uint16_t port = alloc_port(draw);
  const auto upstream_id = static_cast<std::uint16_t>(draw >> 48);
  auto rewritten = packet::build_udp_ipv4(config_->source_ip, port, binding->ip, kRouterDnsPort,
                                          dns_packet::with_id(v.payload, upstream_id));
  if (!rewritten) return Pass{};  // cannot happen: the payload came in one datagram
  PendingQuery q;
  q.name = name;
  q.peer = binding->peer;
  q.deadline = now + kPendingTimeout;
  q.question = question;
  q.generation = config_->generation;
  q.client = v.src;
  q.router = binding->ip;
  q.client_port = v.src_port;
  q.query_id = id;
  q.upstream_id = upstream_id;
  q.client_limit = client_limit(*query);
  pending_.emplace(port, std::move(q));
  if (names_.size() < kMaxNames || names_.contains(name)) names_[name] = *binding;
  return Forward{std::move(*rewritten), binding->peer};
}

DecapOutcome DnsInterceptorCell::unreachable(const UnreachableQuery& u, DnsInstant now) {
  auto it = pending_.find(u.source_port);
  // Only the router's own host, about the query as it was sent, before any answer came; any
  // other goes on to whatever program sent the datagram.
  if (it == pending_.end() || it->second.held || u.from != it->second.router ||
      u.server != it->second.router || u.source != config_->source_ip ||
      u.server_port != kRouterDnsPort)
    return NotOurs{};
  const PendingQuery& q = it->second;
  std::optional<Bytes> out;
  if (q.refresh)
    refresh_due_[q.name] = now + kRefreshRetry;
  else
    out = dns_packet::build_servfail(config_->intercept_ip, q.client, q.client_port, q.query_id,
                                     q.question);
  pending_.erase(it);
  if (!out) return Consumed{};
  return Deliver{std::move(*out)};
}

DecapOutcome DnsInterceptorCell::decap_correlate(std::span<const std::uint8_t> packet,
                                                 DnsInstant now) {
  if (!config_) return NotOurs{};
  // The router's DNS port closed: its host says so at once, and so does the client's answer.
  if (const auto u = quoted_query(packet); u && u->to == config_->source_ip)
    return unreachable(*u, now);
  if (!dns_packet::is_udp4_to(packet, config_->source_ip)) return NotOurs{};
  const auto v = dns_packet::view_udp4(packet);
  if (v.kind != dns_packet::UdpKind::Ok || v.src_port != kRouterDnsPort) return NotOurs{};
  auto it = pending_.find(v.dst_port);
  if (it == pending_.end() || v.src != it->second.router) return Consumed{};
  PendingQuery& q = it->second;
  auto answer = dns::Message::parse(v.payload);
  if (!answer) {
    // The router's answer to this very query (its id, a response) that cannot be read: an
    // error for the client at once rather than a wait for an answer that will not come.
    const auto header = dns::peek_header(v.payload);
    if (!header || !header->header.qr || header->header.id != q.upstream_id || q.held)
      return Consumed{};
    std::optional<Bytes> out;
    if (q.refresh)
      refresh_due_[q.name] = now + kRefreshRetry;
    else
      out = dns_packet::build_servfail(config_->intercept_ip, q.client, q.client_port,
                                       q.query_id, q.question);
    pending_.erase(it);
    if (!out) return Consumed{};
    return Deliver{std::move(*out)};
  }
  if (!dns_packet::answers(*answer, q.upstream_id, dns::opcode::kQuery, q.question)) {
    // The router's reply to this very query with no question in it: the client hears at once,
    // with its own question. Cut short before its question (TC and nothing after it but EDNS) it
    // asks again over TCP; the router's error with nothing else is passed on; nothing at all is an
    // error, never a wait for an answer that will not come. A reply naming another question is
    // not this query's.
    const auto& h = answer->header;
    const bool bare =
        answer->questions.empty() && answer->answers.empty() && answer->authorities.empty() &&
        std::all_of(answer->additionals.begin(), answer->additionals.end(),
                    [](const dns::Record& r) { return r.rtype == dns::type::kOpt; });
    if (!h.qr || h.id != q.upstream_id || !bare || q.held) return Consumed{};
    std::optional<Bytes> out;
    if (h.tc || h.rcode != dns::rcode::kNoError) {
      dns::Message cut;
      cut.header = h;
      cut.header.id = q.query_id;
      cut.header.opcode = dns::opcode::kQuery;
      cut.questions.push_back(q.question);
      if (auto payload = cut.encode()) {
        if (auto built = packet::build_udp_ipv4(config_->intercept_ip, dns_packet::kDnsPort,
                                                q.client, q.client_port, *payload))
          out = std::move(*built);
      }
    }
    if (!out)
      out = dns_packet::build_servfail(config_->intercept_ip, q.client, q.client_port,
                                       q.query_id, q.question);
    const bool refresh = q.refresh;
    if (refresh) refresh_due_[q.name] = now + kRefreshRetry;
    pending_.erase(it);
    if (refresh) return Consumed{};
    return Deliver{std::move(*out)};
  }
  auto reply = packet::build_udp_ipv4(config_->intercept_ip, dns_packet::kDnsPort, q.client,
                                      q.client_port, dns_packet::with_id(v.payload, q.query_id));
  if (!reply) return Consumed{};
  auto ips = a_records(answer->answers);
  auto others = other_addresses(*answer);
  // Any address held until the control plane has said which of them the client may have.
  const bool rewrite = unreadable_record(*answer);
  if (!ips.empty() || !others.empty()) {
    auto message = dns_packet::with_id(v.payload, q.query_id);
    clamp_address_ttls(message, kMaxAddressTtl);
    q.held = Held{std::move(message), ips, rewrite};
    q.deadline = now + kPendingTimeout;
    return Resolved{std::move(ips),   q.name,     q.peer,
                    q.generation,     v.dst_port, a_records_ttl(answer->answers),
                    std::move(others)};
  }
  const bool refresh = q.refresh;
  const std::string name = q.name;
  if (!refresh && rewrite) {
    // Its unreadable record left out, or an error when what is left cannot be written.
    std::optional<Bytes> out;
    if (const auto message =
            without_addresses(dns_packet::with_id(v.payload, q.query_id), {}, q.client_limit)) {
      auto packet = packet::build_udp_ipv4(config_->intercept_ip, dns_packet::kDnsPort, q.client,
                                           q.client_port, *message);
      if (packet) out = std::move(*packet);
    }
    if (!out) {
      out = dns_packet::build_servfail(config_->intercept_ip, q.client, q.client_port, q.query_id,
                                       q.question);
    }
    pending_.erase(it);
    return Deliver{std::move(*out)};
  }
  pending_.erase(it);
  if (!refresh) return Deliver{std::move(*reply)};
  const auto rcode = answer->header.rcode;
  if (rcode == dns::rcode::kServFail || rcode == dns::rcode::kRefused)
    refresh_due_[name] = now + kRefreshRetry;
  return Consumed{};
}

std::optional<HeldView> DnsInterceptorCell::pending_commit(std::uint64_t generation,
                                                           std::uint16_t port) const {
  if (!config_ || generation != config_->generation) return std::nullopt;
  auto it = pending_.find(port);
  if (it == pending_.end() || it->second.generation != generation || !it->second.held)
    return std::nullopt;
  return HeldView{it->second.peer, it->second.router, config_->source_ip, it->second.held->ips};
}

std::optional<Bytes> DnsInterceptorCell::commit_release(
    std::uint16_t port, const std::vector<net::IpAddress>& withheld) {
  auto it = pending_.find(port);
  if (it == pending_.end() || !it->second.held || !config_) return std::nullopt;
  std::optional<Bytes> out;
  auto& q = it->second;
  if (!q.refresh) {
    auto message = withheld.empty() && !q.held->rewrite
                       ? std::optional<Bytes>(std::move(q.held->message))
                       : without_addresses(q.held->message, withheld, q.client_limit);
    // An answer that cannot be written again: an error at once, never a wait.
    if (message) {
      auto packet = packet::build_udp_ipv4(config_->intercept_ip, dns_packet::kDnsPort, q.client,
                                           q.client_port, *message);
      if (packet) out = std::move(*packet);
    }
    if (!out) {
      out = dns_packet::build_servfail(config_->intercept_ip, q.client, q.client_port, q.query_id,
                                       q.question);
    }
  }
  pending_.erase(it);
  return out;
}

std::vector<Forward> DnsInterceptorCell::refresh_queries(DnsInstant now, std::size_t max) {
  std::vector<Forward> out;
  if (!config_) return out;
  std::size_t room = kMaxPending > pending_.size() ? kMaxPending - pending_.size() : 0;
  room = std::min(room, max);
  std::vector<std::string> due;
  // refresh_due is ordered by name, so the first due names are the smallest.
  for (const auto& [name, at] : refresh_due_) {
    if (due.size() >= room) break;
    if (at <= now) due.push_back(name);
  }
  for (const auto& name : due) {
    refresh_due_.erase(name);
    auto parsed = dns::Name::from_text(name);
    if (!parsed) continue;
    next_refresh_id_ = static_cast<std::uint16_t>(next_refresh_id_ + 1);
    auto query = dns::Message::query(next_refresh_id_, std::move(*parsed), dns::type::kA).encode();
    if (!query) continue;
    auto packet = packet::build_udp_ipv4(config_->source_ip, 0, config_->intercept_ip,
                                         dns_packet::kDnsPort, *query);
    if (!packet) continue;
    auto decision = egress_classify(*packet, now);
    if (auto* fwd = std::get_if<Forward>(&decision)) {
      const auto port = static_cast<std::uint16_t>((fwd->packet[20] << 8) | fwd->packet[21]);
      pending_.at(port).refresh = true;
      out.push_back(std::move(*fwd));
    }
  }
  return out;
}

std::optional<DnsInstant> DnsInterceptorCell::next_deadline() const {
  if (!config_) return std::nullopt;
  std::optional<DnsInstant> at;
  auto take = [&at](DnsInstant t) {
    if (!at || t < *at) at = t;
  };
  for (const auto& [port, q] : pending_) take(q.deadline);
  // With no room, a due refresh waits for a pending query to end.
  if (pending_.size() < kMaxPending)
    for (const auto& [name, due] : refresh_due_) take(due);
  return at;
}

std::vector<Bytes> DnsInterceptorCell::evict_expired(DnsInstant now) {
  std::vector<Bytes> out;
  if (!config_) return out;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    const PendingQuery& q = it->second;
    if (q.refresh)
      refresh_due_[q.name] = now + kRefreshRetry;
    else
      out.push_back(dns_packet::build_servfail(config_->intercept_ip, q.client, q.client_port,
                                               q.query_id, q.question));
    it = pending_.erase(it);
  }
  return out;
}

void DnsInterceptorCell::drain_pending(const Ipv4& reply_from, const InterceptorConfig* rematch,
                                       DnsInstant now, std::vector<Bytes>& out) {
  control::domain_match::DomainMatcher<RouterBinding> new_matcher;
  if (rematch) new_matcher = control::domain_match::DomainMatcher<RouterBinding>(rematch->bindings);
  for (const auto& [port, q] : pending_) {
    if (rematch && new_matcher.best_match(q.name)) refresh_due_[q.name] = now;
    if (!q.refresh)
      out.push_back(
          dns_packet::build_servfail(reply_from, q.client, q.client_port, q.query_id, q.question));
  }
  pending_.clear();
}

std::vector<Bytes> DnsInterceptorCell::set_config(std::optional<InterceptorConfig> config,
                                                  DnsInstant now) {
  std::vector<Bytes> out;
  if (!config) {
    refresh_due_.clear();
    if (config_) drain_pending(config_->intercept_ip, nullptr, now, out);
    pending_.clear();
    config_.reset();
    matcher_ = {};
    return out;
  }
  control::domain_match::DomainMatcher<RouterBinding> matcher(config->bindings);
  for (const auto& [name, old] : names_) {
    const RouterBinding* now_bound = matcher.best_match(name);
    if (now_bound && (!config_ || !(*now_bound == old))) refresh_due_[name] = now;
  }
  if (config_ && config_->generation != config->generation)
    drain_pending(config->intercept_ip, &*config, now, out);
  for (auto it = refresh_due_.begin(); it != refresh_due_.end();)
    it = matcher.best_match(it->first) ? std::next(it) : refresh_due_.erase(it);
  config_ = std::move(config);
  matcher_ = std::move(matcher);
  return out;
}

}  // namespace orvane::virarov::dataplane::dns_interceptor
