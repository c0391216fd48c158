// The impairment forwarder on a real link: two namespaces joined through a third where the
// forwarder carries frames between two interfaces with loss and delay each way. Echoes across
// take the delay both ways and some are lost; a TCP transfer completes intact through it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/impair/impair.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using support::netns::Namespace;

// left (198.18.5.1) -- m1 [forwarder] m2 -- right (198.18.5.2)
struct Link {
  Namespace left = Namespace::create("impl");
  Namespace mid = Namespace::create("impm");
  Namespace right = Namespace::create("impr");
  int a = -1;
  int b = -1;

  Link() {
    left.must_run(
        {"ip", "link", "add", "l0", "type", "veth", "peer", "name", "m1", "netns", mid.name()});
    right.must_run(
        {"ip", "link", "add", "r0", "type", "veth", "peer", "name", "m2", "netns", mid.name()});
    mid.must_run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"});
    for (const char* port : {"m1", "m2"}) mid.must_run({"ip", "link", "set", port, "up"});
    left.must_run({"ip", "addr", "add", "198.18.5.1/24", "dev", "l0"});
    left.must_run({"ip", "link", "set", "l0", "up"});
    right.must_run({"ip", "addr", "add", "198.18.5.2/24", "dev", "r0"});
    right.must_run({"ip", "link", "set", "r0", "up"});
    a = mid.call([] { return impair::open_packet_socket("m1"); });
    b = mid.call([] { return impair::open_packet_socket("m2"); });
  }
  ~Link() {
    ::close(a);
    ::close(b);
  }
};

TEST(E2eImpair, EchoesAcrossALinkMeetTheLossAndTheDelay) {
  ORVANE_REQUIRE_NETNS();
  const impair::Settings there{0.10, 100ms, 0us, 3};
  const impair::Settings back{0.10, 100ms, 0us, 4};
  // The seed drops one of the first frames, so dozens of frames meet a loss.
  impair::Schedule oracle(there);
  int early_drops = 0;
  for (int i = 0; i < 20; ++i) early_drops += !oracle.admit(impair::Schedule::Clock::now());
  ASSERT_GT(early_drops, 0) << "pick another seed";

  Link link;
  impair::Forwarder forwarder(link.a, link.b, there, back);
  // Echoes across: each waits 100 ms each way, and some die on the way.
  const auto result = link.left.run({ORVANE_DEVNET_BINARY, "ping", "198.18.5.2", "30"});
  unsigned answered = 0, sent = 0;
  double min = 0, avg = 0, max = 0;
  ASSERT_GE(std::sscanf(result.output.c_str(), "%u/%u answered, rtt min/avg/max %lf/%lf/%lf",
                        &answered, &sent, &min, &avg, &max),
            2)
      << result.output;
  EXPECT_EQ(sent, 30u);
  EXPECT_GT(answered, 0u) << result.output;
  EXPECT_LT(answered, 30u) << "nothing was lost: " << result.output;
  EXPECT_GE(min, 200.0) << result.output;
  EXPECT_GT(forwarder.a_to_b().dropped + forwarder.b_to_a().dropped, 0u);
}

std::uint8_t pattern(std::size_t i) {
  return static_cast<std::uint8_t>((i * 7 + i / 251) % 251);
}

int tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  return fd;
}

sockaddr_in right_address() {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(5201);
  ::inet_pton(AF_INET, "198.18.5.2", &sa.sin_addr);
  return sa;
}

struct Received {
  std::size_t bytes = 0;
  bool intact = true;
};

// Accepts one connection and reads it to its end, checking every byte, until `deadline`.
Received serve(int listener, std::chrono::steady_clock::time_point deadline) {
  Received r;
  auto wait = [&](int fd) {
    const auto left = deadline - std::chrono::steady_clock::now();
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
    pollfd p{fd, POLLIN, 0};
    return ms > 0 && ::poll(&p, 1, ms) == 1;
  };
  if (!wait(listener)) return r;
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return r;
  std::vector<std::uint8_t> buf(65536);
  while (wait(conn)) {
    const auto n = ::recv(conn, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) r.intact &= buf[i] == pattern(r.bytes + i);
    r.bytes += static_cast<std::size_t>(n);
  }
  ::close(conn);
  return r;
}

// A TCP transfer from left to right through the forwarder completes intact: on a veth the sender
// leaves checksums and segmentation to offload, so the forwarder has to carry frames with what
// the kernel needs to finish them. Driven to its end or a generous deadline, never a fixed window.
TEST(E2eImpair, ATcpTransferCompletesIntactThroughTheForwarder) {
  ORVANE_REQUIRE_NETNS();
  struct Case {
    const char* name;
    impair::Settings there, back;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"clean link", {0.0, 0us, 0us, 1}, {0.0, 0us, 0us, 2}, 8u << 20},
      {"10 % loss and 100 ms each way", {0.10, 100ms, 0us, 3}, {0.10, 100ms, 0us, 4}, 64u << 10},
  };
  Link link;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    impair::Forwarder forwarder(link.a, link.b, c.there, c.back);
    const int listener = link.right.call([] {
      const int fd = tcp_socket();
      const int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
      const auto sa = right_address();
      if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0 ||
          ::listen(fd, 1) != 0) {
        throw std::runtime_error("listen");
      }
      return fd;
    });
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    auto server = std::async(std::launch::async, [&] { return serve(listener, deadline); });

    const int client = link.left.call([] { return tcp_socket(); });
    const timeval limit{90, 0};
    ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto sa = right_address();
    bool sent_all = ::connect(client, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0;
    std::vector<std::uint8_t> data(c.bytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = pattern(i);
    for (std::size_t off = 0; sent_all && off < data.size();) {
      const auto n = ::send(client, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      sent_all = n > 0;
      if (n > 0) off += static_cast<std::size_t>(n);
    }
    ::shutdown(client, SHUT_WR);
    const auto got = server.get();
    ::close(client);
    ::close(listener);
    EXPECT_TRUE(sent_all);
    EXPECT_EQ(got.bytes, c.bytes);
    EXPECT_TRUE(got.intact);
  }
}

}  // namespace
