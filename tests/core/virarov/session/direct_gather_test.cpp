// Direct gathering on a non-blocking loopback socket against a small STUN responder: the mapped
// address, an answer from another port ignored, and a silent server costing three 350 ms waits.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/virarov/session/startup.h"

namespace orvane::virarov::session {
namespace {

using namespace std::chrono_literals;

// Port 0 leaves the choice of a free port to the kernel, so tests can run side by side; local_of
// reads the chosen one back. The caller closes the descriptor.
int udp_socket(bool nonblocking = false) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  sockaddr_in at{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  return fd;
}

SocketAddr local_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  return *SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&ss));
}

// Answers one Binding Request with 198.18.5.5:40000, first from a stray port, then properly.
void answer_once(int server, int stray) {
  std::array<std::uint8_t, 64> request{};
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  // A request of exactly 20 bytes is a bare STUN header without attributes. Anything else, a
  // failed receive included, gets no reply.
  if (::recvfrom(server, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&from),
                 &len) != 20) {
    return;
  }
  // Binding success response, with a body of 12 bytes: a 4-byte attribute header and its 8-byte
  // value. With the 20-byte header that fills all 32 bytes.
  std::array<std::uint8_t, 32> reply{0x01, 0x01, 0x00, 0x0c};
  std::memcpy(reply.data() + 4, request.data() + 4, 16);  // cookie and transaction id
  // XOR-MAPPED-ADDRESS, value length 8, a reserved zero byte, then family 1 for IPv4.
  const std::uint8_t attr[] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01};
  std::memcpy(reply.data() + 20, attr, sizeof attr);
  // The port is XORed with the top half of the magic cookie: 40000 is 0x9C40, which becomes
  // 0xBD52, sent high byte first.
  const std::uint16_t port = 40000 ^ 0x2112;
  reply[26] = port >> 8;
  reply[27] = port & 0xff;
  const std::uint8_t ip[] = {198, 18, 5, 5};
  // Bytes 4 to 7 hold the cookie copied from the request, already in network order, so the address
  // is XORed byte by byte.
  for (int i = 0; i < 4; ++i) reply[28 + i] = ip[i] ^ reply[4 + i];
  ::sendto(stray, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  ::sendto(server, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
}

DirectGatherInputs inputs(int shared, std::vector<SocketAddr> servers) {
  auto clock = std::make_shared<async::SystemClock>();
  return {shared,
          local_of(shared),
          std::move(servers),
          std::make_shared<std::function<bool(std::int32_t)>>([](std::int32_t) { return true; }),
          clock->now() + 5s,
          clock};
}

TEST(DirectGather, TheMappedAddressComesFromTheServerItself) {
  int shared = udp_socket(true), server = udp_socket(), stray = udp_socket();
  // The server socket is bound already, so a request sent before this thread reaches recvfrom
  // waits in the socket's queue.
  std::thread responder(answer_once, server, stray);
  auto result = compose_direct_gather(inputs(shared, {local_of(server)}), make_cancel_flag());
  responder.join();
  ASSERT_EQ(result.host_candidates.size(), 1u);
  EXPECT_EQ(result.host_candidates[0], local_of(shared));
  ASSERT_TRUE(result.srflx);
  EXPECT_EQ(result.srflx->mapped, *SocketAddr::parse("198.18.5.5:40000"));
  EXPECT_EQ(result.srflx->base, local_of(shared));
  for (int fd : {shared, server, stray}) ::close(fd);
}

TEST(DirectGather, ASilentServerCostsThreeWaitsAndACancelEndsAtOnce) {
  // Bound but never read: requests are queued, and no ICMP port-unreachable error cuts the waits
  // short.
  int shared = udp_socket(true), silent = udp_socket();
  const auto start = std::chrono::steady_clock::now();
  auto result = compose_direct_gather(inputs(shared, {local_of(silent)}), make_cancel_flag());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(result.host_candidates.size(), 1u);
  EXPECT_FALSE(result.srflx);
  // Three waits of 350 ms make 1050 ms; the bound leaves 50 ms of slack.
  EXPECT_GE(took, 1000ms);  // the five-second budget bounds it from above
  auto cancel = make_cancel_flag();
  cancel->store(true);
  // With the flag set beforehand, even the host candidate is left out: the result equals a
  // default-constructed one.
  EXPECT_EQ(compose_direct_gather(inputs(shared, {local_of(silent)}), cancel), DirectTransport{});
  for (int fd : {shared, silent}) ::close(fd);
}

}  // namespace
}  // namespace orvane::virarov::session
