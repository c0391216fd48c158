/*
 * Checks the network decisions on hand-made facts, so that no kernel link has to exist. The path
 * test builds link and route facts, lets compute_path reduce them to the interfaces that count,
 * and gives that path to choose_underlay, which names one interface or none. The rules that give a
 * link its kind are tested on their own. The remaining tests turn socket addresses into comparable
 * keys and try a mark on real sockets, where one outcome depends on whether the process is root.
 */
#include <arpa/inet.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/netmon/path_monitor.h"
#include "host/netmon/underlay.h"
#include "host/tunnel/protection_mark.h"

namespace {

using orvane::host::LinkKind;
using orvane::host::NetworkPath;

// The device type alone does not settle the kind. Ethernet is wired, but the wireless flag makes
// it wifi and the info kind "tun" makes it other, while "veth" leaves it wired.
TEST(LinkKinds, FollowTheDeviceType) {
  struct Case {
    std::uint16_t type;
    const char* info_kind;
    bool wireless;
    LinkKind kind;
  };
  for (const auto& c : std::vector<Case>{{ARPHRD_ETHER, "", false, LinkKind::wired},
                                         {ARPHRD_ETHER, "veth", false, LinkKind::wired},
                                         {ARPHRD_ETHER, "", true, LinkKind::wifi},
                                         {519 /* ARPHRD_RAWIP */, "", false, LinkKind::cellular},
                                         {ARPHRD_NONE, "tun", false, LinkKind::other},
                                         {ARPHRD_NONE, "wireguard", false, LinkKind::other},
                                         {ARPHRD_ETHER, "tun", false, LinkKind::other},
                                         {ARPHRD_LOOPBACK, "", false, LinkKind::loopback},
                                         {ARPHRD_IPGRE, "gre", false, LinkKind::other}}) {
    SCOPED_TRACE(std::to_string(c.type) + c.info_kind);
    EXPECT_EQ(orvane::host::classify_link(c.type, c.info_kind, c.wireless), c.kind);
  }
}

orvane::host::LinkFact link(std::uint32_t index, std::string name, LinkKind kind,
                            bool running = true) {
  orvane::host::LinkFact l;
  l.index = index;
  l.name = std::move(name);
  l.kind = kind;
  // One flag sets both, so a link built with `running` false is neither up nor running.
  l.up = l.running = running;
  return l;
}

TEST(NetworkPaths, RunningDefaultRouteLinksAndTheOneUnderlay) {
  const auto eth = link(2, "eth0", LinkKind::wired);
  const auto eth_b = link(3, "eth1", LinkKind::wired);
  const auto wlan = link(4, "wlan0", LinkKind::wifi);
  const auto tun = link(5, "orvane0", LinkKind::other);
  const auto down = link(6, "eth9", LinkKind::wired, false);
  struct Case {
    const char* name;
    std::vector<orvane::host::LinkFact> links;
    std::vector<orvane::host::DefaultRouteFact> routes;
    std::vector<LinkKind> excluded;
    std::vector<std::string> interfaces;
    std::optional<std::string> underlay;
  };
  // A route names its link by index: {AF_INET, 5, 0} belongs to orvane0. Routes of both families
  // over eth0 give it once, and the two-uplink case lists the route of index 3 first yet expects
  // eth0 before eth1.
  const std::vector<Case> cases = {
      {"one wired uplink", {eth}, {{AF_INET, 2, 0}, {AF_INET6, 2, 0}}, {}, {"eth0"}, "eth0"},
      {"two uplinks", {eth, eth_b}, {{AF_INET, 3, 200}, {AF_INET, 2, 100}}, {}, {"eth0", "eth1"}, {}},
      {"wifi and wired", {eth, wlan}, {{AF_INET, 2, 0}, {AF_INET, 4, 0}}, {}, {"eth0", "wlan0"}, {}},
      {"a link that does not run", {down}, {{AF_INET, 6, 0}}, {}, {}, {}},
      {"no default route", {eth}, {}, {}, {}, {}},
      {"only the tunnel", {tun}, {{AF_INET, 5, 0}}, {}, {"orvane0"}, {}},
      {"tunnel excluded beside wifi", {tun, wlan}, {{AF_INET, 5, 0}, {AF_INET, 4, 0}},
       {LinkKind::other, LinkKind::loopback}, {"wlan0"}, "wlan0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orvane::host::LinkFacts facts{c.links, c.routes};
    auto path = orvane::host::compute_path(facts, c.excluded);
    std::vector<std::string> names;
    for (const auto& i : path.interfaces) names.push_back(i.name);
    EXPECT_EQ(names, c.interfaces);
    // A path can be satisfied without an underlay: the tunnel alone leaves one interface, orvane0
    // of kind other, and choose_underlay still has to return none.
    EXPECT_EQ(path.status == NetworkPath::Status::satisfied, !c.interfaces.empty());
    auto chosen = orvane::host::choose_underlay(path);
    EXPECT_EQ(chosen ? std::optional(chosen->name) : std::nullopt, c.underlay);
  }
}

TEST(AddressKeys, NumericWithoutScopeAndNoneForUnusable) {
  struct Case {
    int family;
    const char* text;
    std::uint32_t scope;
    std::optional<std::string> key;
  };
  for (const auto& c : std::vector<Case>{{AF_INET, "198.18.0.1", 0, "4:198.18.0.1"},
                                         {AF_INET, "127.0.0.1", 0, {}},
                                         {AF_INET, "127.9.9.9", 0, {}},
                                         {AF_INET, "0.0.0.0", 0, {}},
                                         {AF_INET6, "2001:db8::1", 0, "6:2001:db8::1"},
                                         {AF_INET6, "fe80::1", 1, "6:fe80::1"},
                                         {AF_INET6, "::1", 0, {}},
                                         {AF_INET6, "::", 0, {}}}) {
    SCOPED_TRACE(c.text);
    sockaddr_storage s{};
    if (c.family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&s);
      in->sin_family = AF_INET;
      ::inet_pton(AF_INET, c.text, &in->sin_addr);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
      in6->sin6_family = AF_INET6;
      in6->sin6_scope_id = c.scope;
      ::inet_pton(AF_INET6, c.text, &in6->sin6_addr);
    }
    EXPECT_EQ(orvane::host::address_key(reinterpret_cast<sockaddr*>(&s)), c.key);
  }
  // A family that is neither IPv4 nor IPv6 has to give no key rather than be read as one of them.
  sockaddr unix_address{AF_UNIX, {}};
  EXPECT_FALSE(orvane::host::address_key(&unix_address));
}

TEST(SocketMarking, RefusesWhatItMustNotMark) {
  const auto mark = orvane::host::kProtectionMark;
  EXPECT_FALSE(orvane::host::mark_socket(-1, 1, mark));
  int local[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM, 0, local), 0);
  EXPECT_FALSE(orvane::host::mark_socket(local[0], 1, mark));
  ::close(local[0]);
  ::close(local[1]);
  int udp = ::socket(AF_INET6, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  // For root the same socket takes the mark with 1 just below, so there the 0 alone explains this
  // refusal.
  EXPECT_FALSE(orvane::host::mark_socket(udp, 0, mark));
  // Root marks and reads the mark back; others cannot set SO_MARK at all.
  EXPECT_EQ(orvane::host::mark_socket(udp, 1, mark), ::geteuid() == 0);
  ::close(udp);
  int raw = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  // Opening a raw socket takes a privilege; without it the call returns -1 and this check is
  // skipped.
  if (raw >= 0) {
    EXPECT_FALSE(orvane::host::mark_socket(raw, 1, mark));
    ::close(raw);
  }
}

}  // namespace
