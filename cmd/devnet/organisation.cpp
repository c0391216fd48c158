/*
 * Keeps the organisation's live state under one mutex and renders it into login replies and
 * per-device maps. A login ties a device key to a configured device name, stream starts and ends
 * feed the presence tables, and map_for combines both with the configuration. A change that other
 * devices must see ends in bump, which raises the revision and wakes the threads in wait_change,
 * so they can fetch a new map. Names index registrations while keys index presence, so a
 * registration that is dropped or replaced must have its key's presence cleared too.
 */
#include "cmd/devnet/organisation.h"

#include <arpa/inet.h>
#include <sodium.h>

#include <algorithm>

namespace orvane::devnet {
namespace {

// Adds the rules between two devices, policy by policy, as seen from `self`. Every rule carries
// the peer's address, whichever way the traffic goes. Both directions are tested separately, so a
// policy whose sources and destinations each hold both devices yields rules both ways: with two
// ports that makes four rules.
void add_filter_rules(const Config& config, const Device& self, const Device& peer,
                      pb::NetworkSnapshot& snapshot) {
  auto in = [](const Device& d, const std::vector<std::string>& groups) {
    return std::any_of(d.groups.begin(), d.groups.end(), [&](const std::string& g) {
      return std::find(groups.begin(), groups.end(), g) != groups.end();
    });
  };
  auto protocol_of = [](Protocol p) {
    switch (p) {
      case Protocol::tcp:
        return pb::IP_PROTOCOL_TCP;
      case Protocol::udp:
        return pb::IP_PROTOCOL_UDP;
      case Protocol::icmp:
        return pb::IP_PROTOCOL_ICMP;
      case Protocol::any:
        break;
    }
    return pb::IP_PROTOCOL_ANY;
  };
  for (const auto& policy : config.policies) {
    for (const auto direction : {pb::TRAFFIC_DIRECTION_INBOUND, pb::TRAFFIC_DIRECTION_OUTBOUND}) {
      // Inbound: the peer is a source and this device a destination; outbound the other way.
      const bool applies = direction == pb::TRAFFIC_DIRECTION_INBOUND
                               ? in(peer, policy.sources) && in(self, policy.destinations)
                               : in(self, policy.sources) && in(peer, policy.destinations);
      if (!applies) continue;
      auto add = [&](const std::string& port) {
        auto* rule = snapshot.add_filter_rules();
        rule->set_device_ip(peer.address);
        rule->set_traffic_direction(direction);
        rule->set_verdict(policy.drop ? pb::RULE_VERDICT_DENY : pb::RULE_VERDICT_ALLOW);
        rule->set_ip_protocol(protocol_of(policy.protocol));
        rule->set_single_port(port);
      };
      // A policy without ports still needs one rule per direction, or it would vanish from the
      // map.
      if (policy.ports.empty()) add("");
      for (const auto port : policy.ports) add(std::to_string(port));
    }
  }
}

}  // namespace

Organisation::Organisation(const Config& config, ServiceAddresses services,
                           std::shared_ptr<const async::Clock> clock,
                           async::Duration presence_grace)
    : config_(std::make_shared<const Config>(config)),
      services_(std::move(services)),
      clock_(std::move(clock)),
      presence_grace_(presence_grace) {}

// Registrations are pruned against the new configuration before it takes effect, all under one
// lock, so no reader finds a registered name that the configuration lacks. Callers still holding
// the old pointer from config() keep a valid, unchanged copy.
void Organisation::replace_config(Config config) {
  std::lock_guard lock(lock_);
  auto next = std::make_shared<const Config>(std::move(config));
  for (auto it = key_by_device_.begin(); it != key_by_device_.end();) {
    if (!next->device(it->first)) {
      // Has to come before the erase, which destroys the key string passed here.
      forget_presence_locked(it->second);
      it = key_by_device_.erase(it);
    } else {
      ++it;
    }
  }
  config_ = std::move(next);
  bump();
}

// Replaces the earlier set rather than growing it, and draws new random keys on each call; a count
// of 0 removes them all.
void Organisation::set_map_only_peers(std::size_t count) {
  std::lock_guard lock(lock_);
  map_only_keys_.clear();
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char key[32];
    randombytes_buf(key, sizeof key);
    // The length macro counts the terminating null: 32 bytes encode to 44 characters, so the
    // buffer is 45.
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(text, sizeof text, key, sizeof key, sodium_base64_VARIANT_ORIGINAL);
    map_only_keys_.emplace_back(text);
  }
  bump();
}

