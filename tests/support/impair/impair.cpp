#include "tests/support/impair/impair.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <vector>

namespace impair {

Schedule::Schedule(const Settings& settings) : settings_(settings), random_(settings.seed) {}

std::optional<Schedule::Clock::time_point> Schedule::admit(Clock::time_point arrival) {
  // One draw for the loss and one for the jitter per packet, always, so the sequence of
  // decisions depends on the seed alone.
  const double roll = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  const double spread = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
  if (roll < settings_.loss) return std::nullopt;
  const auto jitter = std::chrono::microseconds(
      static_cast<std::int64_t>(spread * static_cast<double>(settings_.jitter.count())));
  const auto release = std::max(arrival + settings_.delay + jitter, last_release_);
  last_release_ = release;
  return release;
}

Forwarder::Forwarder(int a, int b, Settings a_to_b, Settings b_to_a)
    : a_(a), b_(b), settings_{a_to_b, b_to_a} {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("impair: pipe");
  thread_ = std::thread([this] { run(); });
}

Forwarder::~Forwarder() {
  stop_ = true;
  const char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  thread_.join();
  ::close(wake_[0]);
  ::close(wake_[1]);
}

Stats Forwarder::a_to_b() const {
  std::lock_guard lock(lock_);
  return stats_[0];
}

Stats Forwarder::b_to_a() const {
  std::lock_guard lock(lock_);
  return stats_[1];
}

void Forwarder::run() {
  using Clock = Schedule::Clock;
  struct Held {
    Clock::time_point release;
    std::vector<unsigned char> bytes;
  };
  Schedule schedules[2] = {Schedule(settings_[0]), Schedule(settings_[1])};
  std::deque<Held> held[2];
  const int from[2] = {a_, b_};
  const int to[2] = {b_, a_};
  // A frame from a veth with segmentation offload is one whole segment burst behind its virtio
  // header: up to 64 KiB, more where the kernel allows bigger bursts.
  std::vector<unsigned char> buffer(kMaxFrame);
  while (!stop_.load()) {
    // Send what is due, then wait for input or the next release.
    const auto now = Clock::now();
    int wait_ms = 1000;
    for (int d = 0; d < 2; ++d) {
      while (!held[d].empty() && held[d].front().release <= now) {
        const auto& p = held[d].front();
        (void)::send(to[d], p.bytes.data(), p.bytes.size(), MSG_DONTWAIT);
        held[d].pop_front();
      }
      if (!held[d].empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              held[d].front().release - now)
                              .count() + 1;
        wait_ms = std::min<int>(wait_ms, static_cast<int>(left));
      }
    }
    pollfd fds[3] = {{a_, POLLIN, 0}, {b_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 3, wait_ms) < 0 && errno != EINTR) return;
    for (int d = 0; d < 2; ++d) {
      if (!(fds[d].revents & POLLIN)) continue;
      for (;;) {
        // MSG_TRUNC gives the frame's real length: a cut frame would leave corrupted.
        const auto n = ::recv(from[d], buffer.data(), buffer.size(), MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) break;
        const auto release = schedules[d].admit(Clock::now());
        std::lock_guard lock(lock_);
        if (static_cast<std::size_t>(n) > buffer.size()) {
          ++stats_[d].oversized;
        } else if (!release) {
          ++stats_[d].dropped;
        } else if (held[d].size() >= kMaxHeld) {
          ++stats_[d].overflowed;
        } else {
          held[d].push_back({*release, {buffer.begin(), buffer.begin() + n}});
          ++stats_[d].forwarded;
        }
      }
    }
  }
}

int open_packet_socket(const std::string& ifname) {
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) throw std::runtime_error("impair: no interface " + ifname);
  const int fd = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, htons(ETH_P_ALL));
  if (fd < 0) throw std::runtime_error(std::string("impair: packet socket: ") + std::strerror(errno));
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_protocol = htons(ETH_P_ALL);
  address.sll_ifindex = static_cast<int>(index);
  packet_mreq promiscuous{};
  promiscuous.mr_ifindex = static_cast<int>(index);
  promiscuous.mr_type = PACKET_MR_PROMISC;
  // Frames this socket sends must not come back to it as input.
  const int ignore_outgoing = 1;
  // Frames carry a virtio header: checksums a veth left to offload and segmentation of large
  // frames travel with the frame and the kernel completes them on the way out.
  const int vnet_header = 1;
  if (::setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &vnet_header, sizeof vnet_header) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) != 0 ||
      ::setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &ignore_outgoing,
                   sizeof ignore_outgoing) != 0) {
    const int saved = errno;
    ::close(fd);
    throw std::runtime_error(std::string("impair: bind to ") + ifname + ": " + std::strerror(saved));
  }
  return fd;
}

}  // namespace impair
