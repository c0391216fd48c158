#include "core/virarov/dataplane/runtime/shared.h"

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/runtime/node.h"

namespace orvane::virarov::io::runtime::test {
namespace {

TEST(DecodeWgKey, CanonicalBase64Of32Bytes) {
  const std::string key = secret::base64_encode(std::vector<std::uint8_t>(32, 7));
  ASSERT_EQ(key.size(), 44u);
  EXPECT_TRUE(decode_wg_key(key));
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {secret::base64_encode(std::vector<std::uint8_t>(31, 7)), "WG public key must be 32 bytes"},
      {"!!!" + key.substr(3), "peer id is not valid base64"},
      {key.substr(0, 43), "peer id is not valid base64"},
      {key.substr(0, 42) + "B=", "peer id is not valid base64"},  // non-zero trailing bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = decode_wg_key(c.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(MergeAllowedIps, KeepsOrderAndDropsExactDuplicatesOnly) {
  const std::vector<std::string> base = {"10.0.0.0/8", "100.64.0.2/32"};
  const std::vector<std::string> overlay = {"100.64.0.2/32", "10.0.0.0/08", "192.168.0.0/16",
                                            "192.168.0.0/16"};
  EXPECT_EQ(merge_allowed_ips(base, &overlay),
            (std::vector<std::string>{"10.0.0.0/8", "100.64.0.2/32", "10.0.0.0/08",
                                      "192.168.0.0/16"}));
  EXPECT_EQ(merge_allowed_ips(base, nullptr), base);
}

struct SharedFixture : ::testing::Test {
  SharedFixture() {
    auto [h, events] = engine::make_engine_handle();
    receiver.emplace(std::move(events));
    shared.emplace(make_handles(), nullptr, raroder::generate_keypair().private_key, h,
                   ice::socket::noop_protect());
  }
  void add(const std::string& id, std::vector<std::string> allowed) {
    shared->register_peer(id, {std::move(allowed), {}, 0});
  }
  std::optional<std::string> route(std::string_view to) { return shared->route_lookup(pk::ip(to)); }
  std::optional<async::Receiver<event::EngineEvent>> receiver;
  std::optional<DataPlaneShared> shared;
};

TEST_F(SharedFixture, LongestPrefixWinsAndTiesGoToTheSmallerId) {
  add("b", {"10.0.0.0/8", "0.0.0.0/0"});
  add("a", {"10.1.0.0/16", "0.0.0.0/0", " 192.168.0.0 / 16 ", "172.16.0.0/+12", "10.0.0.1"});
  add("c", {"fd00::/8", "10.0.0.0/33", "fd00::/129"});
  struct Case {
    const char* to;
    std::optional<std::string> peer;
  };
  const Case cases[] = {
      {"10.1.2.3", "a"},    {"10.2.0.1", "b"},      {"8.8.8.8", "a"},  // tie on 0.0.0.0/0
      {"192.168.9.9", "a"}, {"172.20.0.1", "a"},    {"fd00::1", "c"},
      {"fe80::1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    EXPECT_EQ(route(c.to), c.peer);
  }
  shared->park_peer("a");
  EXPECT_EQ(route("10.1.2.3"), "a") << "a parked peer still owns its prefixes";
  shared->remove_peer("a");
  EXPECT_EQ(route("10.1.2.3"), "b");
  EXPECT_EQ(route("8.8.8.8"), "b");
}

TEST_F(SharedFixture, PeerRoutesMergeIntoAllowedAddressesAndRetireFlows) {
  add("a", {"100.64.0.2/32"});
  shared->set_peer_routes({{"a", {"100.64.0.2/32", "192.168.0.0/16"}}});
  EXPECT_EQ(route("192.168.1.1"), "a");
  add("b", {"100.64.0.3/32"});  // registered after the routes: gets its overlay when it has one
  shared->set_peer_routes({{"b", {"192.168.0.0/16"}}});
  EXPECT_EQ(route("192.168.1.1"), "b") << "moved";
  shared->set_peer_routes({});
  EXPECT_EQ(route("192.168.1.1"), std::nullopt) << "shrunk back to the registered addresses";
  EXPECT_EQ(route("100.64.0.2"), "a");
}

TEST_F(SharedFixture, ParkedPeerWakesOnceUntilParkedAgain) {
  add("p", {"100.64.0.2/32"});
  {
    auto filter = shared->engine().policy_filter()->lock();
    filter->policy = allow_all("100.64.0.1");
    filter->peer_addresses = io::policy_filter::PrefixMap{{"p", {"100.64.0.2/32"}}};
  }
  shared->park_peer("p");
  for (std::uint16_t port = 1; port <= 3; ++port)
    shared->handle_tun_packet(pk::udp("100.64.0.1", port, "100.64.0.2", 53));
  EXPECT_EQ(receiver->size(), 1u);
  auto event = receiver->try_recv();
  ASSERT_TRUE(event);
  ASSERT_TRUE(event->is<event::engine_event::PeerActivity>());
  EXPECT_EQ(event->get_if<event::engine_event::PeerActivity>()->peer, "p");
  shared->park_peer("p");
  shared->handle_tun_packet(pk::udp("100.64.0.1", 9, "100.64.0.2", 53));
  EXPECT_EQ(receiver->size(), 1u);
}

}  // namespace
}  // namespace orvane::virarov::io::runtime::test
