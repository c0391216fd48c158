// The stack against the Linux kernel's TCP through a TUN device in a test namespace, with a
// seeded shim that drops, duplicates and reorders packets in both directions.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "lib/tcp/stack.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const tcp::Ipv4 kLocal{100, 64, 7, 2};
const tcp::Ipv4 kServer{100, 64, 7, 1};
constexpr std::uint16_t kPort = 5300;

// A server thread's blocking calls give up after this, so a failed test still joins its server
// instead of hanging on a peer that will never answer.
void bound_waits(int fd) {
  timeval t{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

struct Shim {
  std::mt19937 rng;
  int loss_percent;
  std::optional<Bytes> held;
  // Packets to deliver now, after dropping, duplicating or holding one back behind the next.
  std::vector<Bytes> pass(Bytes p) {
    std::vector<Bytes> out;
    int r = static_cast<int>(rng() % 100);
    if (r < loss_percent) return out;
    if (r < loss_percent + 5) out.push_back(p);
    if (r >= 95 && !held) {
      held = std::move(p);
      return out;
    }
    out.push_back(std::move(p));
    if (held) {
      out.push_back(std::move(*held));
      held.reset();
    }
    return out;
  }
};

class KernelPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    ORVANE_REQUIRE_NETNS();
    ns_.emplace(support::netns::Namespace::create("tcp"));
    tun_.emplace(ns_->open_tun(support::netns::unique_ifname("tcpt"), "100.64.7.1/24", 1500));
    listener_ = ns_->call([] {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kPort);
      ::inet_pton(AF_INET, "100.64.7.1", &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0)
        throw std::runtime_error("listen failed");
      bound_waits(fd);
      return fd;
    });
  }
  void TearDown() override {
    if (server_.joinable()) server_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  // Moves packets between the TUN device and the stack until `done` or the deadline.
  template <typename Done>
  void pump(tcp::Stack& stack, Shim& to_stack, Shim& to_kernel, Done done,
            std::chrono::seconds limit = 60s) {
    auto deadline = tcp::Clock::now() + limit;
    Bytes buf(65536);
    while (!done() && tcp::Clock::now() < deadline) {
      pollfd pfd{tun_->fd(), POLLIN, 0};
      ::poll(&pfd, 1, 5);
      auto now = tcp::Clock::now();
      while (true) {
        ssize_t n = ::read(tun_->fd(), buf.data(), buf.size());
        if (n <= 0) break;
        for (auto& p : to_stack.pass(Bytes(buf.begin(), buf.begin() + n))) stack.input(p, now);
      }
      stack.poll(now);
      while (auto p = stack.take_transmit())
        for (auto& q : to_kernel.pass(std::move(*p)))
          if (::write(tun_->fd(), q.data(), q.size()) < 0) {
          }
    }
    ASSERT_TRUE(done()) << "no progress before the deadline";
  }

  std::optional<support::netns::Namespace> ns_;
  std::optional<support::netns::Tun> tun_;
  int listener_ = -1;
  std::thread server_;
};

Bytes pattern(std::size_t n, std::uint8_t salt) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 7 + salt) ^ (i >> 8));
  return b;
}

bool read_exact(int fd, std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

TEST_F(KernelPeer, QueryAndLargeAnswerThroughLossyShim) {
  // A 4,094-byte query with its prefix fills a 4,096-byte send buffer exactly; the answer is
  // 64 KiB followed by the server's FIN.
  Bytes query = pattern(4096, 1);
  query[0] = 4094 >> 8;
  query[1] = 4094 & 0xFF;
  Bytes answer = pattern(65536, 9);
  // The server owns its buffers and its verdict: it may still be inside send() when the test body
  // returns, and is joined only in TearDown.
  auto query_ok = std::make_shared<std::atomic<bool>>(false);
  server_ = std::thread([this, query, answer, query_ok] {
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    bound_waits(c);
    Bytes got(4096);
    *query_ok = read_exact(c, got.data(), got.size()) && got == query;
    ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::shutdown(c, SHUT_WR);
    Bytes rest(16);
    while (::recv(c, rest.data(), rest.size(), 0) > 0) {
    }
    ::close(c);
  });
  tcp::Stack stack(kLocal, 0x2222);
  Shim in{std::mt19937(11), 5, {}}, out{std::mt19937(12), 5, {}};
  auto h = *stack.connect(kServer, kPort, 61000, tcp::Clock::now());
  std::size_t sent = 0;
  Bytes received;
  bool eof = false;
  pump(stack, in, out, [&] {
    auto now = tcp::Clock::now();
    if (sent < query.size() && (stack.state(h) == tcp::State::Established)) {
      auto n = stack.send(h, std::span(query).subspan(sent), now);
      if (n) sent += *n;
      EXPECT_EQ(sent, query.size());
    }
    Bytes chunk(2048);
    while (true) {
      auto n = stack.recv(h, chunk, now);
      if (!n) {
        eof = n.error() == tcp::Error::Finished;
        break;
      }
      if (*n == 0) break;
      received.insert(received.end(), chunk.begin(), chunk.begin() + static_cast<long>(*n));
    }
    if (eof && stack.state(h) == tcp::State::CloseWait) stack.close(h, now);
    return eof && stack.state(h) != tcp::State::CloseWait && stack.state(h) != tcp::State::LastAck;
  });
  EXPECT_TRUE(*query_ok);
  EXPECT_EQ(received.size(), answer.size());
  EXPECT_TRUE(received == answer);
  EXPECT_FALSE(stack.failure(h));
}

TEST_F(KernelPeer, ServerResetEndsTheConnection) {
  server_ = std::thread([this] {
    int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
  });
  tcp::Stack stack(kLocal, 5);
  Shim in{std::mt19937(1), 0, {}}, out{std::mt19937(2), 0, {}};
  auto h = *stack.connect(kServer, kPort, 61001, tcp::Clock::now());
  pump(stack, in, out, [&] { return stack.state(h) == tcp::State::Closed; });
  EXPECT_EQ(stack.failure(h), tcp::Error::Reset);
}

TEST_F(KernelPeer, SilentPathTimesOut) {
  tcp::Stack stack(kLocal, 6);
  // Everything from the kernel is lost.
  Shim in{std::mt19937(1), 100, {}}, out{std::mt19937(2), 0, {}};
  tcp::Options o;
  o.initial_rto = 100ms;
  o.max_retransmissions = 3;
  auto h = *stack.connect(kServer, kPort, 61002, tcp::Clock::now(), o);
  pump(stack, in, out, [&] { return stack.state(h) == tcp::State::Closed; });
  EXPECT_EQ(stack.failure(h), tcp::Error::TimedOut);
}

}  // namespace