std::shared_ptr<const Config> Organisation::config() const {
  std::lock_guard lock(lock_);
  return config_;
}

void Organisation::set_services(ServiceAddresses services) {
  std::lock_guard lock(lock_);
  services_ = std::move(services);
  bump();
}

// A key that is already registered logs in without its setup key being looked at; an unknown one
// must first win a device name. The lock is held from the lookup to the reply, so two logins
// cannot both take the same free device. The refusals all return before `reply` is touched.
std::optional<Refusal> Organisation::authenticate(const pb::AuthenticateRequest& request,
                                                  const std::string& device_key,
                                                  pb::AuthenticateResponse& reply) {
  std::string name;
  std::lock_guard lock(lock_);
  const Config& config = *config_;
  {
    // The map runs from name to key, so finding a key takes a scan. At most one entry matches,
    // because only a key not found here is registered below.
    for (const auto& [device, key] : key_by_device_) {
      if (key == device_key) name = device;
    }
    if (name.empty()) {
      if (request.enrollment_key().empty()) {
        return Refusal{"this device is not registered", "DEVICE_NOT_REGISTERED"};
      }
      const auto* key = config.setup_key_by_content(request.enrollment_key());
      if (!key) return Refusal{"the setup key is not valid", "SETUP_KEY_INVALID"};
      if (key->revoked) return Refusal{"the setup key has been revoked", "SETUP_KEY_REVOKED"};
      // The device the key enrols: the one named like the request, else the first not yet
      // registered, else the first (a re-enrolment with a fresh key).
      const Device* chosen = nullptr;
      const Device* first_free = nullptr;
      const Device* first = nullptr;
      for (const auto& d : config.devices) {
        if (d.setup_key != key->name) continue;
        if (!first) first = &d;
        if (!first_free && !key_by_device_.count(d.name)) first_free = &d;
        const auto& aliases = request.dns_aliases();
        // There is no break on a match: if the request names several of the key's devices, the
        // last in configuration order wins.
        if (d.name == request.device_info().device_name() ||
            std::find(aliases.begin(), aliases.end(), d.name) != aliases.end()) {
          chosen = &d;
        }
      }
      // Say a key enrols a and b, and only a is registered. A request naming neither gets b; the
      // next such request finds none free and takes over a, whose former key is then unknown.
      if (!chosen) chosen = first_free ? first_free : first;
      if (!chosen) return Refusal{"the setup key enrols no device", "SETUP_KEY_INVALID"};
      name = chosen->name;
      // The old key's holder is gone for good: offline at once.
      if (auto old = key_by_device_.find(name); old != key_by_device_.end()) {
        forget_presence_locked(old->second);
      }
      key_by_device_[name] = device_key;
      bump();
    }
  }
  // Not null: a registered name comes from config.devices, and replace_config drops the names a
  // new configuration lacks.
  const auto* device = config.device(name);
  fill_endpoints(config, *reply.mutable_service_endpoints());
  // A device configured to meet its peers through TURN is offered no relay: its ICE would
  // otherwise leave TURN out for peers that can use the relay.
  if (device->path == PathKind::turn) reply.mutable_service_endpoints()->clear_relay_endpoint();
  auto* own = reply.mutable_device_config();
  own->set_tunnel_address(device->address + "/" + std::to_string(config.overlay_prefix_length()));
  if (!config.dns_zone.empty()) own->set_dns_name(device->name + "." + config.dns_zone);
  return std::nullopt;
}

