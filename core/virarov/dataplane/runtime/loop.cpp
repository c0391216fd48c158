#include "core/virarov/dataplane/runtime/loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>
#include <utility>

#include <spdlog/spdlog.h>

#include "core/virarov/dataplane/runtime/send.h"
#include "lib/async/thread_name.h"

namespace orvane::virarov::dataplane::runtime {

namespace ev = model::event::engine_event;
using Clock = std::chrono::steady_clock;

struct DataPlaneLoop::Control {
  Control() : wake_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
  }
  ~Control() { ::close(wake_fd); }
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  void request_stop() {
    stop.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wake_fd, &one, sizeof one);
  }

  std::atomic<bool> stop{false};
  int wake_fd;
};

namespace {

constexpr std::size_t kRecvBufferLen = 65535;

// Reports, once per device, a reader that ended by itself, so the engine resets the session
// instead of staying connected without a virtual interface.
class ReaderWatch {
 public:
  void check(DataPlaneShared& shared) {
    {
      auto handles = lock_or_die(*shared.handles());
      if (handles->tun && tun::unix::ended_by_itself(handles->tun->reader_state()) &&
          handles->tun->fd() != reported_fd_) {
        reported_fd_ = handles->tun->fd();
        pending_ = true;
      }
    }
    if (!pending_) return;
    model::event::PlatformInbound changed{model::event::platform_inbound::NetworkChanged{}};
    if (shared.engine().try_send(ev::Platform{std::move(changed)})) pending_ = false;
  }
  // A report the engine's queue refused, to be offered again.
  bool pending() const { return pending_; }

