/*
 * Turns network maps, DNS group health reports and tunnel confirmations into engine commands, and
 * parses the environment settings that tune them. apply_map is the main path: it updates the
 * shared netmap_, closes and opens peer slots, re-derives routes, DNS groups and the tunnel, and
 * ends with snapshots for the platform. Effects on the engine leave as commands in an outcome, so
 * their order in the list is part of the result. Tunnel and DNS configurations carry a growing
 * number, by which late reports about an earlier one are recognised and dropped.
 */
#include "core/virarov/control/control_plane.h"

#include <sodium.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/virarov/control/prefix.h"
#include "lib/log/log.h"

namespace orvane::virarov::control {

namespace cmd = model::event::engine_command;

// ICE passwords are drawn from this default source as well as jitter and backoff, so it has to
// stay a cryptographic generator.
std::uint64_t secure_random_u64() {
  std::uint64_t v = 0;
  randombytes_buf(&v, sizeof v);
  return v;
}

// Keys and the relay endpoint print as fixed text, and other sensitive values just as present or
// absent. A new secret field needs the same treatment.
std::string log_form(const LocalIdentity& v) {
  auto b = [](bool x) { return x ? "true" : "false"; };
  return std::string("LocalIdentity { public_key: \"[redacted]\", private_key: \"[redacted]\", ") +
         "rosenpass_posture: " + std::string(peer::tunnel::to_string(v.rosenpass_posture)) +
         ", static_psk_present: " + b(v.static_psk.has_value()) +
         ", local_relay_address_present: " + b(v.local_relay_address.has_value()) +
         ", local_relay_capable: " + b(v.local_relay_capable) +
         ", relay_endpoint: \"[redacted]\", wg_listen_port_configured: " +
         b(v.wg_listen_port.has_value()) + " }";
}

// On for "1", "t", "T" and "true" in any letter case; everything else, such as "yes" or " true"
// with a space, is off.
bool lazy_env_switch(std::optional<std::string_view> value) {
  if (!value) return false;
  const auto v = *value;
  if (v == "1" || v == "t" || v == "T") return true;
  if (v.size() != 4) return false;
  std::string lower(v);
  for (auto& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true";
}

// Reads whole minutes with one optional leading plus: "+30" gives 30 minutes. Unset, empty, zero
// or malformed text such as "-5" or "1.5" gives the default of 900 seconds.
std::chrono::nanoseconds lazy_threshold_from(std::optional<std::string_view> value) {
  constexpr auto kDefault = std::chrono::seconds(900);
  if (!value) return kDefault;
  auto v = *value;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return kDefault;
  std::uint64_t minutes = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return kDefault;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so the sum cannot wrap. With minutes at 1844674407370955161 a
    // next digit of 5 lands exactly on the 64-bit maximum and passes, while 6 is rejected.
    if (minutes > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return kDefault;
    minutes = minutes * 10 + digit;
  }
  if (minutes == 0) return kDefault;
  // Saturates: the duration type holds about 292 years, far below 2^64 minutes.
  constexpr std::uint64_t kMaxMinutes =
      static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 60'000'000'000ULL;
  // The limit works out to 153,722,867 minutes. Below it, the conversion to nanoseconds in the
  // return cannot overflow.
  if (minutes >= kMaxMinutes) return std::chrono::nanoseconds::max();
  return std::chrono::minutes(minutes);
}

// The setting can shorten the floor but not raise it: zero, malformed text and values above the
// default all fall back to the default.
std::chrono::seconds lifetime_floor_from(std::optional<std::string_view> value) {
  constexpr std::chrono::seconds kDefault = ControlPlane::kResolvedLifetimeFloor;
  // Three digits at most keep the sum within 999, so the loop needs no overflow check.
  if (!value || value->empty() || value->size() > 3) return kDefault;
  std::uint32_t seconds = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return kDefault;
    seconds = seconds * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (seconds == 0 || std::chrono::seconds(seconds) > kDefault) return kDefault;
  return std::chrono::seconds(seconds);
}

namespace {
// The view points into the process environment, so it must be used before the variable is changed.
// A variable set to nothing gives an empty view, not nullopt.
std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string_view(v);
}

[[noreturn]] void fatal(const char* message) { throw std::logic_error(message); }

// Counts the time the machine sleeps, as the answers' lifetimes run on through a suspend; like
// the monotonic clock, a step of the wall clock leaves it alone.
std::uint64_t boot_now_millis() {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) fatal("CLOCK_BOOTTIME unavailable");
  return static_cast<std::uint64_t>(ts.tv_sec) * 1000 +
         static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
}

// Throws instead of wrapping, since a number used twice would let a report about an old
// configuration pass for the current one.
std::uint64_t checked_increment(std::uint64_t value, const char* message) {
  if (value == std::numeric_limits<std::uint64_t>::max()) fatal(message);
  return value + 1;
}
}  // namespace