std::optional<std::string> Organisation::device_of(const std::string& device_key) const {
  std::lock_guard lock(lock_);
  for (const auto& [device, key] : key_by_device_) {
    if (key == device_key) return device;
  }
  return std::nullopt;
}

// A TURN port of 0 leaves out the STUN entry as well, since one coturn port serves both; a relay
// port of 0 leaves out the relay. The rendezvous endpoint is filled in regardless.
void Organisation::fill_endpoints(const Config& config, pb::ServiceEndpoints& out) const {
  const auto& host = services_.host;
  if (services_.turn_port != 0) {
    auto* stun = out.add_stun_servers();
    stun->set_address("stun:" + host + ":" + std::to_string(services_.turn_port));
    stun->set_transport(pb::ENDPOINT_TRANSPORT_UDP);
    auto* turn = out.add_turn_servers();
    turn->mutable_endpoint()->set_address("turn:" + host + ":" +
                                          std::to_string(services_.turn_port) + "?transport=udp");
    turn->mutable_endpoint()->set_transport(pb::ENDPOINT_TRANSPORT_UDP);
    turn->set_login_name(config.turn_user);
    turn->set_credential(std::string(config.turn_password.reveal()));
  }
  out.mutable_rendezvous_endpoint()->set_address(host + ":" +
                                                 std::to_string(services_.rendezvous_port));
  out.mutable_rendezvous_endpoint()->set_transport(pb::ENDPOINT_TRANSPORT_HTTPS);
  out.mutable_rendezvous_auth()->set_token(std::string(services_.rendezvous_token.reveal()));
  if (services_.relay_port != 0) {
    auto* relay = out.mutable_relay_endpoint();
    relay->add_urls("rels://" + host + ":" + std::to_string(services_.relay_port));
    relay->set_auth_payload(services_.relay_auth_payload);
    relay->set_auth_signature(services_.relay_auth_signature);
  }
}

