// The organisation behind the kit's management service: enrolment by setup key, refusals, and
// the maps devices receive as others enrol, come and go.
#include <algorithm>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/devnet/organisation.h"
#include "lib/async/manual_clock.h"

namespace orvane::devnet {
namespace {

using json = nlohmann::json;

// Drives an Organisation as its management service would: devices log in with setup keys, their
// streams open and close, and the map built for a device is then inspected. A device has to enrol
// before it appears in another's map, and changes show as a higher revision, which wait_change
// reports. The configuration comes from the sample, edited as JSON before parsing; an edit the
// parser refuses throws with its message. Presence tests pass in a manual clock, so time passes
// only when they advance it.
Config sample(std::function<void(json&)> edit = {}) {
  std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/cmd/devnet/sample.json");
  auto doc = json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  if (edit) edit(doc);
  auto config = parse_config(doc.dump());
  if (!config) throw std::runtime_error(config.error());
  return std::move(*config);
}

ServiceAddresses addresses() {
  ServiceAddresses s;
  s.host = "198.18.0.1";
  s.rendezvous_port = 4000;
  s.turn_port = 3478;
  s.rendezvous_token.assign("rendezvous-token");
  return s;
}

// With both arguments left empty the request carries no setup key, so only the device key passed
// beside it can identify the device.
pb::AuthenticateRequest login(std::string key = "", std::string name = "") {
  pb::AuthenticateRequest r;
  r.set_enrollment_key(std::move(key));
  r.mutable_device_info()->set_device_name(std::move(name));
  return r;
}

// These must match the setup keys in the sample, where they enrol devices a, b and c in turn.
const char* kKeyA = "00000000-0000-4000-8000-00000000000a";
const char* kKeyB = "00000000-0000-4000-8000-00000000000b";
const char* kKeyC = "00000000-0000-4000-8000-00000000000c";

TEST(DevnetOrganisation, EnrolmentAndRefusals) {
  const auto config = sample();
  Organisation org(config, addresses());
  pb::AuthenticateResponse reply;
  struct Case {
    const char* name;
    pb::AuthenticateRequest request;
    const char* reason;
  };
  const std::vector<Case> refused = {
      {"unknown device without a key", login(), "DEVICE_NOT_REGISTERED"},
      {"a key nobody issued", login("00000000-0000-4000-8000-0000000000ee"), "SETUP_KEY_INVALID"},
      {"a revoked key", login("00000000-0000-4000-8000-0000000000ff"), "SETUP_KEY_REVOKED"},
  };
  for (const auto& c : refused) {
    // authenticate returns the refusal: a value means refused, with its reason, and an empty
    // result means accepted with the reply filled in. A successful login is therefore written as
    // ASSERT_FALSE throughout.
    auto r = org.authenticate(c.request, "key-x", reply);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->reason, c.reason) << c.name;
  }
  // A refused login must leave nothing behind, even after three attempts with the same device key.
  EXPECT_TRUE(org.registered().empty());

  ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
  // Joins the device's own address with the prefix length of the overlay, 16, not with /32 as
  // peers see it.
  EXPECT_EQ(reply.device_config().tunnel_address(), "100.64.0.1/16");
  EXPECT_EQ(reply.device_config().dns_name(), "a.example.internal");
  EXPECT_EQ(reply.service_endpoints().rendezvous_endpoint().address(), "198.18.0.1:4000");
  EXPECT_EQ(reply.service_endpoints().stun_servers(0).address(), "stun:198.18.0.1:3478");
  EXPECT_EQ(reply.service_endpoints().turn_servers(0).login_name(), "devnet");
  EXPECT_EQ(org.device_of("key-a"), "a");
  // The same key logs in again without a setup key.
  pb::AuthenticateResponse again;
  // The request is the same as in the first refused case; it passes because key-a is already
  // registered.
  EXPECT_FALSE(org.authenticate(login(), "key-a", again));
  // A fresh key enrolling the same device replaces the old one.
  EXPECT_FALSE(org.authenticate(login(kKeyA), "key-a2", reply));
  EXPECT_EQ(org.device_of("key-a2"), "a");
  // A device holds one key at a time, so the replaced key no longer resolves to any device.
  EXPECT_FALSE(org.device_of("key-a"));
}

TEST(DevnetOrganisation, SharedKeysEnrolTheNamedDeviceThenTheNextFree) {
  // Puts b on the setup key of a, so one key can enrol either device.
  const auto config = sample([](json& d) { d["devices"][1]["setup_key"] = "laptop-a"; });
  Organisation org(config, addresses());
  pb::AuthenticateResponse reply;
  // The device name in the request decides: b is chosen although a is free too.
  ASSERT_FALSE(org.authenticate(login(kKeyA, "b"), "k1", reply));
  EXPECT_EQ(org.device_of("k1"), "b");
  ASSERT_FALSE(org.authenticate(login(kKeyA, "laptop"), "k2", reply));
  // No device is called laptop, so the name does not help, and with b taken the key falls to a.
  EXPECT_EQ(org.device_of("k2"), "a");
}

TEST(DevnetOrganisation, MapsFollowEnrolmentPresenceAndPolicy) {
  const auto config = sample();
  Organisation org(config, addresses());
  pb::AuthenticateResponse reply;
  ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
  // The other devices are configured but have not enrolled, so they are left out altogether, not
  // listed as offline.
  auto alone = org.map_for("a");
  EXPECT_TRUE(alone.snapshot().no_other_devices());
  EXPECT_EQ(alone.snapshot().device_config().tunnel_address(), "100.64.0.1/16");

  // Taken before the two enrolments, so that the wait below has a change to report.
  const auto before = org.revision();
  ASSERT_FALSE(org.authenticate(login(kKeyB), "key-b", reply));
  ASSERT_FALSE(org.authenticate(login(kKeyC), "key-c", reply));
  // With a zero timeout the call returns at once with the current revision, so a higher number
  // means something changed.
  EXPECT_GT(org.wait_change(before, std::chrono::milliseconds(0)), before);
  org.set_online("key-b", true);
  // auto copies the message, so this map keeps its state while later calls change the
  // organisation.
  auto map = org.map_for("a").snapshot();
  ASSERT_EQ(map.reachable_devices_size(), 1);
  EXPECT_EQ(map.reachable_devices(0).tunnel_key(), "key-b");
  // A peer's own address is given as a /32, so only that one host is routed to it.
  EXPECT_EQ(map.reachable_devices(0).allowed_prefixes(0), "100.64.0.2/32");
  ASSERT_EQ(map.offline_devices_size(), 1);  // c enrolled but not subscribed
  EXPECT_EQ(map.offline_devices(0).tunnel_key(), "key-c");
  // c routes 198.19.200.0/24 for staff.
  EXPECT_EQ(map.offline_devices(0).allowed_prefixes(1), "198.19.200.0/24");
  // The route is in the map although its router, c, is offline at this point.
  ASSERT_EQ(map.network_routes_size(), 1);
  // Routes refer to their router by tunnel key, not by its configured name.
  EXPECT_EQ(map.network_routes(0).router_key(), "key-c");
  // The any-protocol policy reaches the device as rules: no rules would deny every flow.
  EXPECT_FALSE(map.no_filter_rules());
  // Looks for one rule that meets every condition together: inbound, allowed, any protocol and no
  // port set. Rules name the peer by address, not by key.
  const auto allows_in = [&](const std::string& address) {
    return std::any_of(map.filter_rules().begin(), map.filter_rules().end(), [&](const auto& r) {
      return r.device_ip() == address && r.traffic_direction() == pb::TRAFFIC_DIRECTION_INBOUND &&
             r.verdict() == pb::RULE_VERDICT_ALLOW && r.ip_protocol() == pb::IP_PROTOCOL_ANY &&
             r.single_port().empty();
    });
  };
  EXPECT_TRUE(allows_in("100.64.0.2"));
  // The zone: enrolled devices a can see, and the configured record.
  std::set<std::string> names;
  for (const auto& r : map.dns_settings().private_zones(0).entries()) names.insert(r.name());
  // The zone also holds the asking device itself and c, which is offline, so names do not depend
  // on presence.
  EXPECT_EQ(names, (std::set<std::string>{"a.example.internal", "b.example.internal",
                                          "c.example.internal", "files.example.internal"}));
  // Presence is counted per stream.
  org.set_online("key-b", true);
  // Two streams opened and one closed leave a count of one, so b is still reachable.
  org.set_online("key-b", false);
  EXPECT_EQ(org.map_for("a").snapshot().reachable_devices_size(), 1);
}

// Presence as a last-seen window: a device whose stream ended stays online for the window and
// turns offline (its peers sent the change) only once the window runs out with no stream back;
// the management service's own restart, however long, costs no device its window.
TEST(DevnetOrganisation, PresenceOutlastsABrokenStreamForItsWindow) {
  using namespace std::chrono_literals;
  struct Step {
    // Subscribe and unsubscribe use key, advance uses by, and the two service steps use neither.
    enum Kind { subscribe, unsubscribe, advance, service_down, service_up } kind;
    const char* key = "";
    std::chrono::seconds by{0};
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool b_online;
    bool pushed;  // the last expiry turned a device offline (a new revision for the subscribers)
  };
  // The window is 30 seconds and its end counts as expired: 29 s after the stream ends b is
  // online, at 30 s it is offline. In the case that starts over, 40 s have passed since the first
  // end but only 20 s since the last, so b stays online. While the service is down time does not
  // count: after 300 s of outage the window runs from service_up, so 29 s more leaves b online and
  // 30 s more does not.
  const Case cases[] = {
      {"a stream ends: online within the window",
       {{Step::subscribe, "key-b"}, {Step::unsubscribe, "key-b"}, {Step::advance, "", 29s}},
       true,
       false},
      {"a stream ends: offline once the window runs out, and pushed",
       {{Step::subscribe, "key-b"}, {Step::unsubscribe, "key-b"}, {Step::advance, "", 30s}},
       false,
       true},
      {"a stream back within the window keeps the device online",
       {{Step::subscribe, "key-b"},
        {Step::unsubscribe, "key-b"},
        {Step::advance, "", 20s},
        {Step::subscribe, "key-b"},
        {Step::advance, "", 60s}},
       true,
       false},
      {"the window starts over at the last stream's end",
       {{Step::subscribe, "key-b"},
        {Step::unsubscribe, "key-b"},
        {Step::advance, "", 20s},
        {Step::subscribe, "key-b"},
        {Step::unsubscribe, "key-b"},
        {Step::advance, "", 20s}},
       true,
       false},
      {"the management restarts after a long outage: still online",
       {{Step::subscribe, "key-b"},
        {Step::service_down},
        {Step::unsubscribe, "key-b"},
        {Step::advance, "", 300s},
        {Step::service_up},
        {Step::advance, "", 29s}},
       true,
       false},
      {"after a restart the window runs out for a device that never comes back",
       {{Step::subscribe, "key-b"},
        {Step::service_down},
        {Step::unsubscribe, "key-b"},
        {Step::advance, "", 300s},
        {Step::service_up},
        {Step::advance, "", 30s}},
       false,
       true},
      {"a device that never subscribed is offline",
       {{Step::advance, "", 1s}, {Step::service_down}, {Step::service_up}},
       false,
       false},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<async::ManualClock>();
    // A new clock and organisation for each case, so no presence or elapsed time is carried over.
    Organisation org(sample(), addresses(), clock);
    pb::AuthenticateResponse reply;
    ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
    ASSERT_FALSE(org.authenticate(login(kKeyB), "key-b", reply));
    // a keeps its stream throughout, so b is the one device whose presence can expire.
    org.set_online("key-a", true);
    std::uint64_t before = 0;
    std::vector<std::string> gone;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::subscribe:
          org.set_online(step.key, true);
          break;
        case Step::unsubscribe:
          org.set_online(step.key, false);
          break;
        case Step::advance:
          // Moving the clock changes no presence by itself; the expire_presence call after the
          // switch acts on the new time.
          clock->advance(step.by);
          break;
        case Step::service_down:
          // The cases take the service down before the stream ends, as in a real outage, so that
          // end falls within the down time.
          org.set_serving(false);
          break;
        case Step::service_up:
          org.set_serving(true);
          break;
      }
      // Read after the step but before the expiry, so revisions raised by the step itself do not
      // count as a push. Both variables are overwritten at each step, and the checks below see the
      // last one.
      before = org.revision();
      gone = org.expire_presence();  // the management's timer
    }
    const auto map = org.map_for("a").snapshot();
    // b must be in exactly one of the two lists, neither missing nor listed twice.
    ASSERT_EQ(map.reachable_devices_size() + map.offline_devices_size(), 1) << c.name;
    // Both branches are fields of map, so b refers into it without a copy.
    const auto& b = c.b_online ? map.reachable_devices() : map.offline_devices();
    ASSERT_EQ(b.size(), 1) << c.name;
    EXPECT_EQ(b[0].tunnel_key(), "key-b") << c.name;
    EXPECT_EQ(b[0].presence(),
              c.b_online ? pb::DEVICE_PRESENCE_ONLINE : pb::DEVICE_PRESENCE_OFFLINE)
        << c.name;
    EXPECT_EQ(org.wait_change(before, 0ms) != before, c.pushed) << c.name;
    // The expiry reports configured device names, hence b and not key-b.
    EXPECT_EQ(gone, c.pushed ? std::vector<std::string>{"b"} : std::vector<std::string>{})
        << c.name;
  }
}

