/*
 * Sets up two devices, each in its own network namespace with a TUN device and a session, and
 * checks that traffic passes between them over the overlay. The constructor links them through a
 * hub namespace, starts the shared servers there, and gives each device a management server whose
 * map names the other as peer. start spawns a session on the device's runtime and stop joins it;
 * ping_until and tcp_transfer use plain sockets inside the namespaces. The destructor ends the
 * sessions before the servers they talk to.
 */
#include "tests/support/session/device_pair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "core/relay_client/auth.h"
#include "core/relay_client/client.h"
#include "core/virarov/model/selection_store/selection_store.h"
#include "host/tunnel/protection_mark.h"

namespace support::session_pair {
namespace {

using namespace std::chrono_literals;
namespace pb = orvane::control::v1;
namespace vp = orvane::virarov::model::platform;
using Clock = std::chrono::steady_clock;

constexpr const char* kTurnUser = "pair-user";
constexpr const char* kTurnPassword = "pair-turn-credential";
constexpr const char* kRelayPayload = "pair-relay-token";
// The relay token's signature: base64 of 32 bytes, as the relay client requires.
constexpr const char* kRelaySignature = "cGFpci1yZWxheS1zaWduYXR1cmUtMzItYnl0ZXMtb2s=";

// A prefix of 24 gives ~((1 << 8) - 1), which is 255.255.255.0. Zero is handled apart because a
// shift by 32 is undefined in C++; 32 or more yields the full mask.
std::string mask_of(int prefix) {
  const std::uint32_t bits =
      prefix <= 0 ? 0 : (prefix >= 32 ? 0xffffffffu : ~((1u << (32 - prefix)) - 1));
  in_addr a{htonl(bits)};
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// The tunnel configuration as the host's tunnel layer takes it.
orvane::host::NetworkSettings settings_for(const vp::TunnelConfig& config) {
  orvane::host::NetworkSettings out;
  orvane::host::IPv4Settings v4;
  const auto slash = config.address.find('/');
  v4.addresses.push_back(config.address.substr(0, slash));
  v4.subnet_masks.push_back(
      mask_of(slash == std::string::npos ? 32 : std::stoi(config.address.substr(slash + 1))));
  orvane::host::IPv6Settings v6;
  for (const auto& route : config.routes) {
    const auto at = route.find('/');
    if (at == std::string::npos) continue;
    const int length = std::stoi(route.substr(at + 1));
    // A route counts as resolved only when the same text stands in resolved_routes. This matters
    // for IPv4 alone: a route with a colon goes to the IPv6 list either way, with its prefix
    // length instead of a mask.
    const bool answered = std::find(config.resolved_routes.begin(), config.resolved_routes.end(),
                                    route) != config.resolved_routes.end();
    if (route.find(':') != std::string::npos) {
      v6.included_routes.push_back({route.substr(0, at), length});
    } else {
      (answered ? v4.resolved_routes : v4.included_routes)
          .push_back({route.substr(0, at), mask_of(length)});
    }
  }
  out.ipv4 = std::move(v4);
  if (!v6.included_routes.empty()) out.ipv6 = std::move(v6);
  if (config.mtu > 0) out.mtu = static_cast<int>(config.mtu);
  return out;
}

// Applies each configuration to the device's one TUN and hands out a duplicate of its descriptor.
FakePlatform::TunnelAnswer through(std::shared_ptr<orvane::host::LinuxTunnel> tunnel) {
  return {
      [tunnel](FakePlatform&,
               const vp::TunnelConfig& config) -> tl::expected<std::int32_t, vp::PlatformError> {
        // apply reports through a callback, so the promise turns that into a blocking wait. It is
        // shared because get may return while set_value is still finishing on another thread.
        auto done = std::make_shared<std::promise<std::optional<orvane::host::TunnelError>>>();
        auto applied = done->get_future();
        tunnel->apply(settings_for(config), [done](std::optional<orvane::host::TunnelError> error) {
          done->set_value(std::move(error));
        });
        auto error = applied.get();
        if (error) return tl::unexpected(vp::PlatformError::configure_tunnel(error->message()));
        auto fd = tunnel->descriptor();
        if (!fd) return tl::unexpected(vp::PlatformError::configure_tunnel("no TUN device"));
        const int dup = ::fcntl(*fd, F_DUPFD_CLOEXEC, 0);
        if (dup < 0) return tl::unexpected(vp::PlatformError::configure_tunnel("dup failed"));
        return dup;
      },
      std::nullopt};
}

// Builds the map sent to `self`, with `other` as its peer. The /16 puts both overlay addresses in
// one network, while the peer is allowed only its own /32. Given domains, `other` also becomes
// their router.
pb::DeviceStateUpdate map_for(const PairOptions& options, const Device& self, const Device& other,
                              std::uint64_t revision,
                              const std::vector<std::string>& domains_routed_by_other) {
  pb::DeviceStateUpdate update;
  auto* snapshot = update.mutable_snapshot();
  snapshot->set_revision(revision);
  snapshot->mutable_device_config()->set_tunnel_address(self.overlay + "/16");
  if (!domains_routed_by_other.empty()) {
    snapshot->mutable_device_config()->set_router_resolves_dns(true);
    snapshot->mutable_dns_settings()->set_enabled(true);
    auto* route = snapshot->add_network_routes();
    route->set_id("routed-domains");
    route->set_network_name("routed-domains");
    route->set_router_key(other.public_key());
    for (const auto& domain : domains_routed_by_other) route->add_domains(domain);
  }
  auto* peer = snapshot->add_reachable_devices();
  peer->set_tunnel_key(other.public_key());
  peer->add_allowed_prefixes(other.overlay + "/32");
  peer->set_dns_name(other.name + ".pair.test");
  peer->set_presence(pb::DEVICE_PRESENCE_ONLINE);
  // The packet filter denies what no rule allows, so the peer is let in for every protocol;
  // an empty rule list marked as such would refuse every flow the peer opens.
  for (const auto direction : {pb::TRAFFIC_DIRECTION_INBOUND, pb::TRAFFIC_DIRECTION_OUTBOUND}) {
    auto* rule = snapshot->add_filter_rules();
    rule->set_device_ip(other.overlay);
    rule->set_traffic_direction(direction);
    rule->set_verdict(pb::RULE_VERDICT_ALLOW);
    rule->set_ip_protocol(pb::IP_PROTOCOL_ANY);
  }
  snapshot->set_no_filter_rules(false);
  snapshot->set_no_route_filter_rules(true);
  if (options.edit_map) options.edit_map(*snapshot, self, other);
  return update;
}

// Both buffers go through this same function, so it only has to be consistent. The result depends
// on byte order too, and the product wraps modulo 2^64.
std::uint64_t fnv(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (auto b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Closes its descriptor when it goes out of scope; -1 means none. A copy would close the same
// descriptor twice, so it is shared by pointer where two users need it.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One poll lasts at most a second, so false does not mean the deadline has passed: with 30 s left
// and no event it returns false after 1 s. Callers with longer deadlines loop and check the clock.
bool wait_fd(int fd, short events, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 1000))) > 0;
}

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  return sa;
}

}  // namespace