// Builds the whole map under the lock, so its contents belong to exactly the revision it carries.
// A name missing from the configuration gets an empty update with no snapshot.
pb::DeviceStateUpdate Organisation::map_for(const std::string& device_name) const {
  std::lock_guard lock(lock_);
  const Config& config = *config_;
  pb::DeviceStateUpdate update;
  const auto* self = config.device(device_name);
  if (!self) return update;
  fill_endpoints(config, *update.mutable_service_endpoints());
  if (self->path == PathKind::turn) update.mutable_service_endpoints()->clear_relay_endpoint();
  auto* snapshot = update.mutable_snapshot();
  snapshot->set_revision(revision_);
  auto* own = snapshot->mutable_device_config();
  const int length = config.overlay_prefix_length();
  own->set_tunnel_address(self->address + "/" + std::to_string(length));
  if (!config.dns_zone.empty()) own->set_dns_name(self->name + "." + config.dns_zone);
  *update.mutable_device_config() = *own;

  for (const auto& peer : config.devices) {
    if (peer.name == self->name || !config.connected(*self, peer)) continue;
    const auto key = key_by_device_.find(peer.name);
    // A peer that has not enrolled has no tunnel key to send, so it stays out of the map until its
    // login bumps the revision.
    if (key == key_by_device_.end()) continue;
    const bool online = online_locked(key->second);
    // An offline peer keeps its key, prefixes, DNS name and filter rules; just the list and the
    // presence value differ.
    auto* remote = online ? snapshot->add_reachable_devices() : snapshot->add_offline_devices();
    remote->set_tunnel_key(key->second);
    remote->add_allowed_prefixes(peer.address + "/32");
    // An exit node's default route is not one of its addresses: it goes only to the devices
    // given the route, whose clients carry it to the exit node when they choose to use it.
    for (const auto& route : config.routes) {
      if (route.router == peer.name && !route.exit_node())
        remote->add_allowed_prefixes(route.prefix);
    }
    if (!config.dns_zone.empty()) remote->set_dns_name(peer.name + "." + config.dns_zone);
    remote->set_presence(online ? pb::DEVICE_PRESENCE_ONLINE : pb::DEVICE_PRESENCE_OFFLINE);
    // Every policy goes as rules, an any-protocol one too: the device's packet filter denies
    // what no rule allows, and an empty list marked explicit is its deny-all.
    add_filter_rules(config, *self, peer, *snapshot);
  }
  // Map-only peers take addresses from the top of the overlay down, clear of the devices'.
  for (std::size_t i = 0; i < map_only_keys_.size(); ++i) {
    auto* remote = snapshot->add_offline_devices();
    remote->set_tunnel_key(map_only_keys_[i]);
    const std::size_t n = 65000 - i;
    remote->add_allowed_prefixes("100.64." + std::to_string(n / 256) + "." +
                                 std::to_string(n % 256) + "/32");
    remote->set_presence(pb::DEVICE_PRESENCE_OFFLINE);
  }
  // Protobuf cannot tell an empty repeated field from an unset one, so these flags state that the
  // list is meant to be empty.
  snapshot->set_no_other_devices(snapshot->reachable_devices_size() == 0 &&
                                 snapshot->offline_devices_size() == 0);
  snapshot->set_no_filter_rules(snapshot->filter_rules_size() == 0);

  // The networks this device routes: the devices the route goes to may reach them.
  for (const auto& route : config.routes) {
    if (route.router != self->name) continue;
    auto* rule = snapshot->add_route_filter_rules();
    for (const auto& d : config.devices) {
      const bool receives = std::any_of(d.groups.begin(), d.groups.end(), [&](const auto& g) {
        return std::find(route.groups.begin(), route.groups.end(), g) != route.groups.end();
      });
      // Uses the same group, organisation and registration tests as the route list below, so the
      // router admits the devices that are sent the route.
      if (d.name != self->name && receives && d.organisation == self->organisation &&
          key_by_device_.count(d.name))
        rule->add_source_prefixes(d.address + "/32");
    }
    rule->set_verdict(pb::RULE_VERDICT_ALLOW);
    rule->set_route_prefix(route.prefix);
    rule->set_ip_protocol(pb::IP_PROTOCOL_ANY);
    rule->set_owning_route_id("route-" + route.prefix);
  }
  snapshot->set_no_route_filter_rules(snapshot->route_filter_rules_size() == 0);

  for (const auto& route : config.routes) {
    if (route.router == self->name) continue;
    const bool receives = std::any_of(self->groups.begin(), self->groups.end(), [&](const auto& g) {
      return std::find(route.groups.begin(), route.groups.end(), g) != route.groups.end();
    });
    // Only registration counts here, not presence: a route stays in the map while its router is
    // offline.
    const auto router = key_by_device_.find(route.router);
    const auto* router_device = config.device(route.router);
    // A route reaches only devices of its router's organisation.
    if (!receives || router == key_by_device_.end() || !router_device ||
        router_device->organisation != self->organisation) {
      continue;
    }
    auto* r = snapshot->add_network_routes();
    r->set_id("route-" + route.prefix);
    r->set_prefix(route.prefix);
    r->set_router_key(router->second);
    r->set_metric(9999);
    r->set_source_nat(true);
    r->set_network_name(route.prefix);
  }

  if (!config.dns_zone.empty()) {
    auto* dns = snapshot->mutable_dns_settings();
    dns->set_enabled(true);
    auto* zone = dns->add_private_zones();
    zone->set_domain(config.dns_zone);
    auto add = [&](const std::string& name, const std::string& type, const std::string& value,
                   std::uint32_t ttl) {
      auto* record = zone->add_entries();
      // "@" stands for the zone itself; other names are put under it, so "web" in the zone
      // "example" becomes "web.example".
      record->set_name(name == "@" ? config.dns_zone : name + "." + config.dns_zone);
      // DNS record type numbers: 28 is AAAA and 1 is A, which any other type text falls back to.
      record->set_type(type == "AAAA" ? 28 : 1);
      record->set_class_("IN");
      record->set_ttl(ttl);
      record->set_rdata(value);
    };
    for (const auto& d : config.devices) {
      // Offline devices keep their names; unregistered or unconnected ones get none. The
      // configured records further down go to every device.
      if (key_by_device_.count(d.name) && (d.name == self->name || config.connected(*self, d))) {
        add(d.name, "A", d.address, 300);
      }
    }
    for (const auto& r : config.records) add(r.name, r.type, r.value, r.ttl);
  }
  return update;
}