// The lifetime floor is read from the environment here alone; constructing with explicit switch
// values leaves it at the member's own default.
ControlPlane::ControlPlane(LocalIdentity identity)
    : ControlPlane(std::move(identity), env("ORVANE_ENABLE_EXPERIMENTAL_LAZY_CONN"),
                   env("ORVANE_LAZY_CONN_INACTIVITY_THRESHOLD")) {
  lifetime_floor_ = lifetime_floor_from(env("ORVANE_RESOLVED_LIFETIME_FLOOR_SECONDS"));
}

ControlPlane::ControlPlane(LocalIdentity identity, std::optional<std::string_view> lazy_env,
                           std::optional<std::string_view> threshold_env)
    : identity_(std::move(identity)),
      lazy_threshold_(lazy_threshold_from(threshold_env)),
      clock_(system_now_millis),
      lifetime_clock_(boot_now_millis),
      random_(secure_random_u64),
      lazy_env_enabled_(lazy_env_switch(lazy_env)) {
  // Reads the member, as the parameter has already been moved from.
  netmap_.local_peer_id = identity_.public_key;
}


// Allowed just before the first map and the first peer; a later call throws rather than change
// routing under a running session.
void ControlPlane::seed_exit_node_routing_enabled(bool enabled) {
  if (!(netmap_.network_serial == 0 && peers_.empty())) {
    fatal("assertion failed: self.netmap.network_serial == 0 && self.peers.is_empty()");
  }
  netmap_.exit_node_routing_enabled = enabled;
}

// One of three switches is enough to turn lazy connections on, but a Rosenpass posture other than
// Disabled overrides them all.
bool ControlPlane::lazy_connections_active() const {
  return (netmap_.lazy_connection_enabled || lazy_env_enabled_ || local_lazy_enabled_) &&
         identity_.rosenpass_posture == RosenpassPosture::Disabled;
}

std::uint32_t ControlPlane::alloc_wg_index() {
  const auto index = next_wg_index_;
  // Wraps from 4294967295 to 1, so 0 is skipped.
  next_wg_index_ = index == std::numeric_limits<std::uint32_t>::max() ? 1 : index + 1;
  return index;
}

// Returns copies, so that close_all can erase slots while it walks the list.
std::vector<std::string> ControlPlane::peer_ids() const {
  std::vector<std::string> ids;
  ids.reserve(peers_.size());
  for (const auto& [id, slot] : peers_) ids.push_back(id);
  return ids;
}

// Compares a freshly assembled configuration with the last one emitted. A change sends a forwarder
// reset and ConfigureTunnel, `force` without a change sends the reset alone, and without a local
// configuration nothing is sent.
void ControlPlane::emit_tunnel_if_changed(Commands& commands, bool force) {
  if (!netmap_.local_config) return;
  auto config = control::assemble_tunnel_config(netmap_);
  // Routes are put in a canonical form before comparing: {B, A, A} and {A, B} both become {A, B},
  // so a new order or a duplicate does not reconfigure the tunnel.
  std::sort(config.routes.begin(), config.routes.end());
  config.routes.erase(std::unique(config.routes.begin(), config.routes.end()),
                      config.routes.end());
  auto& resolved = config.resolved_routes;
  std::sort(resolved.begin(), resolved.end());
  resolved.erase(std::unique(resolved.begin(), resolved.end()), resolved.end());
  const bool changed = !netmap_.tunnel_config || *netmap_.tunnel_config != config;
  if (!changed && !force) return;
  commands.emplace_back(cmd::SetDnsForwarder{std::nullopt});
  if (!changed) return;
  tunnel_revision_ = checked_increment(tunnel_revision_, "tunnel revision exhausted");
  // The earlier confirmation no longer applies; the field stays empty until tunnel_configured
  // accepts the new revision.
  applied_tunnel_.reset();
  if (diag_) diag_->set_tunnel(config.address, config.mtu);
  netmap_.tunnel_config = config;
  commands.emplace_back(cmd::ConfigureTunnel{tunnel_revision_, std::move(config)});
}

