// Relay data path side by side with direct loopback UDP, in one run: 1,400-byte datagrams through
// the in-process relay server (one peer, and fifty peers in aggregate), the latency a relay adds to
// a ping-pong, and the time to close a manager that holds a hundred peer connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/relay_client/fake_relay_server.h"
#include "core/relay_client/manager.h"

namespace {

using namespace orvane::relay_client;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Has to stay below the 2,048-byte receive buffers used by the UDP functions, or recv would cut
// the datagrams short.
constexpr std::size_t kSize = 1400;
constexpr int kWindow = 50;  // outstanding datagrams, below the relay queue's 100

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// ---- UDP ----

struct UdpSocket {
  // Owns the descriptor and closes it in the destructor. The implicit copy would share the
  // descriptor and close it twice, so keep instances as locals or behind unique_ptr, as the
  // receivers are.
  int fd;
  sockaddr_in addr{};
  // The port is left at zero, so bind lets the kernel choose a free one, and getsockname then
  // writes it back into addr, where the senders read it.
  UdpSocket() : fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Asks for 4 MiB, far above the 50 * 1,400 = 70,000 payload bytes a flow may have outstanding.
    // The kernel may grant less, and the result is not checked.
    const int buf = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  }
  ~UdpSocket() { ::close(fd); }
};

// `count` datagrams from one sender thread, round-robin over `flows` receivers, one receiver
// thread; at most kWindow outstanding per flow, as for the relay.
double udp_throughput(int flows, int count) {
  UdpSocket sender;
  std::vector<std::unique_ptr<UdpSocket>> receivers;
  for (int i = 0; i < flows; ++i) receivers.push_back(std::make_unique<UdpSocket>());
  // The receiver thread increments these counters and the sender reads them, hence atomics.
  // Atomics cannot be moved, so the vector gets its full size at once.
  std::vector<std::atomic<int>> got(static_cast<std::size_t>(flows));
  const auto start = Clock::now();
  std::thread rx([&] {
    std::vector<pollfd> fds;
    for (auto& r : receivers) fds.push_back({r->fd, POLLIN, 0});
    std::vector<std::uint8_t> buf(2048);
    int total = 0;
    while (total < count) {
      ::poll(fds.data(), fds.size(), 100);
      for (std::size_t i = 0; i < fds.size(); ++i) {
        // Drains each socket until a non-blocking recv has nothing left, whichever one woke poll,
        // so one wakeup can serve many datagrams.
        while (::recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT) > 0) {
          got[i].fetch_add(1);
          ++total;
        }
      }
    }
  });
  std::vector<std::uint8_t> payload(kSize, 0x33);
  // Touched by the sending thread only, so plain ints do. sent minus got is what a flow has in
  // flight; once that reaches 50 the sender yields until the receiver catches up.
  std::vector<int> sent(static_cast<std::size_t>(flows), 0);
  for (int n = 0; n < count; ++n) {
    // Round-robin choice of flow: with 50 flows, n = 123 goes to flow 23.
    const auto f = static_cast<std::size_t>(n % flows);
    while (sent[f] - got[f].load() >= kWindow) std::this_thread::yield();
    ::sendto(sender.fd, payload.data(), payload.size(), 0,
             reinterpret_cast<sockaddr*>(&receivers[f]->addr), sizeof(sockaddr_in));
    ++sent[f];
  }
  rx.join();
  // The clock is read after the join, so the rate covers datagrams received, not merely sent.
  return count / seconds_since(start);
}

// Plays ping-pong with an echo thread, one datagram at a time, and records half of each round
// trip. It leaves samples sorted, which percentile() later relies on, and returns the upper
// median: index 2,500 of 5,000. rounds must be at least 1.
double udp_one_way_latency_us(int rounds, std::vector<double>& samples) {
  UdpSocket a, b;
  std::vector<std::uint8_t> payload(kSize, 1), buf(2048);
  std::thread echo([&] {
    for (int i = 0; i < rounds; ++i) {
      const ssize_t n = ::recv(b.fd, buf.data(), buf.size(), 0);
      ::sendto(b.fd, buf.data(), static_cast<std::size_t>(n), 0,
               reinterpret_cast<sockaddr*>(&a.addr), sizeof a.addr);
    }
  });
  std::vector<std::uint8_t> back(2048);
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    ::sendto(a.fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&b.addr),
             sizeof b.addr);
    ::recv(a.fd, back.data(), back.size(), 0);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / 2);
  }
  echo.join();
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// ---- Relay ----

