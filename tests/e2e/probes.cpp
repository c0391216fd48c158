/*
 * Sends checked traffic between network namespaces and reports what arrived. Sockets are opened
 * inside a namespace through its call(), then used from the caller's threads, since a Linux socket
 * stays in the namespace that created it. The TCP transfer pairs a receiving thread with a sending
 * client, both deriving the expected bytes from one position formula; the UDP probe builds its own
 * IP headers so that it can choose the source. The pinger runs one background thread that shares
 * only its counters, under a lock, while the two waits poll command output until a deadline.
 */
#include "tests/e2e/probes.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace e2e::probes {
namespace {

using namespace std::chrono_literals;

// Owns one descriptor, with -1 meaning none. Moving sets the source to -1, so that just one of the
// two objects closes it; declaring the move also rules out copies, which would close twice.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Splits the time into seconds and microseconds: 1500 ms gives 1 s and 500000 us. On Linux the
// receive limit also bounds accept and the send limit bounds connect. Zero would mean waiting
// without limit.
void set_timeout(int fd, std::chrono::milliseconds t) {
  timeval tv{static_cast<time_t>(t.count() / 1000),
             static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in v4(const std::string& ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

// The first term alone repeats every 256 bytes, so a lost block of 256 would go unseen; the second
// shifts the sequence by one every 8192 bytes. Position 0 gives 0 and position 8192 gives 1.
unsigned char pattern(std::size_t i) {
  return static_cast<unsigned char>((i * 131 + (i >> 13)) & 0xff);
}

// The Internet checksum: big-endian 16-bit words are added, the carries folded back in, and the
// result inverted. Bytes 08 00 00 00 12 34 00 01 add up to 0x1a35, giving 0xe5ca. The result is in
// network order, to be stored as it is; the checksum field must be zero while this runs.
std::uint16_t ip_checksum(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < size; i += 2) sum += (p[i] << 8) | p[i + 1];
  if (size & 1) sum += p[size - 1] << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(static_cast<std::uint16_t>(~sum));
}

}  // namespace

Transfer tcp_transfer(const support::netns::Namespace& client,
                      const support::netns::Namespace& server, const std::string& server_ip,
                      std::size_t bytes) {
  Transfer out;
  constexpr std::uint16_t kPort = 47001;
  Fd listener(server.call([&] {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    auto a = v4("0.0.0.0", kPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }));
  if (listener.fd < 0) {
    out.error = "listen failed";
    return out;
  }
  // Bounds the accept below: when the client never connects, the join waits 30 s at most.
  set_timeout(listener.fd, 30s);
  // Set only once the stream has ended without a mismatch, so it stays 0 after any earlier return.
  std::atomic<std::size_t> good{0};
  std::string server_error;
  std::string source;
  std::thread receiver([&] {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof peer;
    Fd conn(::accept4(listener.fd, reinterpret_cast<sockaddr*>(&peer), &peer_length, SOCK_CLOEXEC));
    if (conn.fd < 0) {
      server_error = "no connection arrived";
      return;
    }
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    source = text;
    set_timeout(conn.fd, 30s);
    std::vector<unsigned char> buffer(64 * 1024);
    std::size_t at = 0;
    for (;;) {
      const auto n = ::recv(conn.fd, buffer.data(), buffer.size(), 0);
      // Ends on the client's shutdown and on a timeout or error alike; comparing the total with
      // the requested size tells a cut-off stream from a whole one.
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i, ++at) {
        if (buffer[static_cast<std::size_t>(i)] != pattern(at)) {
          server_error = "byte " + std::to_string(at) + " differs";
          return;
        }
      }
    }
    good = at;
  });
  const auto start = std::chrono::steady_clock::now();
  out.error = client.call([&]() -> std::string {
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    set_timeout(fd.fd, 30s);
    auto a = v4(server_ip, kPort);
    if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      return std::string("connect: ") + std::strerror(errno);
    }
    std::vector<unsigned char> chunk(64 * 1024);
    for (std::size_t at = 0; at < bytes;) {
      const std::size_t n = std::min(chunk.size(), bytes - at);
      for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(at + i);
      std::size_t off = 0;
      while (off < n) {
        // A send may take only part of the chunk, hence the offset. MSG_NOSIGNAL turns a
        // connection the receiver has closed into an error here; otherwise SIGPIPE would by
        // default end the whole test process.
        const auto w = ::send(fd.fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) return std::string("send: ") + std::strerror(errno);
        off += static_cast<std::size_t>(w);
      }
      at += n;
    }
    ::shutdown(fd.fd, SHUT_WR);
    // The shutdown ends the receiver's loop while this side can still read, so this call returns
    // when the receiver closes, or after the 30 s limit.
    char c;
    (void)::recv(fd.fd, &c, 1, 0);  // the server's close
    return {};
  });
  // The receiver writes its strings without a lock, so they may be read only after this join.
  receiver.join();
  out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  out.source = source;
  // The client's error comes first: a receiver that stops at a wrong byte closes the connection,
  // and the client may then report a failed send instead of the mismatch.
  if (out.error.empty()) out.error = server_error;
  if (out.error.empty() && good != bytes) {
    out.error =
        "received " + std::to_string(good.load()) + " of " + std::to_string(bytes) + " bytes";
  }
  out.ok = out.error.empty();
  return out;
}

Spoof spoofed_udp(const support::netns::Namespace& sender,
                  const support::netns::Namespace& receiver, const std::string& forged_source,
                  const std::string& genuine_source, const std::string& target_ip) {
  Spoof out;
  constexpr std::uint16_t kPort = 47002;
  Fd sink(receiver.call([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    auto a = v4("0.0.0.0", kPort);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }));
  if (sink.fd < 0) {
    out.error = "bind failed";
    return out;
  }
  set_timeout(sink.fd, 300ms);
  // Raw IPv4 with our own header (the kernel fills nothing in but the checksum we leave it).
  auto datagram = [&](const std::string& source, const char* payload) {
    // Zero-filled, so header fields not set below stay 0. For "forged" the size is 20 + 8 + 6 = 34
    // bytes, and the UDP length is 14.
    std::vector<unsigned char> packet(sizeof(iphdr) + sizeof(udphdr) + std::strlen(payload));
    auto* ip = reinterpret_cast<iphdr*>(packet.data());
    ip->version = 4;
    ip->ihl = 5;
    ip->ttl = 64;
    ip->protocol = IPPROTO_UDP;
    ip->tot_len = htons(static_cast<std::uint16_t>(packet.size()));
    ::inet_pton(AF_INET, source.c_str(), &ip->saddr);
    ::inet_pton(AF_INET, target_ip.c_str(), &ip->daddr);
    // Comes after the other header fields, since the sum covers them all.
    ip->check = ip_checksum(ip, sizeof(iphdr));
    auto* udp = reinterpret_cast<udphdr*>(packet.data() + sizeof(iphdr));
    udp->source = htons(40000);
    udp->dest = htons(kPort);
    udp->len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + std::strlen(payload)));
    udp->check = 0;  // none, which IPv4 allows
    std::memcpy(packet.data() + sizeof(iphdr) + sizeof(udphdr), payload, std::strlen(payload));
    return packet;
  };
  const auto forged = datagram(forged_source, "forged");
  const auto genuine = datagram(genuine_source, "genuine");
  // IPPROTO_RAW means each packet handed over starts with its own IP header, which is what lets
  // the source be forged.
  Fd raw(sender.call([] { return ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW); }));
  if (raw.fd < 0) {
    out.error = "raw socket failed";
    return out;
  }
  auto to = v4(target_ip, kPort);
  for (int round = 0; round < 10; ++round) {
    for (const auto* p : {&forged, &genuine}) {
      (void)::sendto(raw.fd, p->data(), p->size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    char buffer[64];
    // Drains the sink until 300 ms pass with nothing arriving, so ten rounds take at least about 3
    // s.
    for (;;) {
      const auto n = ::recv(sink.fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      const std::string text(buffer, static_cast<std::size_t>(n));
      if (text == "forged") ++out.spoofed_received;
      if (text == "genuine") ++out.genuine_received;
    }
  }
  // The genuine datagrams are the control: without one arriving, a count of zero forged ones would
  // say nothing about filtering, as the path itself might be down.
  if (out.genuine_received == 0) out.error = "not even the genuine datagrams arrived";
  return out;
}

Pinger::Pinger(const support::netns::Namespace& from, const std::string& address,
               std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  ::inet_pton(AF_INET, address.c_str(), &to_);
  // A raw ICMP socket also receives replies meant for other pingers in the namespace; the random
  // identifier tells this one's apart.
  id_ = static_cast<std::uint16_t>(std::random_device{}());
  // A raw socket opened inside: the echoes leave through the namespace's routes (the tunnel).
  const auto [fd, err] = from.call([] {
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
    // errno is taken right after socket(), before anything on the way out of call() can overwrite
    // it.
    return std::pair{fd, errno};
  });
  fd_ = fd;
  if (fd_ < 0) {
    error_ = std::string("ICMP socket: ") + std::strerror(err);
    return;
  }
  // Started last, once the address, identifier and descriptor it reads are set. After a failed
  // socket no thread exists and the counts stay 0.
  thread_ = std::thread([this, interval, timeout] { run(interval, timeout); });
}

// The thread must be joined before the close, or it could go on using a descriptor number that has
// been reused. It notices the flag soon, as its poll lasts 50 ms at most.
Pinger::~Pinger() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

// Returns a copy taken under the lock, so the three numbers belong together. Echoes still within
// their timeout appear in sent alone.
Pinger::Counts Pinger::counts() const {
  std::lock_guard lock(lock_);
  return counts_;
}

std::string Pinger::error() const {
  std::lock_guard lock(lock_);
  return error_;
}

// Each pass sends an echo if one is due, expires old ones, then reads at most one reply.
void Pinger::run(std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // Used by this thread alone, so it needs no lock. Sequence numbers wrap at 16 bits, which is
  // harmless as long as entries expire well before: at 200 ms and a 1000 ms timeout about five are
  // waiting.
  std::map<std::uint16_t, Clock::time_point> waiting;  // sequence -> sent at
  std::uint16_t seq = 0;
  // The first echo is due at once. Later due times count from the previous due time, so small
  // delays don't add up: one due at 400 ms and sent at 410 is followed by one due at 600.
  auto next = Clock::now();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = to_;
  while (!stop_) {
    const auto now = Clock::now();
    if (now >= next) {
      unsigned char packet[64] = {};
      packet[0] = ICMP_ECHO;
      packet[4] = id_ >> 8;
      packet[5] = id_ & 0xff;
      packet[6] = static_cast<unsigned char>(++seq >> 8);
      packet[7] = static_cast<unsigned char>(seq & 0xff);
      const std::uint16_t sum = ip_checksum(packet, sizeof packet);  // in network order
      std::memcpy(packet + 2, &sum, 2);
      // A send the tunnel refuses is an echo lost like any other.
      (void)::sendto(fd_, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      waiting[seq] = now;
      std::lock_guard lock(lock_);
      ++counts_.sent;
      // A stalled thread sends on from now rather than in a burst.
      next = std::max(next + interval, now);
    }
    for (auto it = waiting.begin(); it != waiting.end();) {
      if (now - it->second < timeout) {
        ++it;
        continue;
      }
      it = waiting.erase(it);
      std::lock_guard lock(lock_);
      ++counts_.lost;
    }
    // The clamp keeps an overdue send from giving poll a negative timeout, which would block
    // without limit, and the 50 ms cap keeps expiry and stopping prompt.
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - Clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::clamp<long long>(wait.count(), 0, 50))) <= 0) continue;
    unsigned char reply[1500];
    sockaddr_in from{};
    socklen_t length = sizeof from;
    const auto n =
        ::recvfrom(fd_, reply, sizeof reply, 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 20 || from.sin_addr.s_addr != to_) continue;
    // Raw IPv4 sockets deliver the IP header too. Its length is in 4-byte words in the low half of
    // the first byte: 0x45 gives 20, so at least 28 bytes are needed to reach the sequence number.
    const std::size_t header = (reply[0] & 0x0f) * 4;
    if (static_cast<std::size_t>(n) < header + 8) continue;
    const unsigned char* icmp = reply + header;
    if (icmp[0] != ICMP_ECHOREPLY || ((icmp[4] << 8) | icmp[5]) != id_) continue;
    // An answer after its echo counted as lost stays lost.
    if (waiting.erase(static_cast<std::uint16_t>((icmp[6] << 8) | icmp[7])) == 0) continue;
    // A duplicate reply finds its sequence already erased and never gets here, so each echo ends
    // up either answered or lost, not both.
    std::lock_guard lock(lock_);
    ++counts_.answered;
  }
}

bool wait_dns_answer(const support::netns::Namespace& ns, const std::string& name,
                     const std::string& address, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The limit is checked between queries only, so one begun in time still counts if it ends late.
  // A failed run is retried like a wrong answer.
  while (std::chrono::steady_clock::now() < deadline) {
    auto r = ns.run({"drill", "-Q", name, std::string("@") + kTunnelResolver});
    if (r.ok() && r.output.find(address) != std::string::npos) return true;
    std::this_thread::sleep_for(200ms);
  }
  return false;
}

bool wait_route_via(const support::netns::Namespace& ns, const std::string& address,
                    const std::string& ifname, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Asks the kernel which route it would choose, without sending traffic to the address.
    auto r = ns.run({"ip", "route", "get", address});
    if (r.ok() && r.output.find("dev " + ifname) != std::string::npos) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

}  // namespace e2e::probes