std::string Device::public_key() const {
  return std::string(key.public_key().to_base64());
}

std::optional<std::string> DevicePair::skip_reason(bool relay_only) {
  std::vector<std::string> programs{"nft"};
  if (relay_only) programs.push_back("turnserver");
  return netns::unavailable_reason(programs);
}

DevicePair::DevicePair(PairOptions options)
    : options_(std::move(options)), hub_(netns::Namespace::create(options_.hint + "-hub")) {
  // The logging registry is made here, on the test's thread, before any runtime thread uses it.
  (void)spdlog::default_logger();
  a_ = std::make_unique<Device>(
      Device{"a", netns::Namespace::create(options_.hint + "-a"), "198.18.1.2", "100.64.0.1"});
  b_ = std::make_unique<Device>(
      Device{"b", netns::Namespace::create(options_.hint + "-b"), "198.18.2.2", "100.64.0.2"});
  hub_.must_run({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  build_device(*a_, "198.18.1.1", "198.18.1.2");
  build_device(*b_, "198.18.2.1", "198.18.2.2");
  // The forward hook sees only packets passing through the hub. UDP to the hub's own servers is
  // delivered locally and still arrives, so dropping the rest keeps the relays reachable.
  if (options_.relay_only || options_.relay_server) {
    std::string rules = "add table ip pair; ";
    // b's traffic leaves the hub masqueraded.
    if (options_.relay_only) {
      rules +=
          "add chain ip pair post { type nat hook postrouting priority 100; }; "
          "add rule ip pair post ip saddr 198.18.2.0/24 oifname != \"lo\" masquerade; ";
    }
    // Nothing of UDP crosses between the devices. "fwd" is a statement keyword to nft, so the
    // chain has another name.
    rules +=
        "add chain ip pair crossing { type filter hook forward priority 0; }; "
        "add rule ip pair crossing meta l4proto udp drop";
    hub_.must_run({"nft", rules});
  }
  if (options_.relay_server) {
    auto pki = testing_turn::make_test_pki({}, {services_address_});
    orvane::relay_client::set_extra_trust_anchors(pki.ca_pem);
    // Sockets stay in the namespace they were made in, so a server started inside hub_.call keeps
    // listening in the hub after the call returns.
    relay_ = hub_.call([&] {
      return orvane::relay_client::FakeRelayServer::start_tls({pki.cert_pem, pki.key_pem},
                                                              services_address_);
    });
  }
  if (options_.relay_only) {
    auto pki = testing_turn::make_test_pki({"localhost"}, {services_address_});
    testing_turn::CoturnOptions turn;
    turn.user = kTurnUser;
    turn.password = kTurnPassword;
    turn.listening_ip = services_address_;
    coturn_ = hub_.call([&] { return testing_turn::Coturn::start(turn, pki); });
    if (!coturn_) throw std::runtime_error("coturn did not come up in the hub");
  }
  rendezvous_test::ServerOptions listen;
  listen.address = services_address_;
  listen.ip_names = {services_address_};
  rendezvous_ =
      hub_.call([&] { return std::make_unique<rendezvous_test::FakeRendezvous>(listen); });

  std::string relay_payload = kRelayPayload, relay_signature = kRelaySignature;
  if (relay_) {
    // The hub's relay admits only tokens signed with a key of this pair, as the management
    // service issues them.
    std::vector<std::uint8_t> key(32);
    std::random_device random;
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    relay_->require_token_key(key);
    auto token = orvane::relay_client::auth::generate_mgmt_token(
        key, std::chrono::hours(1), *::async::SystemClock::shared());
    if (!token) throw std::runtime_error("relay token not made");
    relay_payload = std::string(token->payload.reveal());
    relay_signature = token->signature_b64;
  }

  for (Device* self : {a_.get(), b_.get()}) {
    Device& other = self == a_.get() ? *b_ : *a_;
    mgmt_test::ServerOptions mgmt_listen;
    mgmt_listen.address = services_address_;
    mgmt_listen.ip_names = {services_address_};
    self->mgmt =
        hub_.call([&] { return std::make_unique<mgmt_test::FakeManagement>(mgmt_listen); });
    const std::string rendezvous_address =
        services_address_ + ":" + std::to_string(rendezvous_->port());
    const int turn_port = coturn_ ? coturn_->port() : 0;
    const std::string services = services_address_;
    const std::string relay_url = relay_ ? relay_->dial_url() : std::string();
    self->mgmt->on("Authenticate", [rendezvous_address, turn_port, services, relay_url,
                                    relay_payload, relay_signature,
                                    overlay = self->overlay](mgmt_test::Exchange& exchange) {
      pb::AuthenticateResponse reply;
      auto* endpoints = reply.mutable_service_endpoints();
      endpoints->mutable_rendezvous_endpoint()->set_address(rendezvous_address);
      endpoints->mutable_rendezvous_endpoint()->set_transport(pb::ENDPOINT_TRANSPORT_HTTPS);
      endpoints->mutable_rendezvous_auth()->set_token("pair-signal-token");
      // Port 0 means that no Coturn runs, and the reply then names no STUN or TURN server. The
      // relay part is left out likewise when there is no relay.
      if (turn_port != 0) {
        const std::string at = services + ":" + std::to_string(turn_port);
        auto* stun = endpoints->add_stun_servers();
        stun->set_address("stun:" + at);
        auto* turn = endpoints->add_turn_servers();
        turn->mutable_endpoint()->set_address("turn:" + at + "?transport=udp");
        turn->set_login_name(kTurnUser);
        turn->set_credential(kTurnPassword);
      }
      if (!relay_url.empty()) {
        auto* relay = endpoints->mutable_relay_endpoint();
        relay->add_urls(relay_url);
        relay->set_auth_payload(relay_payload);
        relay->set_auth_signature(relay_signature);
      }
      reply.mutable_device_config()->set_tunnel_address(overlay + "/16");
      exchange.reply(reply);
      return grpc::Status::OK;
    });
    // A stream per generation: the map, then held open.
    for (int i = 0; i < 16; ++i) {
      // The revisions run from 10 to 25, so each later stream carries a newer map. Only a's maps
      // are given routed_domains, which makes b the router for them.
      self->mgmt->add_subscribe({mgmt_test::SendUpdate{
          map_for(options_, *self, other, 10 + static_cast<std::uint64_t>(i),
                  self == a_.get() ? options_.routed_domains : std::vector<std::string>{})}});
    }

    orvane::host::LinuxTunnel::Options tunnel;
    tunnel.ifname = netns::unique_ifname("ot");
    tunnel.netns = self->ns.name();
    auto made = orvane::host::LinuxTunnel::create(tunnel);
    if (!made) throw std::runtime_error("tunnel layer: " + made.error().message());
    self->tunnel = std::move(*made);
    self->platform->set_protect_mode(FakePlatform::ProtectMode::Mark,
                                     orvane::host::kProtectionMark);
    self->platform->set_standing_tunnel_answer(through(self->tunnel));

    vs::SessionEnvironment env;
    env.data_plane = options_.data_plane;
    env.channel.extra_roots_pem = self->mgmt->ca_pem() + rendezvous_->ca_pem();
    vs::ConnectedSessionConfig config;
    config.management_url =
        "https://" + services_address_ + ":" + std::to_string(self->mgmt->port());
    config.private_key = secret::Array<32>(self->key.bytes());
    // Behind the NAT the device binds the wildcard and learns its host address by route; in
    // the open it binds its own address.
    config.udp_bind = *vs::SocketAddr::parse(
        (options_.relay_only ? std::string("0.0.0.0") : self->underlay) + ":0");
    config.selection_store =
        std::make_shared<orvane::virarov::model::selection_store::InMemorySelectionStore>();
    self->session = vs::Session::new_with_platform_cache(std::move(config), {}, self->platform, {},
                                                         std::move(env));
    const std::string thread_name = "pair-" + self->name;
    // New threads inherit the network namespace of the thread that creates them, so the runtime is
    // made inside ns.call; sockets its tasks open then belong to the device's network and not to
    // the test's.
    self->runtime = self->ns.call([&] { return std::make_unique<async::Runtime>(thread_name, 2); });
  }
}

void DevicePair::build_device(Device& device, const std::string& hub_address,
                              const std::string& device_address) {
  const auto hub_if = netns::unique_ifname("ph");
  const auto dev_if = netns::unique_ifname("pd");
  hub_.must_run({"ip", "link", "add", hub_if, "type", "veth", "peer", "name", dev_if, "netns",
                 device.ns.name()});
  hub_.add_address(hub_if, hub_address + "/24");
  device.ns.add_address(dev_if, device_address + "/24");
  hub_.must_run({"ip", "link", "set", hub_if, "up"});
  device.ns.must_run({"ip", "link", "set", dev_if, "up"});
  // The route comes last: the kernel refuses a gateway it cannot reach yet, which takes the
  // address and the link being up. Through it the device reaches the other device's network.
  device.ns.must_run({"ip", "route", "add", "default", "via", hub_address});
}

// The run is stopped and joined while its runtime still exists; then session, runtime and tunnel
// go, and the device's management server after them. The servers both devices share follow once
// neither session is left.
DevicePair::~DevicePair() {
  for (Device* device : {a_.get(), b_.get()}) {
    if (!device) continue;
    if (device->run) (void)stop(*device);
    device->session.reset();
    device->runtime.reset();
    device->tunnel.reset();
    device->mgmt.reset();
  }
  rendezvous_.reset();
  coturn_.reset();
  if (relay_) {
    relay_.reset();
    orvane::relay_client::set_extra_trust_anchors("");
  }
}

// The task runs on the device's runtime and so in its namespace. The handle is kept in run, where
// stop finds it; a session already running makes this throw.
void DevicePair::start(Device& device) {
  auto run = vs::Session::run_owned(device.session);
  if (!run) throw std::runtime_error("session already running: " + run.error().message());
  device.run.emplace(async::spawn(device.runtime->executor(), std::move(*run)));
}

// Returns an empty success when nothing was started. The stop request must precede the join, which
// blocks until the task ends. Clearing run makes a second stop return at once.
vs::Result DevicePair::stop(Device& device) {
  if (!device.run) return {};
  device.session->control().stop();
  auto joined = device.run->join_blocking();
  device.run.reset();
  if (!joined)
    return vs::Result(tl::unexpect,
                      orvane::virarov::model::error::Transient{"run task did not end"});
  return *joined;
}

bool DevicePair::ping_until(const Device& from, const Device& to, std::chrono::seconds deadline) {
  return ping_until(from, to.overlay, deadline);
}

// Sends again about once a second, since early requests may be lost while the devices are still
// connecting. False comes at once when the raw socket cannot be opened, which needs privileges.
bool DevicePair::ping_until(const Device& from, const std::string& address,
                            std::chrono::seconds deadline) {
  const auto end = Clock::now() + deadline;
  // One ICMP echo a second from a raw socket inside `from`, until an echo reply from `to`.
  return from.ns.call([&]() -> bool {
    Fd icmp{::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP)};
    if (icmp.fd < 0) return false;
    const auto target = v4(address, 0);
    // An identifier per sender, as ping tools take one per process: the packet filter keeps an
    // echo exchange as one flow by identifier, and refuses a request against a flow's direction.
    const auto identifier = static_cast<std::uint8_t>(from.name.empty() ? 0 : from.name.back());
    std::uint16_t sequence = 0;
    while (Clock::now() < end) {
      // Type 8, code 0, two zero bytes for the checksum, identifier, sequence, then eight zero
      // bytes of data. The checksum field must be zero while the sum is taken.
      std::uint8_t echo[16] = {8, 0, 0, 0, 0x4f, identifier, 0, 0};
      echo[6] = static_cast<std::uint8_t>(++sequence >> 8);
      echo[7] = static_cast<std::uint8_t>(sequence);
      // The 16-bit words are added, carries folded back in, and the result inverted. For a's first
      // request 0x0800 + 0x4f61 + 0x0001 gives 0x5762, which is sent as 0xa89d.
      std::uint32_t sum = 0;
      for (std::size_t i = 0; i < sizeof echo; i += 2) sum += (echo[i] << 8) | echo[i + 1];
      while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
      echo[2] = static_cast<std::uint8_t>(~sum >> 8);
      echo[3] = static_cast<std::uint8_t>(~sum);
      ::sendto(icmp.fd, echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target);
      const auto wait_end = std::min(end, Clock::now() + 1s);
      while (wait_fd(icmp.fd, POLLIN, wait_end)) {
        std::uint8_t reply[1500];
        sockaddr_in source{};
        socklen_t length = sizeof source;
        const auto n = ::recvfrom(icmp.fd, reply, sizeof reply, 0,
                                  reinterpret_cast<sockaddr*>(&source), &length);
        // A raw IPv4 socket delivers the IP header too, so the least usable length is 20 + 8
        // bytes. The header's low four bits count 4-byte words: 5 gives 20, and options give more,
        // hence the second check.
        if (n < 28) continue;
        const std::size_t header = (reply[0] & 0x0f) * 4u;
        if (static_cast<std::size_t>(n) < header + 8) continue;
        // The socket receives other ICMP traffic of the namespace as well, so sender, type 0 and
        // identifier must match. The sequence is not compared: a late reply to an earlier request
        // proves the path just as well.
        if (source.sin_addr.s_addr == target.sin_addr.s_addr && reply[header] == 0 &&
            reply[header + 4] == 0x4f && reply[header + 5] == identifier) {
          return true;
        }
      }
    }
    return false;
  });
}

// `to` must already have its overlay address, as the bind is tried once, while connecting is
// retried. On false, `failure`, if given, holds the reason.
bool DevicePair::tcp_transfer(const Device& from, const Device& to, std::size_t bytes,
                              std::chrono::seconds deadline, std::string* failure) {
  const auto end = Clock::now() + deadline;
  std::vector<std::uint8_t> payload(bytes);
  std::mt19937_64 random(bytes);
  for (auto& b : payload) b = static_cast<std::uint8_t>(random());
  auto fail = [&](std::string why) {
    if (failure) *failure = std::move(why);
    return false;
  };

  // The listener, inside `to`, on its overlay address.
  auto listener = std::make_shared<Fd>();
  // Port 0 lets the kernel choose, and getsockname reads the choice back. A listening socket has a
  // nonzero port, so 0 can stand for failure.
  const std::uint16_t port = to.ns.call([&]() -> std::uint16_t {
    listener->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto sa = v4(to.overlay, 0);
    if (listener->fd < 0 ||
        ::bind(listener->fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener->fd, 4) != 0) {
      return 0;
    }
    socklen_t length = sizeof sa;
    ::getsockname(listener->fd, reinterpret_cast<sockaddr*>(&sa), &length);
    return ntohs(sa.sin_port);
  });
  if (port == 0) return fail("listener on the overlay address failed");

  // The thread need not enter `to`, as the listening socket already belongs there and accepted
  // connections do too. It shares ownership of the listener, so the descriptor stays open while it
  // is used.
  auto received = std::async(std::launch::async, [listener, end]() -> std::vector<std::uint8_t> {
    std::vector<std::uint8_t> in;
    while (Clock::now() < end && !wait_fd(listener->fd, POLLIN, end)) {
    }
    Fd conn{::accept4(listener->fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (conn.fd < 0) return in;
    std::uint8_t buffer[65536];
    while (Clock::now() < end) {
      if (!wait_fd(conn.fd, POLLIN, end)) continue;
      const auto n = ::recv(conn.fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      in.insert(in.end(), buffer, buffer + n);
    }
    return in;
  });

  // The sender, inside `from`; connecting is retried until the deadline.
  const bool sent = from.ns.call([&]() -> bool {
    while (Clock::now() < end) {
      Fd conn{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
      auto sa = v4(to.overlay, port);
      // On Linux this timeout bounds connect as well as send. An unanswered connect fails after 2
      // s and is tried again on a new socket; a send blocked that long returns EAGAIN, and the
      // loop checks the deadline.
      timeval tv{2, 0};
      ::setsockopt(conn.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (::connect(conn.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        std::this_thread::sleep_for(200ms);
        continue;
      }
      std::size_t off = 0;
      while (off < payload.size() && Clock::now() < end) {
        const auto n = ::send(conn.fd, payload.data() + off, payload.size() - off, MSG_NOSIGNAL);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;
        off += static_cast<std::size_t>(n);
      }
      ::shutdown(conn.fd, SHUT_WR);
      // The shutdown above lets the receiver read an end of data. Sending may have stopped at the
      // deadline with part of the payload left, which counts as failure.
      return off == payload.size();
    }
    return false;
  });
  // The shutdown makes a pending accept return with an error. Without it the receiver could stay
  // in accept after the deadline, and the destructor of the future, which waits for a thread begun
  // by std::async, would hold up this return.
  if (!sent) {
    ::shutdown(listener->fd, SHUT_RDWR);
    return fail("the sender could not connect or send before the deadline");
  }
  auto in = received.get();
  // A completed send only means the kernel took the bytes, so the receiver's count decides.
  if (in.size() != payload.size()) {
    return fail("received " + std::to_string(in.size()) + " of " + std::to_string(bytes) +
                " bytes");
  }
  if (fnv(in) != fnv(payload)) return fail("the bytes arrived altered");
  return true;
}

}  // namespace support::session_pair
