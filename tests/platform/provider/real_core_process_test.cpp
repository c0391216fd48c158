// The provider process on the core library, end to end: the test build of the program in a
// network namespace of its own, the fake management and rendezvous services (gRPC C++ over TLS)
// in a neighbouring one, and the provider channel driven as the application drives it. A setup
// key enrols the device, the start completes once the tunnel is configured, the status reaches
// connected with the map's peer, a stop ends the process with status 0 and takes its tunnel
// away, and the setup key never reaches the log. A coturn in the services' namespace is the STUN
// server the management service names, as a hosted one always does: the session's shared UDP
// socket is bound to the wildcard address, and the STUN server is how it learns its own address.
#include <grp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "host/dns/resolv_conf_writer.h"
#include "host/ipc/client.h"
#include "host/storage/property_value.h"
#include "host/tunnel_host/packet_tunnel_host.h"
#include "tests/platform/provider/member_group.h"
#include "tests/support/host/ipc/channel_flood.h"
#include "tests/support/mgmt/fake_management.h"
#include "tests/support/netns.h"
#include "tests/support/rendezvous/fake_rendezvous.h"
#include "tests/support/state_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/turn/coturn.h"

namespace orvane::provider {
namespace {

namespace pb = orvane::control::v1;
using host::tunnel_host::FrameKind;
using namespace std::chrono_literals;

constexpr char kSetupKey[] = "5d0f3a52-9a4e-4c57-8f7e-4b8f0c2a9e61";
constexpr char kPeerKey[] = "AqVQp0s3m1Fq6qNnX9Yx8QvJr2wYbL1u0cD4eT5fG6g=";

std::uint8_t k(FrameKind kind) {
  return static_cast<std::uint8_t>(kind);
}

// Polls `condition` until it holds or the generous deadline passes.
template <typename F>
bool eventually(F condition, std::chrono::seconds limit = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return condition();
}

pb::AuthenticateResponse loginReply(const std::string& rendezvous, const std::string& stun) {
  pb::AuthenticateResponse reply;
  auto* endpoints = reply.mutable_service_endpoints();
  endpoints->mutable_rendezvous_endpoint()->set_address(rendezvous);
  endpoints->mutable_rendezvous_endpoint()->set_transport(pb::ENDPOINT_TRANSPORT_HTTPS);
  endpoints->mutable_rendezvous_auth()->set_token("signal-token");
  endpoints->add_stun_servers()->set_address("stun:" + stun);
  reply.mutable_device_config()->set_tunnel_address("100.64.0.1/16");
  return reply;
}

pb::DeviceStateUpdate mapWithOnePeer() {
  pb::DeviceStateUpdate update;
  auto* snapshot = update.mutable_snapshot();
  snapshot->set_revision(3);
  snapshot->mutable_device_config()->set_tunnel_address("100.64.0.1/16");
  snapshot->set_no_filter_rules(true);
  snapshot->set_no_route_filter_rules(true);
  auto* device = snapshot->add_reachable_devices();
  device->set_tunnel_key(kPeerKey);
  device->add_allowed_prefixes("100.64.0.2/32");
  device->set_dns_name("peer-b.orvane.test");
  device->set_presence(pb::DEVICE_PRESENCE_ONLINE);
  return update;
}

// A member of the channel's group (not root, the provider's own user or the configurations'
// owner) with the owner token and revision any member reads: its deselect-all is refused and the
// state folder stays byte for byte as it was; its select-all, which changes nothing while every
// network is selected, is answered with the list in force. Root still sees the network selected.
void memberKeepsTheSelection(const support::TempDir& dir,
                             const std::function<std::string(std::string_view)>& send) {
  if (::geteuid() != 0) return;  // connecting as another user needs root
  std::string networks;
  std::smatch owner;
  const std::regex ownerAndRevision(R"re("ownerToken":"([^"]+)","revision":"([0-9]+)")re");
  ASSERT_TRUE(eventually([&] {
    networks = send(R"({"type":"getNetworks"})");
    return networks.find(R"("name":"net-1")") != std::string::npos &&
           std::regex_search(networks, owner, ownerAndRevision);
  })) << networks;
  ASSERT_NE(networks.find(R"("selected":true)"), std::string::npos) << networks;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  auto member = [&](const std::string& command) {
    const auto json = R"({"type":"desktopSelectionV1","command":")" + command +
                      R"(","context":{"operationId":"member-)" + command + R"(","ownerToken":")" +
                      owner[1].str() + R"(","revision":")" + owner[2].str() +
                      R"(","interaction":"generic"}})";
    auto frame = host::ipc::support::call_as(dir / "run/provider.sock", 65534, provider_test::member_gid(),
                                             k(FrameKind::message), "\x01" + json);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return std::string();
    return frame->payload.substr(1);
  };
  const auto before = support::state_files(dir / "state");
  const auto refused = member("deselectAllNetworks");
  EXPECT_TRUE(refused.starts_with(R"({"type":"error","code":"NotPermitted")")) << refused;
  EXPECT_NE(refused.find("change the device's route selection"), std::string::npos) << refused;
  const auto unchanged = member("selectAllNetworks");
  EXPECT_NE(unchanged.find(R"("type":"networks")"), std::string::npos) << unchanged;
  EXPECT_NE(unchanged.find(R"("selected":true)"), std::string::npos) << unchanged;
  EXPECT_EQ(support::state_files(dir / "state"), before);
  networks = send(R"({"type":"getNetworks"})");
  EXPECT_NE(networks.find(R"("selected":true)"), std::string::npos) << networks;
  EXPECT_EQ(networks.find(R"("selected":false)"), std::string::npos) << networks;
}

TEST(ProviderRealCore, SetupKeyStartReachesConnectedWithThePeerAndStopsClean) {
  ORVANE_REQUIRE_NETNS();
  auto net = support::netns::make_veth_pair("prvrc", "198.18.77.1/24", "198.18.77.2/24");
  const std::string services = net.a_address;
  // The provider's side has a default route as a host's uplink does: its underlay protector binds
  // the core's sockets to that link and its host DNS names that link's service.
  net.b.must_run({"ip", "route", "add", "default", "via", services});

  // The services listen inside the first namespace: their sockets are opened there.
  auto mgmt = net.a.call([&] {
    mgmt_test::ServerOptions o;
    o.address = services;
    o.ip_names = {services};
    return std::make_unique<mgmt_test::FakeManagement>(o);
  });
  auto rendezvous = net.a.call([&] {
    rendezvous_test::ServerOptions o;
    o.address = services;
    o.ip_names = {services};
    return std::make_unique<rendezvous_test::FakeRendezvous>(o);
  });
  testing_turn::CoturnOptions turn;
  turn.listening_ip = services;
  const auto pki = testing_turn::make_test_pki({}, {services});
  auto stun = net.a.call([&] { return testing_turn::Coturn::start(turn, pki); });
  ASSERT_TRUE(stun) << "coturn did not come up";
  std::atomic<int> enrolled{0};
  const auto login = loginReply(services + ":" + std::to_string(rendezvous->port()),
                                services + ":" + std::to_string(stun->port()));
  mgmt->on("Authenticate", [&](mgmt_test::Exchange& exchange) {
    if (exchange.request<pb::AuthenticateRequest>().enrollment_key() == kSetupKey) ++enrolled;
    if (enrolled.load() == 0)
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown device");
    exchange.reply(login);
    return grpc::Status::OK;
  });
  // The peer routes a network, which the device selects as it comes.
  auto map = mapWithOnePeer();
  auto* route = map.mutable_snapshot()->add_network_routes();
  route->set_id("net-1");
  route->set_network_name("net-1");
  route->set_prefix("10.77.0.0/16");
  route->set_router_key(kPeerKey);
  route->set_metric(9999);
  mgmt->add_subscribe({mgmt_test::SendUpdate{map}, mgmt_test::Hang{}});

  support::TempDir dir("provider-real-core");
  const auto roots = dir / "ca.pem";
  std::ofstream(roots) << mgmt->ca_pem() << rendezvous->ca_pem();
  const std::string group = provider_test::member_group_name();
  auto child = net.b.spawn(
      {"env", "ORVANE_RUN_ROOT=" + (dir / "run").string(),
       "ORVANE_STATE_ROOT=" + (dir / "state").string(), "ORVANE_TEST_EXTRA_ROOTS=" + roots.string(),
       // A failing start shows why in the output: the session's exits log at debug.
       "ORVANE_TEST_LOG_LEVEL=debug", ORVANE_PROVIDER_TESTING_BINARY, "--group", group});
  std::unique_ptr<host::ipc::Client> app;
  ASSERT_TRUE(eventually(
                  [&] {
                    if (auto client = host::ipc::Client::connect(dir / "run/provider.sock"))
                      app = std::move(*client);
                    return app != nullptr || !child.running();
                  },
                  30s) &&
              app)
      << child.output();
  auto send = [&](std::string_view json) -> std::string {
    auto frame = app->call(k(FrameKind::message), "\x01" + std::string(json), 30s);
    if (!frame || frame->payload.empty() || frame->payload[0] != 1) return "";
    return frame->payload.substr(1);
  };

  ASSERT_TRUE(app->call(k(FrameKind::set_configuration), host::encode_dictionary({}), 30s));
  const std::string url = "https://" + services + ":" + std::to_string(mgmt->port());
  auto started =
      app->call(k(FrameKind::start),
                host::encode_dictionary(
                    {{"setupKey", kSetupKey}, {"managementUrl", url}, {"deviceName", "laptop"}}),
                90s);
  ASSERT_TRUE(started) << started.error().domain << " " << started.error().code << ": "
                       << started.error().description << "\n"
                       << child.output();
  EXPECT_EQ(enrolled.load(), 1);

  // The tunnel carries the map's address; the status reaches connected and lists the peer.
  EXPECT_NE(net.b.must_run({"ip", "-o", "addr", "show"}).find("100.64.0.1/16"), std::string::npos);
  std::string status;
  EXPECT_TRUE(eventually([&] {
    status = send(R"({"type":"getStatus"})");
    return status.find(R"("type":"connected")") != std::string::npos;
  })) << status
      << "\n"
      << child.output();
  std::string peers;
  EXPECT_TRUE(eventually([&] {
    peers = send(R"({"type":"getPeers"})");
    return peers.find(kPeerKey) != std::string::npos &&
           peers.find("peer-b.orvane.test") != std::string::npos;
  })) << peers;

  memberKeepsTheSelection(dir, send);

  ASSERT_TRUE(app->call(k(FrameKind::stop), "userInitiated", 60s)) << child.output();
  EXPECT_EQ(child.wait(30s), 0) << child.output();
  // The tunnel went with the process.
  EXPECT_EQ(net.b.must_run({"ip", "-o", "addr", "show"}).find("100.64.0.1"), std::string::npos);
  const auto log = child.output();
  EXPECT_NE(log.find("provider stopped; exiting"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSetupKey), std::string::npos) << log;
  // The provider watched the host's resolvers for the login and for the session.
  auto logged = [&](const std::string& category, const std::string& text) {
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      if (line.find(category) != std::string::npos && line.find(text) != std::string::npos)
        return true;
    return false;
  };
  for (const char* category : {"[AuthHostDNS]", "[HostDNS]"}) {
    EXPECT_TRUE(logged(category, "] monitor started")) << category << "\n" << log;
  }

  // A member's sign-in on the device so enrolled could only move it into the account's
  // organisation: refused before anything is written (no store, list of organisations or lock
  // file), by the next provider as by any.
  if (::geteuid() != 0) return;  // connecting as another user needs root
  const auto before = support::state_files(dir / "state");
  auto next = net.b.spawn({"env", "ORVANE_RUN_ROOT=" + (dir / "run").string(),
                           "ORVANE_STATE_ROOT=" + (dir / "state").string(),
                           ORVANE_PROVIDER_TESTING_BINARY, "--group", group});
  tl::expected<host::ipc::Frame, host::ipc::Error> signIn = tl::unexpected(host::ipc::Error{});
  ASSERT_TRUE(eventually(
      [&] {
        signIn = host::ipc::support::call_as(dir / "run/provider.sock", 65534, provider_test::member_gid(),
                                             k(FrameKind::start),
                                             host::encode_dictionary({{"authMode", "true"}}));
        return signIn || signIn.error().domain != host::ipc::kDomain || !next.running();
      },
      30s))
      << next.output();
  ASSERT_FALSE(signIn) << next.output();
  EXPECT_EQ(signIn.error().code, host::tunnel_host::kSetupChangeRefused)
      << signIn.error().description;
  EXPECT_NE(signIn.error().description.find("enrolled with a setup key"), std::string::npos)
      << signIn.error().description;
  EXPECT_EQ(support::state_files(dir / "state"), before);
  EXPECT_EQ(next.stop(SIGTERM, 30s), 0) << next.output();
}

// A connection to the provider `child` serves on `socket`, once it listens; none if it ended first.
std::unique_ptr<host::ipc::Client> connectOnceServed(const std::filesystem::path& socket,
                                                     support::Child& child) {
  std::unique_ptr<host::ipc::Client> app;
  eventually(
      [&] {
        if (auto client = host::ipc::Client::connect(socket)) app = std::move(*client);
        return app != nullptr || !child.running();
      },
      30s);
  return app;
}

// The fake services a device signs in to and enrols with, in the first namespace of `net`: the
// management service (accepting kSetupKey, answering one map with one peer), the rendezvous
// service and a coturn as the management service's STUN server.
struct Services {
  std::unique_ptr<mgmt_test::FakeManagement> mgmt;
  std::unique_ptr<rendezvous_test::FakeRendezvous> rendezvous;
  std::unique_ptr<testing_turn::Coturn> stun;
  std::string url;
  std::shared_ptr<std::atomic<bool>> enrolled = std::make_shared<std::atomic<bool>>(false);
  explicit Services(support::netns::VethPair& net) {
    const std::string at = net.a_address;
    net.b.must_run({"ip", "route", "add", "default", "via", at});
    mgmt = net.a.call([&] {
      mgmt_test::ServerOptions o;
      o.address = at;
      o.ip_names = {at};
      return std::make_unique<mgmt_test::FakeManagement>(o);
    });
    rendezvous = net.a.call([&] {
      rendezvous_test::ServerOptions o;
      o.address = at;
      o.ip_names = {at};
      return std::make_unique<rendezvous_test::FakeRendezvous>(o);
    });
    testing_turn::CoturnOptions turn;
    turn.listening_ip = at;
    const auto pki = testing_turn::make_test_pki({}, {at});
    stun = net.a.call([&] { return testing_turn::Coturn::start(turn, pki); });
    const auto login = loginReply(at + ":" + std::to_string(rendezvous->port()),
                                  at + ":" + std::to_string(stun ? stun->port() : 0));
    mgmt->on("Authenticate", [login, enrolled = enrolled](mgmt_test::Exchange& exchange) {
      if (exchange.request<pb::AuthenticateRequest>().enrollment_key() == kSetupKey)
        *enrolled = true;
      if (!*enrolled) return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "unknown device");
      exchange.reply(login);
      return grpc::Status::OK;
    });
    mgmt->add_subscribe({mgmt_test::SendUpdate{mapWithOnePeer()}, mgmt_test::Hang{}});
    url = "https://" + at + ":" + std::to_string(mgmt->port());
  }
};

