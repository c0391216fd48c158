/*
 * Tests the TUN device with a socketpair in place of the kernel: the device adopts one end, the
 * test writes and reads frames on the other. A reader thread takes frames from the descriptor,
 * strips their 4-byte header and queues the packets in a bounded channel, whose receiver offers a
 * descriptor to poll. Writing goes the other way and puts the header in front. The reader can be
 * stopped and started again on the same descriptor, while shutdown closes it for good. Because the
 * reader runs on its own, the tests wait for conditions with a deadline.
 */
#include "core/virarov/dataplane/tun/tun_device.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace orvane::virarov::dataplane::tun::unix;
using Bytes = std::vector<std::uint8_t>;

// An upper limit for slow machines; the waits return as soon as their condition holds.
constexpr auto kDeadline = std::chrono::seconds(20);

// A packet socketpair (boundaries kept, end of file on close): the device owns one end, the test
// plays the kernel on the other.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    device_end = fds[0];
    kernel = fds[1];
  }
  // Closes the test's end alone, because the other belongs to the device once adopted. A test that
  // closes `kernel` early must set it to -1, or this could close an unrelated descriptor that
  // reused the number.
  ~Pair() {
    if (kernel >= 0) ::close(kernel);
  }
  void send(const Bytes& frame) const {
    ASSERT_EQ(::send(kernel, frame.data(), frame.size(), 0), static_cast<ssize_t>(frame.size()));
  }
  std::optional<Bytes> read_now() const {
    // Larger than the biggest frame, 65535 bytes of packet plus 4 of header, so nothing is cut
    // off.
    Bytes buf(70000);
    const auto n = ::recv(kernel, buf.data(), buf.size(), MSG_DONTWAIT);
    // Nothing waiting gives nullopt; a closed device end would give an empty vector instead.
    if (n < 0) return std::nullopt;
    buf.resize(n);
    return buf;
  }
  int device_end = -1;
  int kernel = -1;
};

// Returns a copy of the next packet, or nullopt when the channel has closed or the deadline
// passed. The received buffer is released on return, which the pool test relies on.
std::optional<Bytes> next_packet(TunInboundReceiver& rx) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (std::chrono::steady_clock::now() < until) {
    if (auto got = rx.try_recv())
      return Bytes(got->packet.bytes().begin(), got->packet.bytes().end());
    else if (got.error() == TunRecvError::Closed)
      return std::nullopt;
    // The queue is tried before each poll, so a packet already there is returned without waiting.
    // The 100 ms limit brings the loop back to its deadline check.
    pollfd p{rx.ready_fd(), POLLIN, 0};
    ::poll(&p, 1, 100);
  }
  return std::nullopt;
}

template <typename F>
bool eventually(F&& done) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Bytes the reader has not taken from its end yet.
int unread(int fd) {
  // Zero means the frames have left the socket, not that the reader has finished queueing the last
  // one.
  int n = 0;
  ::ioctl(fd, FIONREAD, &n);
  return n;
}

TEST(TunDevice, AdoptRefusesNegativeDescriptors) {
  for (int fd : {-1, -7}) {
    auto device = TunDevice::adopt(fd);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, TunError::Kind::InvalidFd);
    EXPECT_EQ(to_string(device.error()), "invalid tun fd " + std::to_string(fd));
  }
  close_raw_on_failure(-1);  // a no-op
}

TEST(TunDevice, FailedAdoptLeavesTheDescriptorWithTheCaller) {
  Pair pair;
  ::close(pair.device_end);
  // The number is not negative, so the refusal has to come from the system, as a bad descriptor.
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().kind, TunError::Kind::Io);
  EXPECT_EQ(device.error().io.code, std::errc::bad_file_descriptor);
}

TEST(TunDevice, ReaderStripsTheHeaderAndDropsUndersizedFrames) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));

  struct Case {
    Bytes frame;
    std::optional<Bytes> packet;
  };
  // The family word is not checked on reading: 0xbeef passes like 0x0800. A frame needs at least
  // one byte after the 4 of header.
  const std::vector<Case> cases = {
      {{0x00, 0x00, 0x08, 0x00}, std::nullopt},                   // header only
      {{0x00, 0x00, 0x08, 0x00, 0x45}, Bytes{0x45}},              // one byte of packet
      {{0xde, 0xad, 0xbe, 0xef, 0x60, 0x01}, Bytes{0x60, 0x01}},  // unknown family word
      {{0x00, 0x00, 0x86, 0xdd, 0x60, 0x00, 0x00}, Bytes{0x60, 0x00, 0x00}},
  };
  for (const auto& c : cases) pair.send(c.frame);
  // The header-only frame was sent first, so a packet made from it would come out ahead of the
  // expected ones and fail the comparison.
  for (const auto& c : cases) {
    if (!c.packet) continue;
    EXPECT_EQ(next_packet(rx), c.packet);
  }
  ASSERT_TRUE(eventually([&] { return unread(pair.device_end) == 0; }));
  EXPECT_EQ(rx.size(), 0u);

  // A full-size frame arrives whole.
  Bytes big(kMaxFrameLen, 0x45);
  // kMaxFrameLen counts the header too: 65539 bytes go in and 65535 come out.
  pair.send(big);
  auto got = next_packet(rx);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 65535u);
}