// A device enrolled again under a new key leaves no window for its old one: that key is offline
// at once, whatever its old stream does after.
TEST(DevnetOrganisation, AReplacedKeyIsOfflineAtOnce) {
  auto clock = std::make_shared<async::ManualClock>();
  Organisation org(sample(), addresses(), clock);
  pb::AuthenticateResponse reply;
  ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
  ASSERT_FALSE(org.authenticate(login(kKeyB), "key-b", reply));
  org.set_online("key-b", true);
  // The stream of key-b is still counted as open when the new key takes over the device.
  ASSERT_FALSE(org.authenticate(login(kKeyB), "key-b2", reply));
  // This close arrives for a key that no longer belongs to any device, so it must neither start a
  // window nor touch key-b2.
  org.set_online("key-b", false);  // the old stream ends after the new enrolment
  const auto map = org.map_for("a").snapshot();
  // The clock has not moved, so b is offline because of the new key and not because a window ran
  // out.
  EXPECT_EQ(map.reachable_devices_size(), 0);
  ASSERT_EQ(map.offline_devices_size(), 1);
  EXPECT_EQ(map.offline_devices(0).tunnel_key(), "key-b2");
  // Nothing waits to expire: the change took effect at the enrolment, so it is not reported a
  // second time.
  EXPECT_TRUE(org.expire_presence().empty());
}