 private:
  int reported_fd_ = -1;
  bool pending_ = false;
};

// The earlier of two optional instants.
std::optional<Clock::time_point> earlier(std::optional<Clock::time_point> a,
                                         std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

}  // namespace

void data_plane_loop(DataPlaneShared shared, tun::unix::TunInboundReceiver inbound,
                     std::optional<StunSender> stun,
                     std::shared_ptr<DataPlaneLoop::Control> control) {
  // The two packet paths, one step of each per pass: send.h and receive.h tell their story.
  SendPass sending(shared);
  ReceivePass receiving(shared);
  std::vector<std::uint8_t> recv(kRecvBufferLen, 0);
  std::vector<tun::unix::TunInbound> packets;
  packets.reserve(kTunPacketsPerPass);
  std::vector<pollfd> fds;
  std::vector<int> dns_fds;
  ReaderWatch reader_watch;
  bool inbound_open = true;
  auto turn_hint = peer::turn::TurnRegistry::WireReadiness::Unknown;
  // The periodic work (WireGuard timers, DNS refresh and eviction) runs when its earliest
  // deadline comes, which the pass after it computes again; the first pass runs it at once.
  std::optional<Clock::time_point> next_tick = Clock::now();
  // Under steady traffic the loop never waits, and the deadlines (which traffic moves) are not
  // computed again: the periodic work then runs on the fixed cadence instead.
  auto last_tick = Clock::now();
  bool was_busy = false;
  // With the relay manager's readiness descriptor the queues are drained when it signals (and
  // now and then, for datagrams of a peer not yet known when they came); without one they are
  // polled every pass and, while a connection is open, every millisecond.
  const auto relay_readiness =
      shared.relay() ? shared.relay()->port().inbound_readiness() : nullptr;
  bool relay_more = false;      // the last drain found datagrams: more may wait
  bool relay_readable = false;  // the last wait saw the readiness descriptor readable
  bool relay_open = false;      // the last drain found a relay connection
  auto relay_sweep = Clock::now();

  while (!control->stop.load()) {
    bool busy = false;
    const auto socket = shared.udp_socket();

    if (inbound_open) {
      const auto taken = inbound.recv_batch(packets, kTunPacketsPerPass);
      if (!taken && taken.error() == tun::unix::TunRecvError::Closed) inbound_open = false;
      sending.run(socket, packets);
      busy = busy || !packets.empty();
      packets.clear();
      if (inbound.take_wake()) reader_watch.check(shared);
    }

    if (socket) busy = receiving.run(socket, stun) || busy;

    const auto now = Clock::now();
    const bool tick_due =
        (next_tick && now >= *next_tick) || (was_busy && now - last_tick >= kTickInterval);
    const bool sweep_due = now - relay_sweep >= kRelaySweepInterval;
    DataPlaneShared::RelayPoll relay;
    if (!relay_readiness || relay_readiness->take(std::exchange(relay_readable, false)) ||
        relay_more || sweep_due) {
      relay = shared.poll_relay_inbound(receiving.decrypted());
      relay_more = relay.handled;
      relay_open = relay.open;
      if (sweep_due) relay_sweep = now;
    }
    busy = busy || relay.handled;

    busy = shared.poll_turn_inbound(now, recv, turn_hint) || busy;
    auto* dns = shared.tunnel_dns();
    if (dns) dns->poll(shared);

    if (tick_due) {
      if (dns) dns->tick(shared, now);
      shared.run_timers();
      next_tick.reset();
      last_tick = now;
    }
    if (reader_watch.pending()) reader_watch.check(shared);

    was_busy = busy;
    if (busy || control->stop.load()) {
      turn_hint = peer::turn::TurnRegistry::WireReadiness::Unknown;
      continue;
    }

    // Nothing arrived: wait for any source or the next deadline. Each wait starts from the
    // deadlines as they stand now, since the pass (or another thread, which then wakes the
    // loop) may have moved them.
    const auto before_wait = Clock::now();
    std::optional<Clock::time_point> wg_due;
    if (const auto left = shared.time_to_timers()) wg_due = before_wait + *left;
    next_tick = earlier(wg_due, dns ? dns->next_tick(before_wait) : std::nullopt);
    auto deadline = earlier(next_tick, shared.turn().next_service(before_wait));
    if (reader_watch.pending()) deadline = earlier(deadline, before_wait + kTickInterval);
    if (relay_open) deadline = earlier(deadline, relay_sweep + kRelaySweepInterval);

    fds.clear();
    fds.push_back({control->wake_fd, POLLIN, 0});
    fds.push_back({shared.loop_wake_fd(), POLLIN, 0});
    if (inbound_open) fds.push_back({inbound.ready_fd(), POLLIN, 0});
    if (socket) fds.push_back({socket->fd(), POLLIN, 0});
    const std::size_t turn_at = fds.size();
    fds.push_back({shared.turn().readiness_fd(), POLLIN, 0});
    fds.push_back({shared.turn().kick_fd(), POLLIN, 0});
    const std::size_t relay_at = fds.size();
    if (relay_readiness) fds.push_back({relay_readiness->fd(), POLLIN, 0});
    if (dns) {
      dns_fds.clear();
      dns->wait_fds(dns_fds);
      for (const int fd : dns_fds) fds.push_back({fd, POLLIN, 0});
    }
    int timeout = -1;
    if (deadline) {
      auto wait = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      if (relay_open && !relay_readiness) wait = std::min(wait, kRelayPollInterval);
      timeout = int(std::clamp<std::int64_t>(wait.count(), 0, std::numeric_limits<int>::max()));
    } else if (relay_open && !relay_readiness) {
      timeout = int(kRelayPollInterval.count());
    }
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    relay_readable = ready > 0 && relay_readiness && (fds[relay_at].revents & POLLIN);
    const bool kicked = ready > 0 && (fds[turn_at + 1].revents & POLLIN);
    turn_hint = ready > 0 && ((fds[turn_at].revents & POLLIN) || kicked)
                    ? peer::turn::TurnRegistry::WireReadiness::Ready
                : ready >= 0 ? peer::turn::TurnRegistry::WireReadiness::Idle
                             : peer::turn::TurnRegistry::WireReadiness::Unknown;
    if (kicked) shared.turn().take_kick();
    if (ready > 0 && (fds[1].revents & POLLIN)) shared.take_loop_wake();
    if (ready > 0 && (fds[0].revents & POLLIN)) {
      std::uint64_t drained = 0;
      [[maybe_unused]] const auto n = ::read(control->wake_fd, &drained, sizeof drained);
    }
    // Woken early, by a change on another thread: the periodic work follows the new deadlines.
    if (ready > 0 && (fds[1].revents & POLLIN)) next_tick = Clock::now();
  }
}

tl::expected<DataPlaneLoop, model::error::Error> DataPlaneLoop::spawn(
    DataPlaneShared shared, tun::unix::TunInboundReceiver inbound, std::optional<StunSender> stun) {
  try {
    auto control = std::make_shared<Control>();
    std::thread thread([shared = std::move(shared), inbound = std::move(inbound),
                        stun = std::move(stun), control]() mutable {
      async::set_thread_name(kLoopThreadName);
      data_plane_loop(std::move(shared), std::move(inbound), std::move(stun), std::move(control));
    });
    return DataPlaneLoop(std::move(control), std::move(thread));
  } catch (const std::system_error&) {
    return tl::unexpected(
        model::error::Error(model::error::Transient{"failed to spawn data-plane loop"}));
  }
}

DataPlaneLoop& DataPlaneLoop::operator=(DataPlaneLoop&& other) noexcept {
  if (this != &other) {
    stop();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

DataPlaneLoop::~DataPlaneLoop() {
  stop();
}

void DataPlaneLoop::stop() {
  if (control_) control_->request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace orvane::virarov::dataplane::runtime
