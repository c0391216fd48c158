// The pass's egress batch: runs to one destination leave segmented and arrive as the datagrams
// they were, in order, across a flush the full buffer forces; a socket on which the kernel
// refuses segmented sends has segmentation turned off and loses nothing.
#include "core/virarov/dataplane/udp/egress_batch.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "core/virarov/dataplane/udp/udp_data_driver.h"

namespace {

using namespace orvane::virarov::dataplane::udp;
using Bytes = std::vector<std::uint8_t>;

// Receives until `count` datagrams came or a generous deadline passed.
std::vector<Bytes> receive(const UdpDataDriver& driver, std::size_t count) {
  DatagramBatch batch(16);
  std::vector<Bytes> out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{driver.socket()->fd(), POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const auto n = driver.recv_batch(batch);
    if (!n) continue;
    for (std::size_t i = 0; i < *n; ++i)
      out.emplace_back(batch.datagram(i).begin(), batch.datagram(i).end());
  }
  return out;
}

// Queues `len` bytes of `fill` for `to`.
void queue(EgressBatch& batch, std::size_t len, std::uint8_t fill, const net::SocketAddress& to) {
  const auto room = batch.room(len);
  ASSERT_GE(room.size(), len);
  std::memset(room.data(), fill, len);
  batch.commit(len, to);
}

TEST(EgressBatch, RunsArriveAsTheirDatagramsInOrderAcrossAForcedFlush) {
  const auto loopback = *net::SocketAddress::parse("127.0.0.1:0");
  auto a = UdpDataDriver::bind(loopback, [](int) { return true; });
  auto b = UdpDataDriver::bind(loopback, [](int) { return true; });
  auto c = UdpDataDriver::bind(loopback, [](int) { return true; });
  ASSERT_TRUE(a && b && c);
  EgressBatch batch;
  EXPECT_TRUE(batch.room(100).empty());  // no socket yet
  batch.use(a->socket());
  EXPECT_EQ(batch.segmentation(), supports_segmentation(a->socket()->fd()));

  // A run of five, a shorter one closing it, a run to another destination, a single one, then
  // more than one flush holds.
  std::map<int, std::vector<Bytes>> sent;
  std::uint8_t fill = 0;
  auto put = [&](std::size_t len, int to) {
    queue(batch, len, ++fill, (to == 0 ? b : c)->local_addr());
    sent[to].push_back(Bytes(len, fill));
  };
  for (int i = 0; i < 5; ++i) put(100, 0);
  put(60, 0);
  for (int i = 0; i < 3; ++i) put(100, 1);
  put(100, 0);
  for (std::size_t i = 0; i < EgressBatch::kMaxDatagrams + 50; ++i) put(10 + i % 2, i % 3 ? 0 : 1);
  batch.flush();
  EXPECT_EQ(batch.queued(), 0u);

  EXPECT_EQ(receive(*b, sent[0].size()), sent[0]);
  EXPECT_EQ(receive(*c, sent[1].size()), sent[1]);
}

TEST(EgressBatch, RefusedSegmentationIsTurnedOffAndLosesNothing) {
  const auto loopback = *net::SocketAddress::parse("127.0.0.1:0");
  auto a = UdpDataDriver::bind(loopback, [](int) { return true; });
  auto b = UdpDataDriver::bind(loopback, [](int) { return true; });
  ASSERT_TRUE(a && b);
  if (!supports_segmentation(a->socket()->fd())) GTEST_SKIP() << "kernel without UDP_SEGMENT";
  // Without checksums the kernel refuses every segmented send.
  const int on = 1;
  ASSERT_EQ(::setsockopt(a->socket()->fd(), SOL_SOCKET, SO_NO_CHECK, &on, sizeof on), 0);

  EgressBatch batch;
  batch.use(a->socket());
  ASSERT_TRUE(batch.segmentation());
  std::vector<Bytes> sent;
  for (std::uint8_t round = 0; round < 2; ++round) {
    for (std::uint8_t i = 0; i < 20; ++i) {
      const std::uint8_t fill = std::uint8_t(round * 20 + i);
      queue(batch, 1000, fill, b->local_addr());
      sent.push_back(Bytes(1000, fill));
    }
    EXPECT_EQ(batch.flush(), 20u);
    EXPECT_FALSE(batch.segmentation());
  }
  EXPECT_EQ(receive(*b, sent.size()), sent);

  // A socket taken into use afterwards starts with segmentation again.
  batch.use(b->socket());
  EXPECT_TRUE(batch.segmentation());
}

}  // namespace