// Devices of another organisation share the kit but never each other's maps, routes or names,
// whatever the policies say.
TEST(DevnetOrganisation, AnotherOrganisationsDevicesStayApart) {
  // Splits the sample in two: a and c stay in the first organisation, while b and d move to the
  // second.
  const auto config = sample([](json& d) {
    d["other_organisations"] = {{{"id", "org-2"}, {"name", "Second"}}};
    d["devices"][1]["organisation"] = "org-2";  // b
    d["devices"][3]["organisation"] = "org-2";  // d
  });
  EXPECT_EQ(config.device("a")->organisation, "org-1");
  EXPECT_EQ(*config.organisation_name("org-2"), "Second");
  // An unknown id gives nullptr, while a known one gives a pointer to its name.
  EXPECT_EQ(config.organisation_name("org-3"), nullptr);
  Organisation org(config, addresses());
  pb::AuthenticateResponse reply;
  const std::pair<const char*, const char*> enrolments[] = {
      {kKeyA, "key-a"},
      {kKeyB, "key-b"},
      {kKeyC, "key-c"},
      {"00000000-0000-4000-8000-00000000000d", "key-d"}};
  for (const auto& [key, device_key] : enrolments) {
    ASSERT_FALSE(org.authenticate(login(key), device_key, reply));
    org.set_online(device_key, true);
  }
  // Gathers the keys from both lists, so a device leaking in as offline would be caught as well as
  // one shown online.
  const auto peers = [&](const std::string& name) {
    std::set<std::string> out;
    const auto map = org.map_for(name).snapshot();
    for (const auto& p : map.reachable_devices()) out.insert(p.tunnel_key());
    for (const auto& p : map.offline_devices()) out.insert(p.tunnel_key());
    return out;
  };
  EXPECT_EQ(peers("a"), (std::set<std::string>{"key-c"}));
  EXPECT_EQ(peers("b"), (std::set<std::string>{"key-d"}));
  EXPECT_EQ(peers("d"), (std::set<std::string>{"key-b"}));
  // c's route reaches a (its organisation's) but not b or d; c's filter admits only a.
  EXPECT_EQ(org.map_for("a").snapshot().network_routes_size(), 1);
  EXPECT_EQ(org.map_for("b").snapshot().network_routes_size(), 0);
  const auto c = org.map_for("c").snapshot();
  // c is the router, so its map carries the rule that says who may use the route: a alone, by its
  // /32.
  ASSERT_EQ(c.route_filter_rules_size(), 1);
  EXPECT_EQ(std::vector<std::string>(c.route_filter_rules(0).source_prefixes().begin(),
                                     c.route_filter_rules(0).source_prefixes().end()),
            std::vector<std::string>{"100.64.0.1/32"});
  std::set<std::string> names;
  // Kept in a variable so that the entries walked by the loop below stay alive.
  const auto b = org.map_for("b");
  ASSERT_EQ(b.snapshot().dns_settings().private_zones_size(), 1);
  for (const auto& entry : b.snapshot().dns_settings().private_zones(0).entries()) {
    names.insert(entry.name());
  }
  // Expected names are built from the configured zone; d is the fellow member of b's organisation,
  // while a and c belong to the other.
  EXPECT_TRUE(names.count("d." + config.dns_zone));
  EXPECT_FALSE(names.count("a." + config.dns_zone));
  EXPECT_FALSE(names.count("c." + config.dns_zone));
}