TEST(TunDevice, WriterFramesWithLinuxPacketInformation) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  struct Case {
    Bytes packet;
    std::optional<Bytes> frame;  // none: refused and nothing written
  };
  // The top four bits of the first byte choose the protocol word: 4 gives 0x0800 and 6 gives
  // 0x86DD. 0x50 is version 5 and 0x00 version 0, so both are refused, as is an empty packet with
  // no version to read.
  const std::vector<Case> cases = {
      {{0x45, 0x01}, Bytes{0x00, 0x00, 0x08, 0x00, 0x45, 0x01}},
      {{0x60, 0x02, 0x03}, Bytes{0x00, 0x00, 0x86, 0xDD, 0x60, 0x02, 0x03}},
      {{}, std::nullopt},
      {{0x50, 0x00}, std::nullopt},
      {{0x00}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto written = device->write_packet(c.packet);
    if (c.frame) {
      ASSERT_TRUE(written) << to_string(written.error());
      EXPECT_EQ(pair.read_now(), c.frame);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(to_string(written.error()), "unsupported tun packet (empty or non-IP version)");
      // The refusal must come before anything is written, not even a lone header.
      EXPECT_EQ(pair.read_now(), std::nullopt);
    }
  }
}

TEST(TunDevice, SecondReaderIsRefusedAndTheFirstKeepsReading) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel();
  auto [tx2, rx2] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  auto second = device->start_reader(std::move(tx2));
  ASSERT_FALSE(second);
  EXPECT_EQ(to_string(second.error()), "tun reader already running");
  pair.send({0, 0, 8, 0, 0x45, 7});
  EXPECT_EQ(next_packet(rx), (Bytes{0x45, 7}));
  // The refused sender was dropped.
  EXPECT_EQ(rx2.try_recv().error(), TunRecvError::Closed);
}

TEST(TunDevice, StopThenStartReadsTheSameDescriptorAgain) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  {
    auto [tx, rx] = tun_inbound_channel();
    ASSERT_TRUE(device->start_reader(std::move(tx)));
    device->stop_reader();
    EXPECT_EQ(device->reader_state(), ReaderState::Stopped);
    // Stopping ends the reader and drops its sender, which the receiver sees as Closed.
    EXPECT_EQ(rx.try_recv().error(), TunRecvError::Closed);
  }
  // Sent while no reader runs, so the frame waits in the socket. The next reader finds it only if
  // the stop left the descriptor open.
  pair.send({0, 0, 8, 0, 0x45, 9});
  auto [tx, rx] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  EXPECT_EQ(next_packet(rx), (Bytes{0x45, 9}));
  EXPECT_TRUE(device->write_packet(Bytes{0x45}));
}

TEST(TunDevice, EveryOperationAfterShutdownSaysClosed) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  device->shutdown();
  EXPECT_EQ(device->fd(), -1);
  // The descriptor was closed: the kernel end sees no reader.
  EXPECT_LT(::send(pair.kernel, "x", 1, MSG_DONTWAIT), 0);

  auto [tx2, rx2] = tun_inbound_channel();
  auto started = device->start_reader(std::move(tx2));
  auto written = device->write_packet(Bytes{0x45});
  // Starting and writing must give the same error, a missing connection, rather than whatever the
  // system says about descriptor -1.
  for (const auto& result : {started.error(), written.error()}) {
    EXPECT_EQ(result.kind, TunError::Kind::Io);
    EXPECT_EQ(result.io.code, std::errc::not_connected);
    EXPECT_EQ(to_string(result), "tun io: tun closed");
  }
}

TEST(TunDevice, FullQueueDropsTheNewestAndTheReaderGoesOn) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel(4);
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  for (std::uint8_t i = 0; i < 10; ++i) pair.send({0, 0, 8, 0, 0x45, i});
  // All ten frames must be read before the queue is emptied, or a later one could take a freed
  // place. `rx` is captured by name because it is a structured binding, which lambdas could not
  // capture before C++20.
  ASSERT_TRUE(eventually([&, &rx = rx] { return unread(pair.device_end) == 0 && rx.size() == 4; }));
  std::vector<TunInbound> batch;
  ASSERT_EQ(rx.recv_batch(batch, 64).value(), 4u);
  // The header is gone, so byte 1 is the frame's number. With room for 4, numbers 0 to 3 stay and
  // 4 to 9 are dropped.
  for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(batch[i].packet.bytes()[1], i);
  EXPECT_EQ(device->reader_state(), ReaderState::Running);
  pair.send({0, 0, 8, 0, 0x45, 42});
  EXPECT_EQ(next_packet(rx), (Bytes{0x45, 42}));
}