ManagerConfig config_for(const std::string& home, const std::string& key) {
  // close_with_peers_ms calls this with empty strings just to take the auth member, so that member
  // must not come to depend on either argument.
  return ManagerConfig{key,
                       AuthMaterial{AuthMaterial::Binary{secret::Bytes(std::vector<std::uint8_t>{1})}},
                       home,
                       10s,
                       30s,
                       35s,
                       nullptr};
}

// Exits the process when the manager cannot connect, so callers get a manager whose serve()
// succeeded and need no check of their own.
std::unique_ptr<RelayManager> serving(const FakeRelayServer& server, const std::string& key) {
  auto m = std::make_unique<RelayManager>(config_for(server.dial_url(), key));
  if (!m->serve()) {
    std::fprintf(stderr, "relay manager could not connect\n");
    std::exit(1);
  }
  return m;
}

// Index i means the same peer in peers, out and in. The server is declared first and so destroyed
// last, after the connections and managers that use it.
struct Mesh {
  std::unique_ptr<FakeRelayServer> server = FakeRelayServer::start();
  std::unique_ptr<RelayManager> a;
  std::vector<std::unique_ptr<RelayManager>> peers;
  std::vector<PeerConn> out;  // a -> peer i
  std::vector<PeerConn> in;   // peer i's side, from a

  explicit Mesh(int n) {
    a = serving(*server, "bench-a");
    for (int i = 0; i < n; ++i) peers.push_back(serving(*server, "bench-" + std::to_string(i)));
    std::vector<std::future<ManagerResult<PeerConn>>> back;
    for (auto& p : peers) {
      // Forces a thread per peer, so both ends of a connection are opened at the same time. A
      // deferred launch would not start the peer's side until get(), after all of a's opens. The
      // lambda holds a reference into peers, which must not grow from here on.
      back.push_back(std::async(std::launch::async,
                                [&p, this] { return p->open_conn("bench-a", server->dial_url()); }));
    }
    for (int i = 0; i < n; ++i) {
      auto c = a->open_conn("bench-" + std::to_string(i), server->dial_url());
      if (!c) std::exit(1);
      out.push_back(*c);
    }
    // Collected in launch order, not completion order, which keeps in[i] paired with out[i].
    for (auto& f : back) {
      auto c = f.get();
      if (!c) std::exit(1);
      in.push_back(*c);
    }
  }
};