TEST(DevnetOrganisation, AReloadedConfigurationReachesTheMapsAndDropsRemovedDevices) {
  Organisation org(sample(), addresses());
  pb::AuthenticateResponse reply;
  ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
  ASSERT_FALSE(org.authenticate(login(kKeyB), "key-b", reply));
  // b has enrolled but never opened a stream, so it counts as offline.
  ASSERT_EQ(org.map_for("a").snapshot().offline_devices_size(), 1);

  // b leaves the configuration and a record is added: b's registration goes, a sees both.
  const auto before = org.revision();
  org.replace_config(sample([](json& doc) {
    auto& devices = doc["devices"];
    // Removes the device by name, so this edit does not depend on its position in the sample.
    devices.erase(std::remove_if(devices.begin(), devices.end(),
                                 [](const json& d) { return d["name"] == "b"; }),
                  devices.end());
    doc["dns"]["records"].push_back({{"name", "db"}, {"type", "A"}, {"value", "100.64.0.9"}});
  }));
  EXPECT_GT(org.wait_change(before, std::chrono::milliseconds(0)), before);
  // Dropping the device from the configuration also drops the key registered for it, without any
  // call for that key.
  EXPECT_FALSE(org.device_of("key-b"));
  const auto map = org.map_for("a").snapshot();
  // b disappears from the map entirely and is not kept as an offline peer.
  EXPECT_TRUE(map.no_other_devices());
  std::set<std::string> names;
  for (const auto& r : map.dns_settings().private_zones(0).entries()) names.insert(r.name());
  EXPECT_TRUE(names.count("db.example.internal"));
  EXPECT_FALSE(names.count("b.example.internal"));
  // b's old key is refused from now on; the device is gone from the configuration.
  EXPECT_TRUE(org.authenticate(login(), "key-b", reply));
}

