/*
 * Relays single-question DNS datagrams to the first configured upstream and turns the outcomes
 * into packets for the client. `intake` filters a packet, then answers at once or starts an
 * exchange and files it in `pending_` under a key from `alloc_id`. `poll_replies` later advances
 * the exchanges that are ready or due and passes finished ones to `finish`. The same key names an
 * exchange in `pending_` and in `ready_`, so both must change together. `earliest_deadline_`
 * spares a scan of the table while no timeout can be due.
 */
#include "core/virarov/dataplane/dns/dns_forwarder.h"

#include <algorithm>
#include <array>

#include "core/virarov/dataplane/dns/ns_group_resolver.h"

namespace orvane::virarov::dataplane::dns_forwarder {

namespace {

constexpr std::array<std::string_view, 7> kBuiltinBlocked = {"internal", "corp", "lan",    "local",
                                                             "home",     "test", "invalid"};

// Matches on whole labels: suffix "corp" covers "corp" and "a.corp" but not "xcorp". Bytes are
// compared exactly, so `name` must already be normalized.
bool under_suffix(std::string_view name, std::string_view suffix) {
  while (!suffix.empty() && (suffix.front() == ' ' || suffix.front() == '\t' ||
                             suffix.front() == '\n' || suffix.front() == '\r'))
    suffix.remove_prefix(1);
  while (!suffix.empty() && (suffix.back() == ' ' || suffix.back() == '\t' ||
                             suffix.back() == '\n' || suffix.back() == '\r'))
    suffix.remove_suffix(1);
  while (suffix.starts_with("*.")) suffix.remove_prefix(2);
  // A blank entry or a bare "*." ends up empty here and blocks nothing.
  if (suffix.empty()) return false;
  if (name == suffix) return true;
  // The strict size test keeps the index valid: for "a.corp" and "corp" it is 6 - 4 - 1 = 1, the
  // dot.
  return name.size() > suffix.size() && name.ends_with(suffix) &&
         name[name.size() - suffix.size() - 1] == '.';
}

}  // namespace

std::string normalize_name(std::string_view text) {
  return dns_packet::normalize_text(text);
}

bool is_blocked(std::string_view name, const std::vector<std::string>& extra) {
  for (auto s : kBuiltinBlocked)
    if (under_suffix(name, s)) return true;
  for (const auto& s : extra)
    if (under_suffix(name, s)) return true;
  return false;
}

std::vector<net::SocketAddress> socket_addrs_from_ips(const std::vector<net::IpAddress>& ips) {
  std::vector<net::SocketAddress> out;
  for (const auto& ip : ips) {
    if (ip.is_unspecified()) continue;
    if (ip.is_v4() && ip.v4_octets()[0] == 127) continue;
    if (ip.is_v6()) {
      std::array<std::uint8_t, 16> loopback{};
      loopback[15] = 1;
      if (ip.v6_octets() == loopback) continue;
    }
    out.push_back({ip, dns_packet::kDnsPort});
  }
  return out;
}

bool DnsForwarderCell::is_upstream(const net::SocketAddress& server) const {
  return std::find(upstreams_.begin(), upstreams_.end(), server) != upstreams_.end();
}

// Keys run from 1 to 65535 and wrap past 0. The loop ends because `intake` holds the table to
// `kMaxPending` entries, far fewer than there are keys.
std::uint16_t DnsForwarderCell::alloc_id() {
  while (true) {
    const std::uint16_t candidate = next_id_;
    next_id_ = next_id_ == 65535 ? 1 : static_cast<std::uint16_t>(next_id_ + 1);
    if (!pending_.contains(candidate)) return candidate;
  }
}

DnsForwarderCell::IntakeResult DnsForwarderCell::intake(std::span<const std::uint8_t> packet,
                                                        DnsInstant now,
                                                        const ProtectHook& udp_protect,
                                                        const ProtectHook& tcp_protect) {
  // The address is tested before the packet's form, so a malformed datagram for another host is
  // passed on, not dropped.
  if (!config_ || !dns_packet::is_udp4_to(packet, config_->ip)) return {};
  const auto v = dns_packet::view_udp4(packet);
  if (v.kind == dns_packet::UdpKind::NotUdp4) return {};
  if (v.kind == dns_packet::UdpKind::Malformed) return {Intake::Dropped, {}};
  if (v.dst_port != dns_packet::kDnsPort) return {};
  auto query = dns::Message::parse(v.payload);
  if (!query || !dns_packet::is_single_query(*query)) return {Intake::Dropped, {}};
  const dns::Question& question = query->questions.front();
  const std::string name = dns_packet::normalize_name(question.name);
  // Judged before the upstream and capacity checks, so a blocked name gets REFUSED even when
  // nothing could be forwarded.
  if (is_blocked(name, config_->blocked_suffixes))
    return {Intake::Blocked,
            dns_packet::build_error_packet(config_->ip, v.src, v.src_port, query->header.id,
                                           question, dns::rcode::kRefused)};
  auto servfail = [&] {
    return IntakeResult{Intake::Reply, dns_packet::build_servfail(config_->ip, v.src, v.src_port,
                                                                  query->header.id, question)};
  };
  if (upstreams_.empty() || pending_.size() >= kMaxPending) return servfail();
  const std::uint16_t key = alloc_id();
  const DnsInstant deadline = now + kForwardTimeout;
  // The client's id does not leave: the host's resolver may be reached over a network where
  // others could guess it. The answer gets the client's id back in `finish`.
  const Bytes upstream = dns_packet::with_id(
      v.payload, static_cast<std::uint16_t>(ns_group_resolver::os_random64()));
  auto exchange = ProtectedDnsExchange::start(upstreams_.front(), upstream, deadline, udp_protect,
                                              tcp_protect);
  // Nothing is registered yet, so a failed start leaves nothing to undo.
  if (!exchange) return servfail();
  // Must come before the exchange is moved into the table below.
  ready_.watch(key, exchange->fd(), exchange->wanted_events());
  earliest_deadline_ = std::min(earliest_deadline_, deadline);
  pending_.emplace(
      key, PendingForward{std::move(*exchange), question, v.src, v.src_port, query->header.id});
  return {Intake::Forwarded, {}};
}

// `key` must be in `pending_` and `config_` must be set; neither is checked here. `p` points into
// the entry, so the erase comes last.
void DnsForwarderCell::finish(std::uint16_t key, std::optional<DnsBytes> answer,
                              std::vector<Bytes>& out) {
  auto it = pending_.find(key);
  const PendingForward& p = it->second;
  if (answer) {
    dns_packet::set_id(*answer, p.client_id);
    if (auto packet =
            dns_packet::build_answer_packet(config_->ip, p.client, p.client_port, *answer))
      out.push_back(std::move(*packet));
  } else {
    out.push_back(
        dns_packet::build_servfail(config_->ip, p.client, p.client_port, p.client_id, p.question));
  }
  ready_.forget(key);
  pending_.erase(it);
}

std::vector<Bytes> DnsForwarderCell::poll_replies(DnsInstant now) {
  std::vector<Bytes> out;
  if (!config_ || pending_.empty()) return out;
  scratch_.clear();
  ready_.ready(scratch_);
  // With deadlines 10, 12 and 15, a call at 12 queues the first two and moves the bound to 15. A
  // bound left behind by an exchange that finished early costs just one extra scan.
  if (now >= earliest_deadline_) {
    earliest_deadline_ = DnsInstant::max();
    for (const auto& [key, p] : pending_) {
      if (p.exchange.deadline() <= now)
        scratch_.push_back(key);
      else
        earliest_deadline_ = std::min(earliest_deadline_, p.exchange.deadline());
    }
  }
  // A key can be both ready and expired; sorting makes duplicates adjacent so that `unique` leaves
  // one.
  std::sort(scratch_.begin(), scratch_.end());
  scratch_.erase(std::unique(scratch_.begin(), scratch_.end()), scratch_.end());
  for (const std::uint64_t k : scratch_) {
    const auto key = static_cast<std::uint16_t>(k);
    auto it = pending_.find(key);
    if (it == pending_.end()) continue;
    auto result = it->second.exchange.poll(now);
    if (std::holds_alternative<ProtectedDnsExchange::Pending>(result)) {
      // The socket and events are read again, as the poll may have changed them.
      ready_.watch(key, it->second.exchange.fd(), it->second.exchange.wanted_events());
      continue;
    }
    // `finish` erases the entry, so `it` must not be used afterwards.
    if (auto* answer = std::get_if<DnsBytes>(&result))
      finish(key, std::move(*answer), out);
    else
      finish(key, std::nullopt, out);
  }
  return out;
}

void DnsForwarderCell::drop_all() {
  for (const auto& [key, p] : pending_) ready_.forget(key);
  pending_.clear();
  earliest_deadline_ = DnsInstant::max();
}

void DnsForwarderCell::set_config(std::optional<DnsForwarderConfig> config) {
  // Replacing one config with another keeps the exchanges running; their replies then carry the
  // new address.
  if (!config) drop_all();
  config_ = std::move(config);
}

void DnsForwarderCell::set_upstreams(std::vector<net::SocketAddress> upstreams) {
  // Order counts too: a reordered list is a different one, and its first entry is where queries
  // go.
  if (upstreams != upstreams_) drop_all();
  upstreams_ = std::move(upstreams);
}

}  // namespace orvane::virarov::dataplane::dns_forwarder
