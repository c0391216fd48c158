/*
 * Tests how a shared UDP socket is bound under a protect hook, how an extra srflx candidate and a
 * delayed punch are built, and how configured STUN entries are reduced to socket addresses. The
 * socket test binds real loopback sockets with port 0, so the system picks a free port. The other
 * tests feed fixed values to plain functions and compare exact results.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include "core/virarov/peer/socket/shared_udp_socket.h"

namespace orvane::virarov::peer::socket {
namespace {

using namespace std::chrono_literals;

TEST(SharedUdpSocket, ARefusedProtectClosesTheSocketWithTheFixedText) {
  int seen = -1;
  // The comma expression stores the descriptor in seen and then yields false, which is the
  // refusal. Keeping the number lets the test probe the descriptor after the bind has failed.
  auto bound = bind_shared_udp(*stun::SocketAddress::parse("127.0.0.1:0"),
                               [&](int fd) { return seen = fd, false; });
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text, kProtectRefusedText);
  EXPECT_EQ(bound.error().code.value(), EACCES);
  EXPECT_EQ(::fcntl(seen, F_GETFD), -1);  // closed

  auto ok = bind_shared_udp(*stun::SocketAddress::parse("127.0.0.1:0"), noop_protect());
  ASSERT_TRUE(ok);
  EXPECT_NE((*ok)->local_addr().port, 0);
  EXPECT_EQ(log_form(**ok), "SharedUdpSocket { .. }");
}

TEST(LocalCandidates, ExtraSrflxAndPunchSchedule) {
  EXPECT_EQ(build_extra_srflx("extra-srflx-wg", 99999999, *stun::IpAddress::parse("2001:db8::1"),
                              *stun::SocketAddress::parse("[fe80::2]:51820")),
            "extra-srflx-wg 1 udp 99999999 2001:db8::1 51820 typ srflx raddr fe80::2 rport 51820");
  const auto now = std::chrono::steady_clock::time_point{} + 10s;
  const auto ip = *stun::IpAddress::parse("198.18.0.2");
  // Port 0 falls back to 51820, while a given port such as 41000 is kept. The due time is now plus
  // one second, and passing true as the second argument yields no punch.
  auto p = schedule_wg_punch(now, false, ip, 0);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->target.port, 51820);
  EXPECT_EQ(p->due, now + 1s);
  EXPECT_EQ(schedule_wg_punch(now, false, ip, 41000)->target.port, 41000);
  EXPECT_FALSE(schedule_wg_punch(now, true, ip, 0));
  EXPECT_EQ(log_form(LocalGatherPlan{{{}, {}}, std::nullopt}),
            "LocalGatherPlan { hosts_len: 2, srflx_present: false }");
}

TEST(ManagementStunEndpoints, KeepsOnlyUdpStunLiteralsWithAPort) {
  using mgmt_client::network_map::HostConfig;
  using mgmt_client::network_map::HostProtocol;
  const HostProtocol udp{HostProtocol::Kind::Udp, 0};
  const HostProtocol tcp{HostProtocol::Kind::Tcp, 1};
  const std::vector<HostConfig> entries = {
      {"stun:[::1]:3478", udp},
      {"stun:[::1]", udp},
      {"stun:[]:3478", udp},
      {"stun:::1:3478", udp},
      {"stun:192.0.2.1:0", udp},
      {"stun:192.0.2.1:", udp},
      {"stun:192.0.2.1:+3478", udp},
      {"STUN:192.0.2.1:3478", udp},
      {"stun:192.0.2.2:3478", tcp},
      {"stun:u@192.0.2.1:3478", udp},
      {"stun:192.0.2.1:3478?transport=udp", udp},
      {"stuns:192.0.2.1:5349", udp},
      {"stun:", udp},
      {"stun:198.18.0.7:65535", udp},
  };
  // Three of the fourteen entries survive, in input order. The scheme matches in upper case too,
  // and 65535 is still a valid port.
  const std::vector<stun::SocketAddress> expected = {
      *stun::SocketAddress::parse("[::1]:3478"), *stun::SocketAddress::parse("192.0.2.1:3478"),
      *stun::SocketAddress::parse("198.18.0.7:65535")};
  EXPECT_EQ(management_stun_endpoints(entries), expected);
}

}  // namespace
}  // namespace orvane::virarov::peer::socket