TEST(DevnetOrganisation, MapOnlyPeersAreOfflineDistinctAndClearOfTheDevices) {
  Organisation org(sample(), addresses());
  pb::AuthenticateResponse reply;
  ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
  // Adds peers that exist only in the maps and never enrol.
  org.set_map_only_peers(1000);
  const auto map = org.map_for("a").snapshot();
  ASSERT_EQ(map.offline_devices_size(), 1000);
  // No real peer has enrolled, yet the flag must be false because the map now lists others.
  EXPECT_FALSE(map.no_other_devices());
  // Sets drop repeats, so a size of 1000 below proves that all keys, and all addresses, are
  // distinct.
  std::set<std::string> keys, addresses_seen;
  for (const auto& d : map.offline_devices()) {
    keys.insert(d.tunnel_key());
    addresses_seen.insert(d.allowed_prefixes(0));
  }
  EXPECT_EQ(keys.size(), 1000u);
  EXPECT_EQ(addresses_seen.size(), 1000u);
  // The address of a itself must not be handed to a made-up peer.
  EXPECT_FALSE(addresses_seen.count("100.64.0.1/32"));
  EXPECT_FALSE(addresses_seen.count("100.64.255.254/32"));  // the tunnel's resolver
}

TEST(DevnetOrganisation, PortPoliciesBecomeFilterRulesAndUnconnectedPeersStayHidden) {
  const auto config = sample([](json& d) {
    // A single one-way policy: staff, here a and b, may open tcp port 22 to servers, here c.
    d["policies"] = json::array({{{"name", "ssh"},
                                  {"sources", {"staff"}},
                                  {"destinations", {"servers"}},
                                  {"protocol", "tcp"},
                                  {"ports", {22}}}});
  });
  Organisation org(config, addresses());
  pb::AuthenticateResponse reply;
  ASSERT_FALSE(org.authenticate(login(kKeyA), "key-a", reply));
  ASSERT_FALSE(org.authenticate(login(kKeyB), "key-b", reply));
  ASSERT_FALSE(org.authenticate(login(kKeyC), "key-c", reply));
  auto a = org.map_for("a").snapshot();
  ASSERT_EQ(a.offline_devices_size(), 1);  // c only: a and b share no policy
  EXPECT_EQ(a.offline_devices(0).tunnel_key(), "key-c");
  EXPECT_FALSE(a.no_filter_rules());
  // a is only a source in the policy, so it gets one outbound rule for c and no inbound one.
  ASSERT_EQ(a.filter_rules_size(), 1);
  EXPECT_EQ(a.filter_rules(0).traffic_direction(), pb::TRAFFIC_DIRECTION_OUTBOUND);
  EXPECT_EQ(a.filter_rules(0).single_port(), "22");
  auto c = org.map_for("c").snapshot();
  // One rule for each enrolled source, a and b; both reach c although they stay hidden from each
  // other.
  ASSERT_EQ(c.filter_rules_size(), 2);
  // The same policy seen from the destination: what is outbound for a is inbound for c.
  EXPECT_EQ(c.filter_rules(0).traffic_direction(), pb::TRAFFIC_DIRECTION_INBOUND);
  EXPECT_EQ(c.filter_rules(0).ip_protocol(), pb::IP_PROTOCOL_TCP);
}

}  // namespace
}  // namespace orvane::devnet
