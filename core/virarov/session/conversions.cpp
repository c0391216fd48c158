/*
 * Translates between the wire-side messages of the management and signal services and the engine's
 * own types. Management updates are counted against a cap first and then converted by one template
 * that serves both the copying and the moving overloads. Outbound signalling becomes a peer key
 * with a negotiation body; inbound envelopes are checked for size and form before any event is
 * built from them, and those that fail yield no event. The functions keep no state of their own,
 * so they can be called in any order, and they report failure through optional or expected
 * results.
 */
#include "core/virarov/session/conversions.h"

#include <type_traits>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/signal_client/body.h"
#include "core/signal_client/negotiation_bounds.h"
#include "lib/ice/agent.h"
#include "lib/log/line_limiter.h"

namespace orvane::virarov::session {
namespace nm = mgmt_client::network_map;

namespace map_convert {
namespace {

// The switch has no default, so Unknown and any value outside the enum both reach the final
// return.
model::netmap::PeerManagementPresence presence(nm::PeerPresence p) {
  switch (p) {
    case nm::PeerPresence::Online:
      return model::netmap::PeerManagementPresence::Online;
    case nm::PeerPresence::Offline:
      return model::netmap::PeerManagementPresence::Offline;
    case nm::PeerPresence::Unknown:
      break;
  }
  return model::netmap::PeerManagementPresence::Unknown;
}

// A member of `Owner`'s value: moved out when the owner was handed over as an rvalue, else read.
template <typename Owner, typename T>
constexpr auto&& like(T& member) {
  // Owner is deduced as a reference type when the caller passed an lvalue and as a plain type for
  // an rvalue. Peer = const RemotePeer& therefore gives a const view that gets copied, while Peer
  // = RemotePeer gives an rvalue that can be moved from.
  if constexpr (std::is_lvalue_reference_v<Owner>) {
    return std::as_const(member);
  } else {
    return std::move(member);
  }
}

template <typename Peer>
model::netmap::RemotePeerInput remote_peer(Peer&& peer) {
  return {like<Peer>(peer.tunnel_key), like<Peer>(peer.allowed_prefixes), like<Peer>(peer.dns_name),
          like<Peer>(peer.agent_release), presence(peer.presence)};
}

template <typename Peers>
std::vector<model::netmap::RemotePeerInput> remote_peers(Peers&& peers) {
  std::vector<model::netmap::RemotePeerInput> out;
  out.reserve(peers.size());
  // The loop variable is an lvalue even when the list was handed over, so like passes the list's
  // own category on to remote_peer. Without it the moving overload would copy each peer.
  for (auto& p : peers) out.push_back(remote_peer(like<Peers>(p)));
  return out;
}

std::uint64_t peer_elements(const std::vector<nm::RemotePeer>& peers) {
  std::uint64_t n = 0;
  // A peer costs one element plus one for each allowed prefix: two peers with 3 and 0 prefixes
  // count as 5. This stops a short peer list from hiding a huge prefix list.
  for (const auto& p : peers) n += 1 + p.allowed_prefixes.size();
  return n;
}

// Takes the configuration by const reference, so DNS data is copied even when the surrounding map
// is being moved from.
model::netmap::DnsInput dns_input(const nm::DnsConfig& dns) {
  model::netmap::DnsInput out;
  out.enabled = dns.enabled;
  for (const auto& group : dns.server_groups) {
    model::netmap::NameServerGroupInput g;
    for (const auto& member : group.members) {
      // Kind 1 is UDP; another number is kept inside the protocol value, so it is not lost or
      // mistaken for UDP.
      g.nameservers.push_back({member.server_kind == 1
                                   ? model::netmap::NameServerProtocol::udp()
                                   : model::netmap::NameServerProtocol::other(member.server_kind),
                               member.ip, static_cast<std::uint64_t>(member.port)});
    }
    g.domains = group.match_domains;
    g.catch_all = group.catch_all;
    g.use_search_domains = group.use_search_domains;
    out.groups.push_back(std::move(g));
  }
  for (const auto& zone : dns.custom_zones) {
    model::netmap::CustomZoneInput z{zone.domain, {}};
    for (const auto& record : zone.records) {
      z.records.push_back({record.name, record.rdata, static_cast<std::uint64_t>(record.type)});
    }
    out.zones.push_back(std::move(z));
  }
  return out;
}

}  // namespace

model::netmap::LocalPeerInput local_peer_input(const nm::LocalPeerConfig& config) {
  return {config.tunnel_address, config.dns_address, config.dns_name, config.router_resolves_dns,
          config.on_demand_enabled};
}

namespace {

template <typename Map>
model::netmap::MapInput from_network_map(Map&& map) {
  model::netmap::MapInput out;
  // Without a local configuration, out.local_peer keeps its default, as out.dns does below when
  // the map has no DNS part.
  if (map.local_config) out.local_peer = local_peer_input(*map.local_config);
  out.peers = remote_peers(like<Map>(map.peers));
  out.offline_peers = remote_peers(like<Map>(map.offline_peers));
  out.routes.reserve(map.routes.size());
  for (auto& r : map.routes) {
    out.routes.push_back({like<Map>(r.id), like<Map>(r.prefix), like<Map>(r.router_key),
                          like<Map>(r.network_name), like<Map>(r.domains), r.route_kind, r.metric,
                          r.source_nat, r.persist_route});
  }
  out.firewall_rules = like<Map>(map.firewall_rules);
  // The count must be read before the next statement: in the moving form that statement may leave
  // the source list empty, and the count would then be 0.
  out.route_firewall_rule_count = map.route_firewall_rules.size();
  out.route_firewall_rules = like<Map>(map.route_firewall_rules);
  if (map.dns) out.dns = dns_input(*map.dns);
  out.serial = map.serial;
  out.no_other_peers = map.no_other_devices;
  out.no_firewall_rules = map.no_firewall_rules;
  out.no_route_firewall_rules = map.no_route_firewall_rules;
  return out;
}

}  // namespace

model::netmap::MapInput map_input_from_network_map(const nm::NetworkMap& map) {
  return from_network_map(map);
}

model::netmap::MapInput map_input_from_network_map(nm::NetworkMap&& map) {
  // A named rvalue parameter is itself an lvalue, so std::move is needed for the template to
  // deduce the moving form. The caller's map is left with moved-from members.
  return from_network_map(std::move(map));
}

// With a map present, the update's top-level peers are not counted, matching the conversion, which
// ignores them too. For example, one peer with 2 prefixes (3), one route with 1 domain (2) and 4
// firewall rules (4) make 9. Port forwards count toward the cap although from_network_map does not
// carry them over.
std::uint64_t element_count(const SyncUpdate& update) {
  if (!update.network_map) return peer_elements(update.peers);
  const auto& map = *update.network_map;
  std::uint64_t n = peer_elements(map.peers) + peer_elements(map.offline_peers);
  for (const auto& r : map.routes) n += 1 + r.domains.size();
  for (const auto& r : map.route_firewall_rules) {
    // Nested prefixes and domains are counted one by one, since a single rule can hold many of
    // them.
    n += 1 + r.source_prefixes.size() + r.domains.size();
  }
  n += map.firewall_rules.size() + map.port_forwards.size();
  if (map.dns) {
    for (const auto& g : map.dns->server_groups) {
      n += 1 + g.members.size() + g.match_domains.size();
    }
    for (const auto& z : map.dns->custom_zones) n += 1 + z.records.size();
  }
  return n;
}

namespace {

// Checks the cap before anything is copied or moved: a refused update is left as it came.
template <typename Update>
std::optional<model::netmap::MapInput> from_sync_update(Update&& update) {
  const auto elements = element_count(update);
  if (update.network_map) {
    // The comparison is strict, so an update of exactly 100000 elements is still accepted. One
    // element more refuses the whole update; nothing is truncated to fit.
    if (elements > kAmplificationCap) {
      spdlog::warn(
          "rejecting management map exceeding the amplification cap elements={} cap={} serial={}",
          elements, kAmplificationCap, update.network_map->serial);
      return std::nullopt;
    }
    return from_network_map(like<Update>(*update.network_map));
  }
  if (elements > kAmplificationCap) {
    spdlog::warn(
        "rejecting legacy management update exceeding the amplification cap elements={} cap={}",
        elements, kAmplificationCap);
    return std::nullopt;
  }
  // Without a map, at least one peer or a local configuration is needed for the update to yield an
  // input.
  if (update.peers.empty() && !update.local_config) return std::nullopt;
  model::netmap::MapInput out;
  if (update.local_config) out.local_peer = local_peer_input(*update.local_config);
  out.peers = remote_peers(like<Update>(update.peers));
  // This form reads only peers, the local configuration and no_other_devices from the update, so
  // the serial and both rule flags are constants. Route firewall rules are marked as absent, while
  // the other firewall list stays empty with its flag false.
  out.serial = 0;
  out.no_other_peers = update.no_other_devices;
  out.no_route_firewall_rules = true;
  out.no_firewall_rules = false;
  return out;
}

}  // namespace

std::optional<model::netmap::MapInput> map_input_from_sync_update(const SyncUpdate& update) {
  return from_sync_update(update);
}

std::optional<model::netmap::MapInput> map_input_from_sync_update(SyncUpdate&& update) {
  return from_sync_update(std::move(update));
}

}  // namespace map_convert

namespace mgmt_pump {

std::optional<std::string> signal_token(const nm::OrvaneConfig& config) {
  // A missing signal_auth and an empty token give the same result, so callers have one case to
  // handle.
  if (!config.signal_auth || config.signal_auth->token.empty()) return std::nullopt;
  return std::string(config.signal_auth->token.reveal());
}

void forward_signal_token(const nm::SyncUpdate& update, const TokenSink& sink) {
  if (!update.endpoints) return;
  // The sink runs synchronously, at most once per update, and not at all without a token, so an
  // update lacking one cannot overwrite an earlier token with an empty string.
  if (auto token = signal_token(*update.endpoints)) sink(*token);
}

void log_update_shape(const nm::SyncUpdate& update) {
  if (update.network_map) {
    const auto& map = *update.network_map;
    // Logs the serial, list sizes and flags only, which keeps keys, addresses and tokens out of
    // the log.
    spdlog::info(
        "mgmt sync update serial={} peers={} offline_peers={} routes={} firewall_rules={} "
        "has_peer_config={}",
        map.serial, map.peers.size(), map.offline_peers.size(), map.routes.size(),
        map.firewall_rules.size(), map.local_config.has_value());
    return;
  }
  spdlog::info("mgmt sync update without network map has_orvane_config={}",
               update.endpoints.has_value());
}

}  // namespace mgmt_pump

namespace signal_pump {
namespace body = signal_client::body;

namespace {

tl::expected<Negotiation, std::string> session_negotiation(
    bool offer, const model::event::OfferAnswer& payload) {
  body::SessionBodyParams params;
  // Joins the two as "ufrag:pwd", the form offer_answer_from_body splits again on receipt. The
  // ufrag must hold no colon, or the split would fall in the wrong place; the ICE alphabet has
  // none.
  params.credentials = payload.ice.ufrag + ":" + std::string(payload.ice.pwd.reveal());
  // An unset port is sent as 51820, so the receiver sees a usable number rather than a gap.
  params.tunnel_listen_port = payload.wg_listen_port.value_or(kDefaultWgListenPort);
  params.agent_release = payload.version;
  params.relay_url = payload.relay_srv_address;
  auto built = offer ? body::offer_body(std::move(params)) : body::answer_body(std::move(params));
  if (!built) return tl::unexpected(std::string("signal session body encoding failed"));
  return std::move(*built);
}

}  // namespace

tl::expected<std::pair<encryption::PublicKey, Negotiation>, std::string> outbound_from_signal(
    const dataplane::SignalOutbound& item) {
  using Out = tl::expected<std::pair<encryption::PublicKey, Negotiation>, std::string>;
  // The lambda's explicit reference return type avoids copying the text. The reference points into
  // item, which outlives this call.
  const std::string& peer_text =
      item.visit([](const auto& v) -> const std::string& { return v.peer; });
  auto key = encryption::PublicKey::from_str(peer_text);
  // The key is parsed before a body is built, so a bad key costs no encoding and its error takes
  // precedence over an encoding error.
  if (!key) return Out(tl::unexpect, "signal peer key is not a valid public key");
  // The handlers have to agree on one result type. The first two get it from session_negotiation,
  // and the last two spell it out because their return statements would not deduce it.
  auto negotiation = item.visit(model::Overloaded{
      [](const dataplane::signal_outbound::Offer& o) {
        return session_negotiation(true, o.payload);
      },
      [](const dataplane::signal_outbound::Answer& a) {
        return session_negotiation(false, a.payload);
      },
      [](const dataplane::signal_outbound::GoIdle&) -> tl::expected<Negotiation, std::string> {
        return body::go_idle_body();
      },
      [](const dataplane::signal_outbound::Candidate& c) -> tl::expected<Negotiation, std::string> {
        auto built = body::candidate_body(c.candidate, {});
        if (!built) return tl::unexpected(std::string("signal candidate body encoding failed"));
        return std::move(*built);
      },
  });
  if (!negotiation) return Out(tl::unexpect, std::move(negotiation.error()));
  return std::make_pair(*key, std::move(*negotiation));
}

model::event::OfferAnswer offer_answer_from_body(const Negotiation& body) {
  model::event::OfferAnswer out;
  // Split at the first colon only: a password may itself hold colons.
  std::string_view text = body.content;
  const auto colon = text.find(':');
  // Both halves must be non-empty: ":pw" and "abcd:" leave ufrag and pwd unset, while "ab:cd:ef"
  // gives "ab" and "cd:ef". A failed split is not reported here; checked_offer_answer catches it
  // through the length rules.
  if (colon != std::string_view::npos && colon > 0 && colon + 1 < text.size()) {
    out.ice.ufrag = std::string(text.substr(0, colon));
    out.ice.pwd = secret::String(text.substr(colon + 1));
  }
  // An out-of-range port is left unset rather than cast: 70000 would otherwise wrap to 4464 and
  // look valid.
  if (body.tunnel_listen_port >= 1 && body.tunnel_listen_port <= 65535) {
    out.wg_listen_port = static_cast<std::uint16_t>(body.tunnel_listen_port);
  }
  // Empty text in the body means the field was not given, so the output member stays unset instead
  // of holding an empty string.
  if (!body.agent_release.empty()) out.version = body.agent_release;
  if (!body.relay_url.empty()) out.relay_srv_address = body.relay_url;
  if (body.post_quantum) {
    // The address and the key are taken independently; either may be set without the other.
    if (!body.post_quantum->server_address.empty()) {
      out.rosenpass_addr = body.post_quantum->server_address;
    }
    if (!body.post_quantum->handshake_key.empty()) {
      const auto& k = body.post_quantum->handshake_key;
      out.rosenpass_pub_key = model::event::Bytes(k.begin(), k.end());
    }
  }
  return out;
}

namespace {

// Supplies wording for the log line in within_bounds, which is reached only for kinds 0, 1 and 2,
// so the default stands for a candidate.
std::string_view article_kind(std::int32_t kind) {
  switch (kind) {
    case 0:
      return "an offer";
    case 1:
      return "an answer";
    default:
      return "a candidate";
  }
}

// Nothing of a field past its bound is copied, nor shown: only its name and its bound.
bool within_bounds(const Negotiation& n, const std::string& peer) {
  const auto past = signal_client::bounds::field_past_bound(n);
  if (!past) return true;
  logging::remote_note(spdlog::level::warn, logging::peer(peer), "field past its bound",
                       "dropping {} from peer {}: its {} is past its bound of {}",
                       article_kind(n.kind), peer, past->field, past->bound);
  return false;
}

// A peer's credentials go into every check this device sends it: unbounded or outside the ICE
// alphabet, they could not be sent, so its offer or answer is dropped here. Too long to hold
// them, they are not even copied.
std::optional<model::event::OfferAnswer> checked_offer_answer(const Negotiation& body,
                                                              const std::string& peer) {
  const auto credentials_refused = [&] {
    logging::remote_note(
        spdlog::level::warn, logging::peer(peer), "ICE credentials out of bounds",
        "dropping an offer or answer from peer {}: its ICE credentials are not 4 to 256 and 22 to "
        "256 ICE characters",
        peer);
    return std::nullopt;
  };
  // Testing the raw size first means oversized content is reported as a credentials problem,
  // before the general field check can name it.
  if (body.content.size() > signal_client::bounds::kMaxCredentialBytes)
    return credentials_refused();
  // This has to precede offer_answer_from_body, which copies the version, relay address and key
  // fields without limits of its own.
  if (!within_bounds(body, peer)) return std::nullopt;
  auto out = offer_answer_from_body(body);
  // Empty credentials from a failed split end here as well, since they are shorter than the
  // minimum lengths.
  if (!::ice::well_formed_remote(out.ice.ufrag, out.ice.pwd.reveal())) return credentials_refused();
  return out;
}

}  // namespace

// The kind number alone decides which event is built. Kinds 0 and 1 share the credential checks
// and differ only in the event type, and an unlisted kind such as 3 is dropped without a log line.
std::optional<model::event::SignalEvent> signal_event_from_message(const PlainEnvelope& message) {
  if (!message.negotiation) return std::nullopt;
  const auto& n = *message.negotiation;
  const auto& peer = message.sender_key;
  switch (n.kind) {
    case 0:
      if (auto offer = checked_offer_answer(n, peer))
        return model::event::signalling::Offer{peer, std::move(*offer)};
      return std::nullopt;
    case 1:
      if (auto answer = checked_offer_answer(n, peer))
        return model::event::signalling::Answer{peer, std::move(*answer)};
      return std::nullopt;
    case 2:
      // An empty candidate is dropped silently, whereas one past its bound is logged by
      // within_bounds.
      if (n.content.empty() || !within_bounds(n, peer)) return std::nullopt;
      return model::event::signalling::Candidate{peer, n.content};
    case 4:
      // Accepted without an event and logged at debug level only, so a peer that sends these does
      // not raise warnings.
      logging::remote_note(spdlog::level::debug, logging::peer(peer), "mode message",
                           "signal MODE from peer {} tolerated as no-op", peer);
      return std::nullopt;
    case 5:
      return model::event::signalling::GoIdle{peer};
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace signal_pump

tl::expected<std::optional<model::selection_store::PersistedSelection>, model::error::Error>
load_route_selection(model::selection_store::SelectionStore& store) {
  auto loaded = store.load();
  // Success may still hold an empty optional, which means the store loaded without a selection and
  // is not an error.
  if (loaded) return std::move(*loaded);
  // An invalid record gets its own error type because loading it again would not help. Other
  // causes become Transient, with the cause in the text, so the caller can tell a retry from a
  // stop.
  if (loaded.error() == model::selection_store::SelectionLoadError::InvalidRecord) {
    spdlog::warn("route selection record is invalid; run ends for storage recovery");
    return tl::unexpected(model::error::SelectionStorageInvalid{});
  }
  const auto cause = std::string(model::selection_store::message(loaded.error()));
  spdlog::warn("route selection unavailable; generation will retry cause={}", cause);
  return tl::unexpected(model::error::Transient{"route selection unavailable: " + cause});
}

}  // namespace orvane::virarov::session