model::event::ControlPlaneOutcome ControlPlane::tunnel_configured(
    std::uint64_t revision, model::platform::TunnelConfig config) {
  model::event::ControlPlaneOutcome out;
  // Revision and content must both match the latest request. A confirmation overtaken by a newer
  // configuration gives an empty outcome.
  if (revision == tunnel_revision_ && netmap_.tunnel_config && *netmap_.tunnel_config == config) {
    applied_tunnel_ = std::move(config);
    emit_platform_snapshots(out.commands);
  }
  return out;
}

void ControlPlane::emit_platform_snapshots(Commands& commands) {
  // One status map feeds both lists, so peers and networks agree within a snapshot.
  const auto status = status_map();
  auto peers = derive_peers_list(status);
  auto networks = derive_networks(status, resolved_store_.domain_resolved_ips());
  project_exit_status(networks);
  commands.emplace_back(cmd::NotifyPeers{std::move(peers)});
  commands.emplace_back(cmd::NotifyNetworks{std::move(networks)});
}

model::event::ControlPlaneOutcome ControlPlane::close_all() {
  model::event::ControlPlaneOutcome out;
  for (const auto& id : peer_ids()) close_peer(id, out);
  // Read before the state below is cleared. The new generation makes health reports still under
  // way for the old groups fail the check in apply_ns_group_health.
  const bool had_groups = last_ns_activation_.sent && last_ns_activation_.value.has_value();
  if (ns_config_ || had_groups) {
    netmap_.dns_generation =
        checked_increment(netmap_.dns_generation, "DNS generation exhausted");
  }
  ns_config_.reset();
  ns_groups_.clear();
  netmap_.disabled_match_domains.clear();
  netmap_.disabled_search_domains.clear();
  if (diag_) diag_->set_ns_groups(std::nullopt);
  // `sent` tells "nothing sent yet" from "an empty set was sent", so the first close sends the
  // command and a repeated one does not.
  if (!last_ns_activation_.sent || last_ns_activation_.value) {
    last_ns_activation_ = {true, std::nullopt};
    out.commands.emplace_back(cmd::SetNsGroups{std::nullopt});
  }
  return out;
}