// Follows the same scheme as udp_throughput, with the same window, payload size and end point of
// the clock, so the two rates can be divided by each other.
double relay_throughput(Mesh& mesh, int count) {
  const int flows = static_cast<int>(mesh.out.size());
  std::vector<std::atomic<int>> got(static_cast<std::size_t>(flows));
  const auto start = Clock::now();
  std::thread rx([&] {
    int total = 0;
    while (total < count) {
      bool any = false;
      for (std::size_t i = 0; i < mesh.in.size(); ++i) {
        while (mesh.in[i].try_recv()) {
          got[i].fetch_add(1);
          ++total;
          any = true;
        }
      }
      // With a single flow the thread can block on that one connection; the 100 ms limit only
      // returns it to the loop. With several, no single wait covers them all, so it yields and
      // polls again.
      if (!any && flows == 1) {
        if (mesh.in[0].recv_timeout(100ms)) {
          got[0].fetch_add(1);
          ++total;
        }
      } else if (!any) {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::uint8_t> payload(kSize, 0x44);
  std::vector<int> sent(static_cast<std::size_t>(flows), 0);
  for (int n = 0; n < count; ++n) {
    const auto f = static_cast<std::size_t>(n % flows);
    while (sent[f] - got[f].load() >= kWindow) std::this_thread::yield();
    if (!mesh.out[f].send(payload)) std::exit(1);
    ++sent[f];
  }
  rx.join();
  return count / seconds_since(start);
}

double relay_one_way_latency_us(Mesh& mesh, int rounds, std::vector<double>& samples) {
  // main runs relay_throughput on this mesh first. That returns only after receiving as many
  // datagrams as it sent, so no leftover is taken for an echo here.
  PeerConn ab = mesh.out[0], ba = mesh.in[0];
  std::thread echo([&] {
    for (int i = 0; i < rounds; ++i) {
      auto d = ba.recv_timeout(10s);
      if (!d || !ba.send(*d)) std::exit(1);
    }
  });
  std::vector<std::uint8_t> payload(kSize, 1);
  for (int i = 0; i < rounds; ++i) {
    const auto t = Clock::now();
    if (!ab.send(payload) || !ab.recv_timeout(10s)) std::exit(1);
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count() / 2);
  }
  echo.join();
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

// Expects a sorted, non-empty vector. The index is p times the size, rounded down: 0.99 of 5,000
// samples is index 4,950. The min keeps p = 1 on the last element, 4,999.
double percentile(const std::vector<double>& sorted, double p) {
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * sorted.size()))];
}

double close_with_peers_ms(int n) {
  auto server = FakeRelayServer::start();
  // Remote peers as bare relay clients: they only need to be online.
  std::vector<RelayClient> remotes;
  const auto address = *SocketAddress::parse("127.0.0.1", server->port());
  for (int i = 0; i < n; ++i) {
    auto c = RelayClient::connect_with_addresses(server->dial_url(), "remote-" + std::to_string(i),
                                                 config_for("", "").auth, {address}, 10s, nullptr);
    if (!c) std::exit(1);
    remotes.push_back(std::move(*c));
  }
  auto a = serving(*server, "closing-a");
  for (int i = 0; i < n; ++i) {
    if (!a->open_conn("remote-" + std::to_string(i), server->dial_url())) std::exit(1);
  }
  // Starts once all the remotes are online and all the connections are open, so only close() is
  // timed. The remotes and the server stay alive until the function returns.
  const auto start = Clock::now();
  a->close();
  return seconds_since(start) * 1000;
}

}  // namespace

// The "need" figures are only printed, not enforced: the exit code is 0 whatever the numbers are,
// and 1 only when a relay step fails.
int main() {
  constexpr int kOne = 100'000, kMany = 100'000, kRounds = 5'000;
  std::printf("relay data path beside direct loopback UDP, %zu-byte datagrams\n", kSize);

  const double udp1 = udp_throughput(1, kOne);
  Mesh one(1);
  const double relay1 = relay_throughput(one, kOne);
  std::printf("  1 peer     udp %9.0f dgram/s  relay %9.0f dgram/s  ratio %5.1f%%  (need >= 20%%)\n",
              udp1, relay1, 100 * relay1 / udp1);

  const double udp50 = udp_throughput(50, kMany);
  Mesh fifty(50);
  const double relay50 = relay_throughput(fifty, kMany);
  std::printf("  50 peers   udp %9.0f dgram/s  relay %9.0f dgram/s  ratio %5.1f%%  (need >= 20%%)\n",
              udp50, relay50, 100 * relay50 / udp50);

  std::vector<double> udp_samples, relay_samples;
  // The returned median is dropped; the call is made for the sorted samples it leaves behind.
  udp_one_way_latency_us(kRounds, udp_samples);
  relay_one_way_latency_us(one, kRounds, relay_samples);
  // A difference between two percentiles, not a percentile of paired differences: a relay p50 of
  // 90 us beside a UDP p50 of 20 us prints 70.
  const double added50 = percentile(relay_samples, 0.5) - percentile(udp_samples, 0.5);
  const double added99 = percentile(relay_samples, 0.99) - percentile(udp_samples, 0.99);
  std::printf("  one-way latency  udp p50 %6.1f us p99 %7.1f us  relay p50 %6.1f us p99 %7.1f us\n",
              percentile(udp_samples, 0.5), percentile(udp_samples, 0.99),
              percentile(relay_samples, 0.5), percentile(relay_samples, 0.99));
  std::printf("  added latency    p50 %6.1f us (need < 250)  p99 %7.1f us (need < 2000)\n", added50,
              added99);

  std::printf("  close with 100 peers  %6.1f ms (need < 100)\n", close_with_peers_ms(100));
  return 0;
}