// The status events a connection of root's sees until (and with) `last`, or until none comes
// within the generous wait.
std::vector<std::string> statusEventsUntil(host::ipc::Client& watch, const std::string& last) {
  std::vector<std::string> seen;
  while (seen.empty() || seen.back() != last) {
    auto event = watch.next_event(60s);
    if (!event) break;
    if (event->kind == k(FrameKind::status_changed)) seen.push_back(event->payload);
  }
  return seen;
}

// A member sends starts that change the device's setup (a setup key) without pause on its whole
// share of connections, on a provider running disconnected: each is refused before anything of
// the tunnel's state moves. Root's sign-in start and its browser sign-in's begin, and root's
// enrolment on the next provider, go through at once; the only status events are root's own.
TEST(ProviderRealCore, AMembersRefusedStartsLeaveRootsStartAndSignInAlone) {
  ORVANE_REQUIRE_NETNS();
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  auto net = support::netns::make_veth_pair("prvmr", "198.18.76.1/24", "198.18.76.2/24");
  Services services(net);
  ASSERT_TRUE(services.stun) << "coturn did not come up";
  support::TempDir dir("provider-real-core-member");
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0711));
  const auto roots = dir / "ca.pem";
  std::ofstream(roots) << services.mgmt->ca_pem() << services.rendezvous->ca_pem();
  const auto socket = dir / "run/provider.sock";
  const gid_t gid = provider_test::member_gid();
  const std::string group = ::getgrgid(gid)->gr_name;
  const auto refusedStart = host::encode_dictionary(
      {{"setupKey", kSetupKey}, {"managementUrl", services.url}, {"deviceName", "member"}});
  for (const bool signIn : {true, false}) {
    SCOPED_TRACE(signIn ? "root signs in" : "root enrols the device");
    auto child = net.b.spawn({"env", "ORVANE_RUN_ROOT=" + (dir / "run").string(),
                              "ORVANE_STATE_ROOT=" + (dir / "state").string(),
                              "ORVANE_TEST_EXTRA_ROOTS=" + roots.string(),
                              ORVANE_PROVIDER_TESTING_BINARY, "--group", group});
    auto app = connectOnceServed(socket, child);
    ASSERT_TRUE(app) << child.output();
    auto watch = connectOnceServed(socket, child);
    ASSERT_TRUE(watch && watch->call(k(FrameKind::status), "", 30s));
    ASSERT_TRUE(app->call(k(FrameKind::set_configuration), host::encode_dictionary({}), 30s));
    auto flood = host::ipc::support::flood_frames(
        socket, 65534, gid, 8, host::ipc::encode_frame(k(FrameKind::start), 1, refusedStart));
    ASSERT_TRUE(flood.wait_ticks(1, 60s));
    // Beside the flood (which takes the member's whole share of connections), another member's
    // start of the same kind is refused as a setup change.
    auto refused =
        host::ipc::support::call_as(socket, 65533, gid, k(FrameKind::start), refusedStart, 60s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, host::tunnel_host::kSetupChangeRefused)
        << refused.error().description;

    const auto options =
        signIn ? host::encode_dictionary({{"authMode", "true"}, {"managementUrl", services.url}})
               : host::encode_dictionary({{"setupKey", kSetupKey},
                                          {"managementUrl", services.url},
                                          {"deviceName", "laptop"}});
    auto started = app->call(k(FrameKind::start), options, 90s);
    ASSERT_TRUE(started) << started.error().description << "\n" << child.output();
    auto send = [&](const std::string& json) {
      auto frame = app->call(k(FrameKind::message), "\x01" + json, 30s);
      return frame && !frame->payload.empty() ? frame->payload.substr(1) : std::string();
    };
    if (signIn) {
      EXPECT_EQ(send(R"({"type":"beginSsoAuth","attemptId":"r1","intent":"profileRegistration"})"),
                R"({"type":"ok"})")
          << child.output();
    } else {
      std::string status;
      EXPECT_TRUE(eventually([&] {
        status = send(R"({"type":"getStatus"})");
        return status.find(R"("type":"connected")") != std::string::npos;
      })) << status;
    }
    EXPECT_EQ(statusEventsUntil(*watch, "connected"),
              (std::vector<std::string>{"connecting", "connected"}));
    ASSERT_TRUE(app->call(k(FrameKind::stop), "userInitiated", 60s)) << child.output();
    // Nothing came between root's start and its stop.
    EXPECT_EQ(statusEventsUntil(*watch, "disconnecting"),
              (std::vector<std::string>{"disconnecting"}));
    flood.kill();
    EXPECT_EQ(child.wait(30s), 0) << child.output();
  }
}