// Applies one map from start to end. A stale map leaves just an error text, with no commands.
model::event::ControlPlaneOutcome ControlPlane::apply_map(model::netmap::MapInput map) {
  model::event::ControlPlaneOutcome out;
  // Put back before emit_tunnel_if_changed, so the comparison is with the configuration last
  // emitted, whatever apply_network_map leaves there.
  auto previous_tunnel = netmap_.tunnel_config;
  auto result = control::apply_network_map(netmap_, map);
  if (result.stale) {
    out.errors.push_back("dropped stale network map serial (current " +
                         std::to_string(netmap_.network_serial) + ")");
    return out;
  }
  map_claims_stale_ = true;
  // Runs parallel to netmap_.routes, entry i being the identity of route i, so it has to be
  // rebuilt whenever the routes are.
  route_identities_.clear();
  route_identities_.reserve(netmap_.routes.size());
  for (const auto& r : netmap_.routes) route_identities_.push_back(r.ha_identity());

  if (diag_) diag_->set_netmap_state(netmap_.network_serial, lazy_connections_active());
  for (const auto& e : result.errors) {
    out.errors.push_back("netmap stage " + std::string(log_form(e.stage)) + " failed");
  }
  const bool dns_on = netmap_.applied_dns && netmap_.applied_dns->enabled;
  // The responder needs DNS enabled and an address of its own; lacking either, it is switched off.
  // The command goes out for each accepted map, changed or not.
  if (dns_on && netmap_.vdns_address) {
    model::event::VdnsActivation vdns;
    for (const auto& [name, ip] : netmap_.applied_dns->records) vdns.records.push_back({name, ip});
    vdns.authorities = control::local_dns_domains(netmap_);
    vdns.address = *netmap_.vdns_address;
    out.commands.emplace_back(cmd::SetVdnsResponder{std::move(vdns)});
  } else {
    out.commands.emplace_back(cmd::SetVdnsResponder{std::nullopt});
  }

  // Collected apart so that route withdrawals, DNS and tunnel commands can go ahead of the peers'
  // own commands.
  model::event::ControlPlaneOutcome peer_out;
  bool any_updated = false;
  for (auto& change : result.changes) {
    if (auto* removed = std::get_if<control::PeerRemoved>(&change)) {
      close_peer(removed->peer, peer_out);
    } else if (auto* added = std::get_if<control::PeerAdded>(&change)) {
      open_peer(std::move(added->peer), peer_out);
    } else if (auto* updated = std::get_if<control::PeerUpdated>(&change)) {
      any_updated = true;
      // open_peer ignores a peer that still has a slot, so an update is a close followed by an
      // open and brings new credentials and a new index.
      close_peer(updated->peer.public_key, peer_out);
      open_peer(std::move(updated->peer), peer_out);
    }
  }

  // The map may have switched lazy connections or its exclusions, so slots that were already open
  // are classified again.
  const bool lazy = lazy_connections_active();
  const auto now = clock_();
  std::vector<std::string> wake;
  for (auto& [id, slot] : peers_) {
    if (lazy && !netmap_.lazy_exclude.contains(id)) {
      // A peer that has just become lazy stays connected, and its idle time counts from now.
      if (!slot.lazy_capable) {
        slot.lazy_observed_rx.reset();
        slot.last_activity_ms = now;
      }
      slot.lazy_capable = true;
    } else {
      slot.lazy_capable = false;
      // Must be woken here: handle_peer_event wakes lazy-capable peers alone, so the peer would
      // otherwise stay parked when a remote offer arrives.
      if (slot.parked) wake.push_back(id);
    }
  }
  for (const auto& id : wake) activate_peer_into(id, peer_out);

  withdraw_claimed_resolved(out.errors);
  reselect_route_owners();
  reconcile_resolved_routes();
  auto desired = emit_route_withdrawals(out.commands);
  emit_dns_interceptor(out.commands, true);
  apply_ns_groups(out.commands);
  netmap_.tunnel_config = std::move(previous_tunnel);
  emit_tunnel_if_changed(out.commands, true);
  for (auto& c : peer_out.commands) out.commands.push_back(std::move(c));
  for (auto& e : peer_out.errors) out.errors.push_back(std::move(e));
  // Placed after the peer commands, so a new peer is opened in the list before its routes are
  // named.
  emit_peer_routes(out.commands, any_updated, std::move(desired));
  emit_platform_snapshots(out.commands);
  return out;
}

