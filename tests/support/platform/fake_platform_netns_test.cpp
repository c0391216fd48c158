/*
 * Checks against a real kernel that the fake's socket mark and its TUN answer take effect, reading
 * the results back with getsockopt and the ip tool.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/platform/fake_platform.h"

namespace support {
namespace {

TEST(FakePlatformNetnsTest, ProtectMarksTheSocket) {
  ORVANE_REQUIRE_NETNS();
  FakePlatform fake;
  // Differs from kDefaultMark (0x4f56), so the check below shows that the mark passed in is the
  // one applied.
  fake.set_protect_mode(FakePlatform::ProtectMode::Mark, 0x1234);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(fake.protect_socket(fd));
  std::uint32_t mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0x1234u);
  ::close(fd);
  // A descriptor that is not a socket cannot be marked: a refusal.
  EXPECT_FALSE(fake.protect_socket(-1));
}

TEST(FakePlatformNetnsTest, TunnelAnswerMakesATunInTheNamespace) {
  ORVANE_REQUIRE_NETNS();
  // Declared before the fake, so it outlives both the scripted answer that refers to it and the
  // kept device.
  auto ns = netns::Namespace::create("fakeplat");
  FakePlatform fake;
  const std::string ifname = netns::unique_ifname("fptun");
  fake.script_tunnel(FakePlatform::TunnelAnswer::tun_in(ns, ifname));
  const vp::TunnelConfig config{"100.64.0.5/10", 1280, {}, {}, {}, {}};
  const auto fd = fake.configure_tunnel(config);
  ASSERT_TRUE(fd.has_value()) << fd.error().detail;
  // Looks up the device while the fake still holds it open.
  const std::string link = ns.must_run({"ip", "addr", "show", "dev", ifname});
  EXPECT_NE(link.find("100.64.0.5/10"), std::string::npos) << link;
  EXPECT_NE(link.find("mtu 1280"), std::string::npos) << link;
  ::close(*fd);
}

}  // namespace
}  // namespace support