// A device namespace with its own resolver file (/etc/netns/NAME/resolv.conf), removed afterwards.
struct ResolverFile {
  support::netns::EtcFolder folder;
  std::filesystem::path file;
  std::string original;
  ResolverFile(const std::string& ns, std::string text)
      : folder(ns), file(folder.path() / "resolv.conf"), original(std::move(text)) {
    std::ofstream(file) << original;
  }
  std::string text() const {
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// The tunnel's rules in a namespace (both families: the tunnel's table, and the main table and
// the resolved routes' table behind it), as `ip rule` lists them.
std::string tunnelRules(const support::netns::Namespace& ns) {
  std::string found;
  for (const char* family : {"-4", "-6"}) {
    std::istringstream lines(ns.must_run({"ip", family, "rule", "show"}));
    for (std::string line; std::getline(lines, line);)
      if (line.find("fwmark 0x4f56") != std::string::npos) found += line + "\n";
  }
  return found;
}

// The tunnel's DNS takes over the device's resolver file while connected. Nothing the provider put
// on the host outlives it: killed outright it leaves the file and the rules, and the next provider
// undoes both before serving; a clean stop leaves no resolver change, rule, link or socket.
TEST(ProviderRealCore, NothingItPutOnTheHostOutlivesIt) {
  ORVANE_REQUIRE_NETNS();
  auto net = support::netns::make_veth_pair("prvdn", "198.18.79.1/24", "198.18.79.2/24");
  const std::string services = net.a_address;
  net.b.must_run({"ip", "route", "add", "default", "via", services});
  ResolverFile resolver(net.b.name(), "nameserver 198.18.79.1\n");
  auto mgmt = net.a.call([&] {
    mgmt_test::ServerOptions o;
    o.address = services;
    o.ip_names = {services};
    return std::make_unique<mgmt_test::FakeManagement>(o);
  });
  auto rendezvous = net.a.call([&] {
    rendezvous_test::ServerOptions o;
    o.address = services;
    o.ip_names = {services};
    return std::make_unique<rendezvous_test::FakeRendezvous>(o);
  });
  testing_turn::CoturnOptions turn;
  turn.listening_ip = services;
  const auto pki = testing_turn::make_test_pki({}, {services});
  auto stun = net.a.call([&] { return testing_turn::Coturn::start(turn, pki); });
  ASSERT_TRUE(stun) << "coturn did not come up";
  const auto login = loginReply(services + ":" + std::to_string(rendezvous->port()),
                                services + ":" + std::to_string(stun->port()));
  mgmt->on("Authenticate", [&](mgmt_test::Exchange& exchange) {
    exchange.reply(login);
    return grpc::Status::OK;
  });
  auto map = mapWithOnePeer();
  auto* dns = map.mutable_snapshot()->mutable_dns_settings();
  dns->set_enabled(true);
  auto* zone = dns->add_private_zones();
  zone->set_domain("corp.orvane.test");
  auto* record = zone->add_entries();
  record->set_name("files.corp.orvane.test");
  record->set_type(1);
  record->set_class_("IN");
  record->set_ttl(300);
  record->set_rdata("100.64.0.2");
  for (int i = 0; i < 2; ++i) mgmt->add_subscribe({mgmt_test::SendUpdate{map}, mgmt_test::Hang{}});

  support::TempDir dir("provider-real-core-dns");
  const auto roots = dir / "ca.pem";
  std::ofstream(roots) << mgmt->ca_pem() << rendezvous->ca_pem();
  const auto socket = dir / "run/provider.sock";
  const std::string group = provider_test::member_group_name();
  auto spawn = [&] {
    return net.b.spawn({"env", "ORVANE_RUN_ROOT=" + (dir / "run").string(),
                        "ORVANE_STATE_ROOT=" + (dir / "state").string(),
                        "ORVANE_TEST_EXTRA_ROOTS=" + roots.string(), "ORVANE_TEST_LOG_LEVEL=debug",
                        ORVANE_PROVIDER_TESTING_BINARY, "--group", group});
  };
  const std::string url = "https://" + services + ":" + std::to_string(mgmt->port());
  // Starts a provider, brings its tunnel up and waits until the tunnel's DNS is in place.
  auto connect = [&](support::Child& child, std::unique_ptr<host::ipc::Client>& app) {
    app = connectOnceServed(socket, child);
    ASSERT_TRUE(app) << child.output();
    ASSERT_TRUE(app->call(k(FrameKind::set_configuration), host::encode_dictionary({}), 30s));
    auto started =
        app->call(k(FrameKind::start),
                  host::encode_dictionary(
                      {{"setupKey", kSetupKey}, {"managementUrl", url}, {"deviceName", "laptop"}}),
                  90s);
    ASSERT_TRUE(started) << started.error().description << "\n" << child.output();
    EXPECT_TRUE(eventually([&] { return host::is_marked_resolv_conf(resolver.text()); }))
        << resolver.text() << "\n"
        << child.output();
    EXPECT_NE(resolver.text().find("nameserver "), std::string::npos);
    EXPECT_FALSE(tunnelRules(net.b).empty());
  };

  {
    auto child = spawn();
    std::unique_ptr<host::ipc::Client> app;
    ASSERT_NO_FATAL_FAILURE(connect(child, app));
    child.kill();
    // What a process killed outright leaves.
    EXPECT_TRUE(host::is_marked_resolv_conf(resolver.text()));
    EXPECT_NE(tunnelRules(net.b).find("lookup 20311"), std::string::npos) << tunnelRules(net.b);
  }
  {
    auto child = spawn();
    // Undone before the next provider serves.
    std::unique_ptr<host::ipc::Client> app;
    app = connectOnceServed(socket, child);
    ASSERT_TRUE(app) << child.output();
    EXPECT_EQ(resolver.text(), resolver.original);
    EXPECT_EQ(tunnelRules(net.b), "");
    app.reset();
    ASSERT_NO_FATAL_FAILURE(connect(child, app));
    ASSERT_TRUE(app->call(k(FrameKind::stop), "userInitiated", 60s)) << child.output();
    EXPECT_EQ(child.wait(30s), 0) << child.output();
  }
  EXPECT_EQ(resolver.text(), resolver.original);
  EXPECT_EQ(tunnelRules(net.b), "");
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_EQ(net.b.must_run({"ip", "-o", "link", "show", "type", "tun"}), "");
}

// The kit's refused device: the management service refuses the setup key, the start fails with
// the refusal, the stop of that tunnel that never ran is answered and leaves the process serving,
// and a termination signal then ends it with status 0.
TEST(ProviderRealCore, RefusedSetupKeyLeavesItServingUntilTerminated) {
  ORVANE_REQUIRE_NETNS();
  auto net = support::netns::make_veth_pair("prvrf", "198.18.78.1/24", "198.18.78.2/24");
  const std::string services = net.a_address;
  net.b.must_run({"ip", "route", "add", "default", "via", services});
  auto mgmt = net.a.call([&] {
    mgmt_test::ServerOptions o;
    o.address = services;
    o.ip_names = {services};
    return std::make_unique<mgmt_test::FakeManagement>(o);
  });
  std::atomic<int> asked{0};
  mgmt->on("Authenticate", [&](mgmt_test::Exchange&) {
    ++asked;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "setup key refused");
  });

  support::TempDir dir("provider-real-core-refused");
  const auto roots = dir / "ca.pem";
  std::ofstream(roots) << mgmt->ca_pem();
  const std::string group = provider_test::member_group_name();
  auto child = net.b.spawn({"env", "ORVANE_RUN_ROOT=" + (dir / "run").string(),
                            "ORVANE_STATE_ROOT=" + (dir / "state").string(),
                            "ORVANE_TEST_EXTRA_ROOTS=" + roots.string(),
                            ORVANE_PROVIDER_TESTING_BINARY, "--group", group});
  std::unique_ptr<host::ipc::Client> app;
  ASSERT_TRUE(eventually(
                  [&] {
                    if (auto client = host::ipc::Client::connect(dir / "run/provider.sock"))
                      app = std::move(*client);
                    return app != nullptr || !child.running();
                  },
                  30s) &&
              app)
      << child.output();

  ASSERT_TRUE(app->call(k(FrameKind::set_configuration), host::encode_dictionary({}), 30s));
  const std::string url = "https://" + services + ":" + std::to_string(mgmt->port());
  auto started =
      app->call(k(FrameKind::start),
                host::encode_dictionary(
                    {{"setupKey", kSetupKey}, {"managementUrl", url}, {"deviceName", "laptop"}}),
                90s);
  ASSERT_FALSE(started) << child.output();
  EXPECT_GE(asked.load(), 1);

  EXPECT_TRUE(app->call(k(FrameKind::stop), "userInitiated", 30s)) << child.output();
  auto status = app->call(k(FrameKind::status), "", 30s);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->payload, "disconnected");
  EXPECT_TRUE(child.running());
  EXPECT_EQ(child.stop(SIGTERM, 30s), 0) << child.output();
  const auto log = child.output();
  EXPECT_NE(log.find("terminated with no tunnel running; exiting"), std::string::npos) << log;
  EXPECT_EQ(log.find(kSetupKey), std::string::npos) << log;
}

}  // namespace
}  // namespace orvane::provider