// Builds the wanted groups from the applied DNS settings, carries over the health of groups that
// persist, and sends an activation when it differs from the last one sent.
void ControlPlane::apply_ns_groups(Commands& commands) {
  std::optional<NsConfig> wanted;
  const bool dns_on = netmap_.applied_dns && netmap_.applied_dns->enabled;
  const auto local = control::local_ipv4(netmap_);
  if (dns_on && netmap_.vdns_address && local) {
    NsConfig config{*netmap_.vdns_address, local->first, local->second, {}};
    for (const auto& group : netmap_.applied_dns->groups) {
      std::vector<stun::SocketAddress> upstreams;
      for (const auto& s : group.nameservers) {
        if (auto addr = control::usable_udp_server(s)) upstreams.push_back(*addr);
      }
      // A group without a usable UDP server is left out, and if no group remains, `wanted` stays
      // unset and DNS groups are turned off.
      if (upstreams.empty()) continue;
      // A catch-all group becomes the single domain "." and its own domains are ignored. Otherwise
      // there is one entry per non-empty domain: two domains with three usable servers give two
      // entries, each with all three.
      if (group.catch_all) {
        config.groups.push_back({".", upstreams, group.use_search_domains});
      } else {
        for (const auto& d : group.domains) {
          if (!d.empty()) config.groups.push_back({d, upstreams, group.use_search_domains});
        }
      }
    }
    if (!config.groups.empty()) wanted = std::move(config);
  }

  // Nothing changed, so the generation and the health gathered so far stay in force.
  if (wanted && ns_config_ && *wanted == *ns_config_) {
  } else if (!wanted && !ns_config_) {
    // Still no groups, but the diagnostics depend on whether DNS settings are applied at all, and
    // that may have changed.
    project_ns_health();
  } else {
    netmap_.dns_generation = checked_increment(netmap_.dns_generation, "DNS generation exhausted");
    // Old health records by domain and servers, each with a "taken" flag. The pointers refer to
    // elements of ns_groups_, so that list must not change until the new one is complete.
    std::map<model::platform::NsGroupIdentity,
             std::vector<std::pair<const model::platform::NsGroupHealth*, bool>>>
        index;
    for (const auto& g : ns_groups_) {
      index[model::platform::identity_key(g.domain, g.servers)].push_back({&g, false});
    }
    std::vector<model::platform::NsGroupHealth> next;
    if (wanted) {
      for (const auto& g : wanted->groups) {
        model::platform::NsGroupHealth health{g.domain, g.servers, 0, g.search_domain, false};
        const auto it = index.find(model::platform::identity_key(g.domain, g.servers));
        if (it != index.end()) {
          std::pair<const model::platform::NsGroupHealth*, bool>* chosen = nullptr;
          // Prefers an old record with the same search flag, then takes the first one left. If X
          // was held as search with 2 failures and as match-only with none, a new match-only X
          // gets the record without failures, even when listed second.
          for (auto& entry : it->second) {
            if (!entry.second && entry.first->search_domain == g.search_domain) {
              chosen = &entry;
              break;
            }
          }
          if (!chosen) {
            for (auto& entry : it->second) {
              if (!entry.second) {
                chosen = &entry;
                break;
              }
            }
          }
          if (chosen) {
            // Marked as taken, so one old record passes its failures on to one new group at most.
            chosen->second = true;
            health.failures = chosen->first->failures;
            health.disabled = chosen->first->disabled;
          }
        }
        next.push_back(std::move(health));
      }
    }
    ns_groups_ = std::move(next);
    ns_config_ = wanted;
    project_ns_health();
  }

  std::optional<model::event::NsGroupsActivation> activation;
  if (wanted) {
    activation = model::event::NsGroupsActivation{wanted->groups, netmap_.dns_generation,
                                                  wanted->vdns_address, wanted->local_address};
  }
  // The prefix length travels with the configuration compared above; the activation record
  // carries the addresses.
  if (!last_ns_activation_.sent || last_ns_activation_.value != activation) {
    last_ns_activation_ = {true, activation};
    commands.emplace_back(cmd::SetNsGroups{std::move(activation)});
  }
}

// Recomputes the disabled domains from the groups' health and returns whether either set changed.
// The root domain "." is left out of both.
bool ControlPlane::project_ns_health() {
  auto disabled = [&](bool search_only) {
    std::map<std::string, bool> flags;
    for (const auto& g : ns_groups_) {
      if (g.domain == ".") continue;
      if (search_only && !g.search_domain) continue;
      auto [it, inserted] = flags.emplace(g.domain, g.disabled);
      // A domain is disabled when all its groups are: with one of two groups for X still working,
      // X stays enabled.
      if (!inserted) it->second = it->second && g.disabled;
    }
    std::set<std::string> out;
    for (const auto& [d, f] : flags) {
      if (f) out.insert(d);
    }
    return out;
  };
  auto a = disabled(false);
  auto b = disabled(true);
  const bool changed =
      a != netmap_.disabled_match_domains || b != netmap_.disabled_search_domains;
  netmap_.disabled_match_domains = std::move(a);
  netmap_.disabled_search_domains = std::move(b);
  if (diag_) {
    // No DNS settings reads as unset, while settings that yield no groups read as an empty list.
    if (!netmap_.applied_dns) {
      diag_->set_ns_groups(std::nullopt);
    } else {
      std::vector<model::platform::NsGroupDiag> groups;
      for (const auto& g : ns_groups_) groups.push_back(model::platform::NsGroupDiag::from(g));
      diag_->set_ns_groups(std::move(groups));
    }
  }
  return changed;
}

model::event::ControlPlaneOutcome ControlPlane::apply_ns_group_health(
    std::uint64_t generation, std::vector<model::platform::NsGroupHealth> groups) {
  model::event::ControlPlaneOutcome out;
  // Drops reports for an earlier generation, or arriving when no groups are configured, so old
  // failures cannot disable a domain in the current set.
  if (generation == 0 || generation != netmap_.dns_generation || !ns_config_) return out;
  ns_groups_ = std::move(groups);
  // The tunnel pass is forced, so the forwarder reset goes out on a change of disabled domains
  // even if the tunnel configuration stays equal.
  if (project_ns_health()) emit_tunnel_if_changed(out.commands, true);
  return out;
}

}  // namespace orvane::virarov::control
