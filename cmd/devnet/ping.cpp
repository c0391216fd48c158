/*
 * Measures reachability by sending ICMP echo requests one at a time over a raw IPv4 socket and
 * waiting for the reply to each before the next goes out. The checksum helper completes each
 * packet; replies are matched by sender, identifier and sequence.
 */
#include "cmd/devnet/ping.h"

#include <arpa/inet.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace orvane::devnet {
namespace {

// The Internet checksum: the ones' complement sum of big-endian 16-bit words, with an odd last
// byte as a high byte. Bytes 08 00 12 34 sum to 0x1a34, giving 0xe5cb.
std::uint16_t checksum(const unsigned char* data, std::size_t size) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (data[i] << 8) | data[i + 1];
  if (size % 2) sum += data[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

PingResult ping(const std::string& ipv4, int count, std::chrono::milliseconds interval,
                std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  PingResult result;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ipv4.c_str(), &to.sin_addr) != 1) {
    result.error = "not an IPv4 address";
    return result;
  }
  // A raw socket (root); the kernel answers nothing else of ours on it, so match id and sequence.
  const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (fd < 0) {
    result.error = std::string("ICMP socket: ") + std::strerror(errno);
    return result;
  }
  const std::uint16_t id = static_cast<std::uint16_t>(::getpid());
  for (int seq = 1; seq <= count; ++seq) {
    unsigned char packet[64] = {};
    packet[0] = ICMP_ECHO;
    packet[4] = id >> 8;
    packet[5] = id & 0xff;
    packet[6] = static_cast<unsigned char>(seq >> 8);
    packet[7] = static_cast<unsigned char>(seq & 0xff);
    // Computed while bytes 2 and 3 are still zero, as the checksum rule requires.
    const auto sum = checksum(packet, sizeof packet);
    packet[2] = sum >> 8;
    packet[3] = sum & 0xff;
    const auto sent_at = Clock::now();
    if (::sendto(fd, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(sizeof packet)) {
      // A failed send still counts as sent, so it shows up as loss.
      ++result.sent;
    } else {
      ++result.sent;
      // Fixed from the send time, so unrelated ICMP traffic cannot prolong the wait.
      const auto deadline = sent_at + timeout;
      for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        unsigned char reply[1500];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(fd, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 20) continue;
        // Raw IPv4 sockets deliver the IP header too; its length is in 32-bit words, so 5 means 20
        // bytes.
        const std::size_t header = (reply[0] & 0x0f) * 4;
        if (static_cast<std::size_t>(n) < header + 8 || from.sin_addr.s_addr != to.sin_addr.s_addr) continue;
        const unsigned char* icmp = reply + header;
        if (icmp[0] != ICMP_ECHOREPLY || ((icmp[4] << 8) | icmp[5]) != id ||
            ((icmp[6] << 8) | icmp[7]) != seq) {
          continue;
        }
        ++result.received;
        result.rtt_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
        break;
      }
    }
    if (seq < count) {
      // Paced from the send, not the reply: with a 200 ms interval and a reply after 30 ms, it
      // sleeps about 170 ms.
      const auto next = sent_at + interval;
      if (next > Clock::now()) std::this_thread::sleep_until(next);
    }
  }
  ::close(fd);
  return result;
}

}  // namespace orvane::devnet
