#include "core/virarov/dataplane/runtime/loop.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "tests/core/virarov/dataplane/runtime/node.h"

namespace orvane::virarov::dataplane::runtime::test {
namespace {

TEST(DataPlaneLoop, EchoCrossesTwoDataPlanesOverLoopbackBothWays) {
  Node a("100.64.0.1"), b("100.64.0.2");
  pair_direct(a, b);
  a.start();
  b.start();
  // The first packet waits for the handshake inside the tunnel, so it arrives in any case.
  const auto request = pk::echo(a.address, b.address, false, 7, 1);
  a.kernel_send(request);
  const auto got = b.kernel_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, request);
  const auto reply = pk::echo(b.address, a.address, true, 7, 1);
  b.kernel_send(reply);
  const auto back = a.kernel_recv();
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, reply);
  EXPECT_TRUE(a.shared->handshake_completed(b.id));
  const auto ms = a.shared->last_handshake_at_ms(std::vector<std::string>{b.id});
  EXPECT_EQ(ms.size(), 1u);
}

TEST(DataPlaneLoop, StopsPromptlyWhileIdle) {
  Node a("100.64.0.1");
  a.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto start = std::chrono::steady_clock::now();
  a.loop->stop();
  EXPECT_FALSE(a.loop->running());
  // Loose for loaded machines; an idle wait that ignored the stop would take far longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test

namespace orvane::virarov::dataplane::runtime::test {
namespace {

template <typename F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST(DataPlaneLoop, StunDatagramsGoToThePumpAndAFullChannelDropsThem) {
  Node a("100.64.0.1");
  auto [tx, rx] = async::channel<StunDatagram>(1);
  auto spawned = DataPlaneLoop::spawn(*a.shared, std::move(*a.inbound), std::move(tx));
  ASSERT_TRUE(spawned);
  a.inbound.reset();
  auto sender = udp::UdpDataDriver::bind(*net::SocketAddress::parse("127.0.0.1:0"),
                                         peer::socket::noop_protect());
  ASSERT_TRUE(sender);
  const auto binding = [](std::uint8_t tag) {
    pk::Bytes d = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    d.resize(20, tag);
    return d;
  };
  ASSERT_TRUE(sender->send_to(binding(1), a.udp_address()));
  ASSERT_TRUE(eventually([&rx = rx] { return rx.size() == 1; }));
  // The channel is full: these two are dropped and the loop carries on. Once the loop has read
  // them off the socket they are gone for good.
  ASSERT_TRUE(sender->send_to(binding(2), a.udp_address()));
  ASSERT_TRUE(sender->send_to(binding(3), a.udp_address()));
  const auto socket_drained = [&] {
    int queued = -1;
    return ::ioctl(a.shared->udp_socket()->fd(), FIONREAD, &queued) == 0 && queued == 0;
  };
  ASSERT_TRUE(eventually(socket_drained));
  // The loop handles what one read returns before it reads again: once a later datagram (one it
  // ignores) is read too, the two before it have met the full channel.
  ASSERT_TRUE(sender->send_to(pk::Bytes{0xFF}, a.udp_address()));
  ASSERT_TRUE(eventually(socket_drained));
  const auto first = rx.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, binding(1));
  EXPECT_EQ(first->second, sender->local_addr());
  EXPECT_FALSE(rx.try_recv());
  ASSERT_TRUE(sender->send_to(binding(4), a.udp_address()));
  ASSERT_TRUE(eventually([&rx = rx] { return rx.size() == 1; }));
  EXPECT_EQ(rx.try_recv()->first, binding(4));
}

TEST(DataPlaneLoop, AReaderThatEndsByItselfIsReportedAsANetworkChange) {
  Node a("100.64.0.1");
  a.start();
  ::close(a.kernel);  // the interface goes away under the reader: end of file
  a.kernel = -1;
  bool reported = false;
  ASSERT_TRUE(eventually([&] {
    while (auto event = a.engine_events->try_recv()) {
      if (const auto* p = event->get_if<model::event::engine_event::Platform>())
        reported = reported || p->event.is<model::event::platform_inbound::NetworkChanged>();
    }
    return reported;
  }));
  // Once: later ticks do not repeat it.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(a.engine_events->try_recv());
}

}  // namespace
}  // namespace orvane::virarov::dataplane::runtime::test