struct SelfEnd {
  const char* name;
  ReaderState state;
};

class ReaderEndsByItself : public testing::TestWithParam<SelfEnd> {};

TEST_P(ReaderEndsByItself, IsVisibleToTheDeviceAndTheReceiver) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  // Held in an optional so that the test can destroy the receiver while the reader is still
  // running.
  std::optional<TunInboundReceiver> receiver(std::move(rx));
  if (GetParam().state == ReaderState::EndedChannelClosed) {
    // The receiver goes before the frame is sent; otherwise the packet would be queued normally
    // and the reader would carry on.
    receiver.reset();
    pair.send({0, 0, 8, 0, 0x45});
  } else {
    ::close(pair.kernel);
    pair.kernel = -1;
  }
  ASSERT_TRUE(eventually([&] { return device->reader_state() == GetParam().state; }))
      << to_string(device->reader_state());
  EXPECT_TRUE(ended_by_itself(device->reader_state()));
  // The handle stays until a stop joins it.
  auto [tx2, rx2] = tun_inbound_channel();
  // A reader that ended by itself still counts as running here, so a restart needs stop_reader
  // first.
  EXPECT_EQ(device->start_reader(std::move(tx2)).error().kind, TunError::Kind::ReaderRunning);
  device->stop_reader();
}

INSTANTIATE_TEST_SUITE_P(Ends, ReaderEndsByItself,
                         testing::Values(SelfEnd{"EndOfFile", ReaderState::EndedAtEof},
                                         SelfEnd{"ReceiverGone", ReaderState::EndedChannelClosed}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TunDevice, ReaderEndAtEofClosesTheChannelForTheLoop) {
  Pair pair;
  auto device = TunDevice::adopt(pair.device_end);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  pair.send({0, 0, 8, 0, 0x45, 1});
  ::close(pair.kernel);
  pair.kernel = -1;
  // The packet was sent before the close, so it must arrive before any sign of the end.
  EXPECT_EQ(next_packet(rx), (Bytes{0x45, 1}));
  // The next waits wake on the end itself: the reader's wake-up (the state already says how it
  // ended), then the closure when its sender goes. The loop takes both as this does.
  std::optional<TunRecvError> seen;
  // The limit of 20 stops the loop if the descriptor stays ready without the channel closing.
  for (int wake = 0; wake < 20 && seen != TunRecvError::Closed; ++wake) {
    pollfd p{rx.ready_fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1) << to_string(device->reader_state());
    auto next = rx.try_recv();
    ASSERT_FALSE(next) << "no packet follows the end";
    seen = next.error();
    // Empty after a successful poll means a wake-up without a packet. It has to be taken, and the
    // end state must already be set when it arrives.
    if (seen == TunRecvError::Empty) {
      ASSERT_TRUE(rx.take_wake()) << "a wake-up with nothing to take";
      EXPECT_EQ(device->reader_state(), ReaderState::EndedAtEof);
    }
  }
  EXPECT_EQ(seen, TunRecvError::Closed);
  EXPECT_EQ(device->reader_state(), ReaderState::EndedAtEof);
}

TEST(TunDevice, PacketsGoBackToThePoolWhenDropped) {
  Pair pair;
  auto pool = orvane::virarov::dataplane::PacketPool::create(8);
  auto device = TunDevice::adopt(pair.device_end, pool);
  ASSERT_TRUE(device);
  auto [tx, rx] = tun_inbound_channel();
  ASSERT_TRUE(device->start_reader(std::move(tx)));
  for (int round = 0; round < 3; ++round) {
    pair.send({0, 0, 8, 0, 0x45, 1, 2, 3});
    ASSERT_TRUE(next_packet(rx));
    // One buffer goes round: next_packet copies the bytes and releases it, and the next frame uses
    // it again. Without reuse the idle count would grow to 2 and then 3.
    EXPECT_EQ(pool->idle(), 1u);
  }
}

TEST(TunInboundChannel, QueuedPacketsOutliveTheSenders) {
  auto [tx, rx] = tun_inbound_channel(2);
  TunInbound a{orvane::virarov::dataplane::PacketBuffer{}};
  a.packet.assign(Bytes{0x45});
  ASSERT_TRUE(tx.try_send(a));
  { auto gone = std::move(tx); }
  // With a timeout of 0 the descriptor must already be ready, although the last sender is gone.
  pollfd p{rx.ready_fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(rx.try_recv());
  // Closed is reported once the queue is empty, so the packet sent before the sender went is not
  // lost.
  EXPECT_EQ(rx.try_recv().error(), TunRecvError::Closed);
}

}  // namespace
