/*
 * Times 64-packet bursts of 1280-byte payloads through the data plane's packet I/O, beside plain
 * system calls doing similar work. The interface half feeds frames into a socketpair and counts
 * what the reader thread hands over its channel; its baseline reads the same frames directly. The
 * UDP half sends between two loopback sockets held by LoopbackPair, one datagram at a time, in
 * batches, and with bare sendto and recvfrom. Each round takes in what it sent before the next
 * begins, so queues don't build up across iterations.
 */
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/virarov/dataplane/tun/tun_device.h"
#include "core/virarov/dataplane/udp/udp_data_driver.h"

namespace {

using namespace orvane::virarov::dataplane;
using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kPacket = 1280;

// Frames pushed into a packet socketpair and taken off the reader's queue, per packet.
void BM_TunReader(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
  int sndbuf = 4 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  auto device = tun::unix::TunDevice::adopt(fds[0]);
  auto [tx, rx] = tun::unix::tun_inbound_channel();
  (void)device->start_reader(std::move(tx));
  // The frame is 1284 bytes: a four-byte prefix, set below to 00 00 08 00, and 1280 bytes that
  // keep the 0x45 fill.
  Bytes frame(kPacket + 4, 0x45);
  frame[0] = frame[1] = frame[3] = 0;
  frame[2] = 8;
  std::vector<tun::unix::TunInbound> batch;
  batch.reserve(64);
  constexpr int kBurst = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) ::send(fds[1], frame.data(), frame.size(), 0);
    int got = 0;
    // One call may return part of the burst, so the loop adds up counts until all 64 frames are
    // in. When the queue is empty it sleeps on the ready descriptor for at most a second, then
    // asks again.
    while (got < kBurst) {
      batch.clear();
      if (auto n = rx.recv_batch(batch, 64)) {
        got += static_cast<int>(*n);
      } else {
        pollfd p{rx.ready_fd(), POLLIN, 0};
        ::poll(&p, 1, 1000);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  device->shutdown();
  ::close(fds[1]);
}
// Part of the work runs on the reader's own thread, which this thread's CPU time would leave out,
// so wall time is used.
BENCHMARK(BM_TunReader)->UseRealTime();

// Baseline for the reader: the same frames read straight off the socketpair by this thread.
void BM_SocketpairReadBaseline(benchmark::State& state) {
  int fds[2];
  ::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds);
  // This thread sends the whole burst before it reads anything, so the socket must hold 64 frames,
  // about 82 KB, or send would block with nobody left to drain it.
  int sndbuf = 4 << 20;
  ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  Bytes frame(kPacket + 4, 0x45), buf(65539);
  constexpr int kBurst = 64;
  for (auto _ : state) {
    for (int i = 0; i < kBurst; ++i) ::send(fds[1], frame.data(), frame.size(), 0);
    for (int i = 0; i < kBurst; ++i) benchmark::DoNotOptimize(::read(fds[0], buf.data(), buf.size()));
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
  ::close(fds[0]);
  ::close(fds[1]);
}
BENCHMARK(BM_SocketpairReadBaseline)->UseRealTime();

struct LoopbackPair {
  LoopbackPair()
      : a(*udp::UdpDataDriver::bind(*stun::SocketAddress::parse("127.0.0.1:0"),
                                    [](int) { return true; })),
        b(*udp::UdpDataDriver::bind(*stun::SocketAddress::parse("127.0.0.1:0"),
                                    [](int) { return true; })) {
    // Only b receives. All 64 payloads, 81,920 bytes, are queued there before the first receive,
    // and an overfull UDP queue would drop some of them.
    int size = 8 << 20;
    ::setsockopt(b.socket()->fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }
  udp::UdpDataDriver a;
  udp::UdpDataDriver b;
};

constexpr int kDatagrams = 64;

// Per datagram: 64 sends, then 64 receives, one system call each.
void BM_UdpDriverSingle(benchmark::State& state) {
  LoopbackPair pair;
  Bytes payload(kPacket, 4), buf(65535);
  const auto to = pair.b.local_addr();
  for (auto _ : state) {
    for (int i = 0; i < kDatagrams; ++i) (void)pair.a.send_to(payload, to);
    for (int i = 0; i < kDatagrams; ++i) benchmark::DoNotOptimize(pair.b.recv_from(buf));
  }
  state.SetItemsProcessed(state.iterations() * kDatagrams);
}
BENCHMARK(BM_UdpDriverSingle)->UseRealTime();

// Per datagram: one sendmmsg and one recvmmsg for 64.
void BM_UdpDriverBatch(benchmark::State& state) {
  LoopbackPair pair;
  Bytes payload(kPacket, 4);
  std::vector<udp::OutDatagram> out(kDatagrams, {payload, pair.b.local_addr()});
  udp::DatagramBatch batch(64, 2048);
  for (auto _ : state) {
    (void)pair.a.send_batch(out);
    int got = 0;
    // A batch receive may return fewer than 64 datagrams, hence the running count; a failed
    // receive ends the round.
    while (got < kDatagrams) {
      auto n = pair.b.recv_batch(batch);
      if (!n) break;
      got += static_cast<int>(*n);
    }
  }
  state.SetItemsProcessed(state.iterations() * kDatagrams);
}
BENCHMARK(BM_UdpDriverBatch)->UseRealTime();

// Baseline: plain sendto/recvfrom on the same kind of sockets.
void BM_PlainSendtoRecvfrom(benchmark::State& state) {
  LoopbackPair pair;
  Bytes payload(kPacket, 4), buf(65535);
  sockaddr_storage to{};
  const auto to_len = pair.b.local_addr().to_sockaddr(to);
  const int a = pair.a.socket()->fd(), b = pair.b.socket()->fd();
  for (auto _ : state) {
    for (int i = 0; i < kDatagrams; ++i) {
      ::sendto(a, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), to_len);
    }
    for (int i = 0; i < kDatagrams; ++i) {
      sockaddr_storage from{};
      // recvfrom overwrites the length with the size of the address it stored, so it is set anew
      // for each call.
      socklen_t len = sizeof from;
      benchmark::DoNotOptimize(
          ::recvfrom(b, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len));
    }
  }
  state.SetItemsProcessed(state.iterations() * kDatagrams);
}
BENCHMARK(BM_PlainSendtoRecvfrom)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
