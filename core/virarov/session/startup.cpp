/*
 * Finds the host's own UDP address, learns its mapped address from a STUN server and brings up a
 * home relay, using blocking calls that check a cancel flag and a deadline. Gathering settles the
 * host address first, because the reflexive result is recorded against it, then asks servers in
 * turn until one answers. The relay set-up likewise keeps the first endpoint that is served.
 * Threads left unjoined go through a channel to one reaper thread, and a per-thread counter tracks
 * nested actor guards.
 */
#include "core/virarov/session/startup.h"

#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "core/relay_client/manager.h"
#include "core/runtime/core_runtime.h"
#include "lib/async/thread_name.h"

namespace orvane::virarov::session {
namespace {

constexpr std::uint32_t kMagicCookie = 0x2112A442;
// One byte more than mapped_address accepts, so a datagram over 2048 bytes is cut to 2049 on
// receipt and refused by its size.
constexpr std::size_t kReceiveBuffer = 2049;

bool stopped(const CancelFlag& cancel, const async::Clock& clock, async::SteadyTime deadline) {
  return cancel->load() || clock.now() >= deadline;
}

bool set_read_timeout(int fd, std::chrono::milliseconds value) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(value.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((value.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// The local address a route to `server` would use, through a protected probe socket.
std::optional<IpAddr> route_probe(const SocketAddr& server, const ProtectHook& protect) {
  const int fd = ::socket(server.ip.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Protection comes before connect, so the route is chosen for a protected socket; without a
  // working hook the probe gives up.
  if (!protect || !(*protect)(fd)) return std::nullopt;
  timeval tv{0, 350'000};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return std::nullopt;
  sockaddr_storage ss{};
  const auto len = server.to_sockaddr(ss);
  // Connecting a UDP socket sends nothing; it makes the kernel pick a route and source address,
  // which getsockname then reads.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return std::nullopt;
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) return std::nullopt;
  auto address = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&local));
  if (!address || address->ip.is_unspecified()) return std::nullopt;
  return address->ip;
}

std::uint16_t read16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// The first XOR-MAPPED-ADDRESS of a Binding Success Response to `txid`, if well formed.
std::optional<SocketAddr> mapped_address(const std::uint8_t* data, std::size_t size,
                                         const std::array<std::uint8_t, 12>& txid) {
  if (size < 21 || size > 2048) return std::nullopt;
  if (read16(data) != 0x0101) return std::nullopt;
  // The length field leaves out the 20-byte header: one IPv4 attribute of 4 + 8 bytes declares 12
  // and must arrive as 32.
  if (static_cast<std::size_t>(read16(data + 2)) + 20 != size) return std::nullopt;
  const std::uint32_t cookie = (std::uint32_t(data[4]) << 24) | (std::uint32_t(data[5]) << 16) |
                               (std::uint32_t(data[6]) << 8) | data[7];
  if (cookie != kMagicCookie) return std::nullopt;
  // Each attempt draws its own id, so a late answer to an earlier attempt fails here.
  if (std::memcmp(data + 8, txid.data(), 12) != 0) return std::nullopt;
  std::size_t at = 20;
  while (at + 4 <= size) {
    const auto type = read16(data + at);
    const auto length = read16(data + at + 2);
    const std::size_t value = at + 4;
    if (value + length > size) return std::nullopt;
    if (type == 0x0020) {
      const auto* v = data + value;
      if (length < 4 || v[0] != 0) return std::nullopt;
      // The port is XORed with the cookie's upper half: 0xE242 on the wire gives 0xC350, port
      // 50000.
      const std::uint16_t port = read16(v + 2) ^ 0x2112;
      SocketAddr out;
      if (v[1] == 1 && length == 8) {
        std::array<std::uint8_t, 4> ip{};
        // The mask is the header from byte 4 on: IPv4 needs just the cookie, while IPv6 runs on
        // through the 12 id bytes.
        for (int i = 0; i < 4; ++i) ip[i] = v[4 + i] ^ data[4 + i];
        out = SocketAddr{IpAddr::v4(ip), port};
      } else if (v[1] == 2 && length == 20) {
        std::array<std::uint8_t, 16> ip{};
        for (int i = 0; i < 16; ++i) ip[i] = v[4 + i] ^ data[4 + i];
        out = SocketAddr{IpAddr::v6(ip), port};
      } else {
        return std::nullopt;
      }
      if (out.port == 0 || out.ip.is_unspecified()) return std::nullopt;
      return out;
    }
    // Values are padded to 4 bytes, so a length of 5 advances by 8; the loop condition catches a
    // step past the end.
    at = value + ((length + 3u) & ~3u);
  }
  return std::nullopt;
}

// Sends up to kStunAttempts requests and returns the first valid mapping from `server`. A socket
// error ends the exchange, while silence costs one attempt. The deadline is read between attempts,
// the cancel flag also on each turn of the wait.
std::optional<SocketAddr> stun_exchange(int fd, const SocketAddr& server, const CancelFlag& cancel,
                                        const async::Clock& clock, async::SteadyTime deadline) {
  sockaddr_storage to{};
  const auto to_len = server.to_sockaddr(to);
  std::array<std::uint8_t, kReceiveBuffer> buffer{};
  for (int attempt = 0; attempt < kStunAttempts; ++attempt) {
    if (stopped(cancel, clock, deadline)) return std::nullopt;
    std::array<std::uint8_t, 12> txid{};
    randombytes_buf(txid.data(), txid.size());
    std::array<std::uint8_t, 20> request{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    std::memcpy(request.data() + 8, txid.data(), txid.size());
    if (::sendto(fd, request.data(), request.size(), MSG_NOSIGNAL,
                 reinterpret_cast<sockaddr*>(&to), to_len) != static_cast<ssize_t>(request.size())) {
      return std::nullopt;
    }
    // The shared socket is non-blocking: wait with poll for the time left, never spin.
    const auto until = std::chrono::steady_clock::now() + kStunAttemptWait;
    // Measured in real time because poll blocks in real time; `clock` governs just the deadline
    // test above.
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || cancel->load()) break;
      pollfd p{fd, POLLIN, 0};
      // The cast dropped the fraction, so one is added to cover it: 5.7 ms left polls for 6.
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (ready < 0 && errno != EINTR) return std::nullopt;
      if (ready <= 0) continue;
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      // Readiness can be gone by now; MSG_DONTWAIT then gives EAGAIN and the wait goes on.
      const auto n = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return std::nullopt;
      }
      auto sender = SocketAddr::from_sockaddr(reinterpret_cast<sockaddr*>(&from));
      if (!sender || !(*sender == server)) continue;
      if (auto mapped = mapped_address(buffer.data(), static_cast<std::size_t>(n), txid)) {
        return mapped;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

DirectTransport compose_direct_gather(const DirectGatherInputs& in, const CancelFlag& cancel) {
  DirectTransport out;
  const auto& clock = *in.clock;
  if (stopped(cancel, clock, in.deadline)) return out;
  std::optional<IpAddr> host;
  if (!in.local.ip.is_unspecified()) {
    host = in.local.ip;
  } else {
    for (const auto& server : in.stun_servers) {
      if (stopped(cancel, clock, in.deadline)) return out;
      host = route_probe(server, in.protect);
      if (host) break;
    }
    if (!host) return out;
  }
  // The probe supplies the address alone; its socket had another port, so the shared socket's is
  // used.
  const SocketAddr base{*host, in.local.port};
  out.host_candidates.push_back(base);
  for (const auto& server : in.stun_servers) {
    if (stopped(cancel, clock, in.deadline)) break;
    if (base.ip.is_unspecified() || base.port != in.local.port) continue;
    if (!set_read_timeout(in.socket, std::chrono::milliseconds(50))) continue;
    std::optional<SocketAddr> mapped;
    if (server.ip.family() == base.ip.family()) {
      mapped = stun_exchange(in.socket, server, cancel, clock, in.deadline);
    }
    // Set whether or not an exchange ran, as the socket outlives this call; on failure the mapping
    // is discarded and the loop moves on.
    if (!set_read_timeout(in.socket, std::chrono::milliseconds(200))) mapped.reset();
    if (mapped) {
      out.srflx = ServerReflexive{*mapped, base};
      break;
    }
  }
  return out;
}

// Closes the relay already held before taking the new one; the moved-from setup is left with
// nothing to close.
RelaySetup& RelaySetup::operator=(RelaySetup&& other) noexcept {
  if (this != &other) {
    close_adapter();
    accepted_ = std::move(other.accepted_);
    adapter_ = std::move(other.adapter_);
  }
  return *this;
}

// The member is cleared before the call, so a repeated close, or the destructor after one, does
// nothing.
void RelaySetup::close_adapter() {
  if (auto adapter = std::exchange(adapter_, nullptr)) adapter->close();
}

std::shared_ptr<peer::relay_mgr::RelayManagerAdapter> RelaySetup::disarm_adapter() {
  return std::exchange(adapter_, nullptr);
}

RelaySetup compose_management_relay(RelayInputs in, const CancelFlag& cancel) {
  auto accepted = std::move(in.resolution.accepted);
  const auto& endpoints = in.resolution.endpoints;
  if (!in.config || endpoints.empty()) return RelaySetup(std::move(accepted), nullptr);
  const auto& clock = *in.clock;
  relay_client::ResolvedMap resolved;
  for (const auto& endpoint : endpoints) resolved[endpoint.relay_url] = endpoint.addresses;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (stopped(cancel, clock, in.deadline)) break;
    const auto left = in.deadline - clock.now();
    const auto remaining = static_cast<std::int64_t>(endpoints.size() - i);
    // The time left is split among the endpoints still to try: 9 s over three gives 3 s, and if
    // the first fails after 1 s, the next gets 8 / 2 = 4 s.
    const auto timeout = left / remaining;
    // Integer division can reach zero with time still left, such as one tick over two endpoints.
    if (timeout <= async::Duration::zero()) break;
    relay_client::ManagerConfig config;
    config.local_peer_id = in.local_peer_id;
    relay_client::AuthMaterial::Mgmt mgmt;
    mgmt.token.signature_b64 = std::string(in.config->token_signature.reveal());
    mgmt.token.payload = in.config->token_payload;
    config.auth.value = std::move(mgmt);
    config.home_server_url = endpoints[i].relay_url;
    config.connect_timeout = timeout;
    config.wait_online_timeout = std::chrono::seconds(30);
    config.healthcheck_timeout = std::chrono::seconds(35);
    config.protect = in.protect;
    auto port = in.serve(std::move(config), resolved, cancel);
    if (!port) continue;
    auto adapter =
        std::make_shared<peer::relay_mgr::RelayManagerAdapter>(std::move(port), in.protect);
    // Serving may outlast the deadline or a cancel; no RelaySetup owns the adapter yet, so it is
    // closed here.
    if (stopped(cancel, clock, in.deadline)) {
      adapter->close();
      break;
    }
    return RelaySetup(std::move(accepted), std::move(adapter));
  }
  return RelaySetup(std::move(accepted), nullptr);
}

StartupWorkerReaper::StartupWorkerReaper() : sender_([] {
  auto [tx, rx] = async::channel<std::thread>(std::numeric_limits<std::size_t>::max() / 2);
  try {
    std::thread([rx = std::move(rx)]() mutable {
      async::set_thread_name("virarov-startup-reaper");
      while (auto thread = rx.recv_blocking()) {
        if (thread->joinable()) thread->join();
      }
    }).detach();
  } catch (const std::system_error&) {
    throw std::logic_error("startup worker reaper thread spawn");
  }
  return std::move(tx);
}()) {}

// Queues the thread and leaves the join to the reaper, so a destructor calling this does not wait
// for the worker to end.
void StartupWorkerReaper::hand_over(std::thread thread) {
  auto refused = sender_.try_send(std::move(thread));
  (void)refused;
}

// Allocated once and never deleted, so destructors running at process exit can still reach it.
// StartupWorker::spawn calls this first, so a reaper that can't start is found before a worker
// exists.
StartupWorkerReaper& startup_worker_reaper() {
  static StartupWorkerReaper* reaper = new StartupWorkerReaper();
  return *reaper;
}

namespace {

struct JoinJob {
  std::thread thread;
  ~JoinJob() {
    if (thread.joinable()) startup_worker_reaper().hand_over(std::move(thread));
  }
};

}  // namespace

boost::asio::awaitable<bool> join_startup_thread(std::thread thread) {
  auto job = std::make_shared<JoinJob>();
  job->thread = std::move(thread);
  auto joining = runtime::spawn_blocking([job] {
    try {
      if (job->thread.joinable()) job->thread.join();
    } catch (const std::system_error&) {
      return true;
    }
    return false;
  });
  co_return co_await std::move(joining);
}

void set_worker_thread_name(const std::string& name) { async::set_thread_name(name); }

namespace {
// Each thread has its own counter, so a guard must be destroyed on the thread that entered it for
// the depths to balance.
thread_local std::uint64_t actor_panic_depth = 0;
}

ActorPanicGuard ActorPanicGuard::enter() {
  if (actor_panic_depth == std::numeric_limits<std::uint64_t>::max()) {
    throw std::logic_error("actor panic guard depth overflowed");
  }
  ++actor_panic_depth;
  return ActorPanicGuard();
}

// A moved-from guard is inactive, so one enter is undone once; the zero test keeps the unsigned
// counter from wrapping.
ActorPanicGuard::~ActorPanicGuard() {
  if (active_ && actor_panic_depth > 0) --actor_panic_depth;
}

std::uint64_t ActorPanicGuard::depth() { return actor_panic_depth; }

}  // namespace orvane::virarov::session