// Counts streams per key, so a new stream may open before the old one closes: the count goes 1, 2,
// 1 and no window starts.
void Organisation::set_online(const std::string& device_key, bool online) {
  std::lock_guard lock(lock_);
  if (online) {
    // Read before the count changes, since online_locked looks at it. A device returning within
    // its window was still online to its peers, so nothing is bumped.
    const bool was = online_locked(device_key);
    ++streams_[device_key];
    leaving_.erase(device_key);
    if (!was) bump();
    return;
  }
  // A stream of a key no longer registered (enrolled again, removed) leaves no window.
  const auto it = streams_.find(device_key);
  // The count drops only when the key has an entry, and entries are erased at zero, so presence in
  // streams_ means at least one open stream.
  if (it == streams_.end() || --it->second > 0) return;
  streams_.erase(it);
  if (presence_grace_ > async::Duration::zero()) {
    // No bump yet, because the maps still show the device online; expire_presence bumps when the
    // window ends.
    leaving_[device_key] = clock_->now() + presence_grace_;
  } else {
    bump();
  }
}

// A window ends once the clock reaches its deadline: streams that ended at second 100 with 30
// seconds of grace expire at 130. Several expiries share one bump.
std::vector<std::string> Organisation::expire_presence() {
  std::lock_guard lock(lock_);
  std::vector<std::string> gone;
  if (!serving_) return gone;
  const auto now = clock_->now();
  for (auto it = leaving_.begin(); it != leaving_.end();) {
    if (it->second > now) {
      ++it;
      continue;
    }
    // A key with no registered name is removed without being reported or causing a bump.
    for (const auto& [device, key] : key_by_device_) {
      if (key == it->first) gone.push_back(device);
    }
    it = leaving_.erase(it);
  }
  if (!gone.empty()) bump();
  return gone;
}

void Organisation::set_serving(bool serving) {
  std::lock_guard lock(lock_);
  serving_ = serving;
  if (!serving) return;
  const auto until = clock_->now() + presence_grace_;
  // With 30 seconds of grace, a deadline of 110 becomes 230 when service returns at 200; otherwise
  // the next expire_presence would turn that device offline at once.
  for (auto& [key, deadline] : leaving_) deadline = until;
}

bool Organisation::online_locked(const std::string& device_key) const {
  return streams_.count(device_key) != 0 || leaving_.count(device_key) != 0;
}

void Organisation::forget_presence_locked(const std::string& device_key) {
  streams_.erase(device_key);
  leaving_.erase(device_key);
}

std::uint64_t Organisation::revision() const {
  std::lock_guard lock(lock_);
  return revision_;
}

// The revision is compared before any sleep, so a change made since the caller read `seen` returns
// immediately. On a timeout the result equals `seen`.
std::uint64_t Organisation::wait_change(std::uint64_t seen, std::chrono::milliseconds limit) const {
  std::unique_lock lock(lock_);
  changed_.wait_for(lock, limit, [&] { return revision_ != seen; });
  return revision_;
}

std::map<std::string, std::string> Organisation::registered() const {
  std::lock_guard lock(lock_);
  return key_by_device_;
}

// Wakes all waiters, as each compares the revision with its own last seen value.
void Organisation::bump() {
  ++revision_;
  changed_.notify_all();
}

}  // namespace orvane::devnet
