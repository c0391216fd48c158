/*
 * Carries TURN allocations from request to teardown as slots that move from Pending through
 * Opening to Active. open() records a slot and service() starts a detached thread for it. That
 * thread leaves its allocation in the shared started_ list, where a later service() pass adopts it
 * or closes it. Other callers mostly change slots or queue work under state_ and signal kick_,
 * while send_wg() sends directly on the caller's thread. Each service() pass snapshots the slots,
 * works on allocations without holding state_, then locks it again to settle results for the drain
 * calls, so service() must keep being called for anything to progress or close.
 */
#include "core/virarov/peer/turn/turn_registry.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <thread>

#include <openssl/crypto.h>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "lib/async/thread_name.h"
#include "lib/log/line_limiter.h"

namespace orvane::virarov::peer::turn {
namespace {

using Kind = TurnState::Kind;

// Separates relayed STUN from WireGuard data. It wants a full 20-byte header, the top two bits of
// the first byte clear and the magic cookie 21 12 A4 42 in bytes 4 to 7. The size test comes
// first, so short or empty input is never indexed.
bool looks_like_stun(std::span<const std::uint8_t> d) {
  return d.size() >= 20 && d[0] < 0x40 && d[4] == 0x21 && d[5] == 0x12 && d[6] == 0xA4 &&
         d[7] == 0x42;
}

// Uniform in [0, 1) from 53 bits of the OS source; 0.5 when it fails.
double uniform01() {
  std::uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) return 0.5;
  // The shift keeps the top 53 bits, which a double holds exactly. Dividing by 2^53 puts the
  // largest result just below 1.
  return static_cast<double>(bits >> 11) / 9007199254740992.0;
}

}  // namespace

std::string_view to_string(TurnOpenRejected r) {
  switch (r) {
    case TurnOpenRejected::NoServer:
      return "no TURN server for this URL";
    case TurnOpenRejected::CapReached:
      return "TURN allocation cap reached";
    case TurnOpenRejected::BackingOff:
      return "TURN URL is backing off after a failed allocation";
    case TurnOpenRejected::StillResolving:
      return "previous TURN allocation for this peer and URL is still resolving";
    case TurnOpenRejected::ShutDown:
      return "TURN registry is shut down";
  }
  // Reached only by a value that is none of the enumerators, such as a cast integer.
  return "unknown";
}

std::string log_form(const TurnRegistryEvent& event) {
  if (const auto* s = std::get_if<turn_event::State>(&event)) {
    return fmt::format("State {{ url_id: {}, generation: {}, state: {}, .. }}", s->url_id.value,
                       s->generation, log_form(s->state));
  }
  // The variant has two alternatives, so once State is ruled out this get cannot throw on a live
  // event.
  const auto& s = std::get<turn_event::Stun>(event);
  return fmt::format("Stun {{ url_id: {}, generation: {}, len: {}, .. }}", s.url_id.value,
                     s.generation, s.bytes.size());
}

std::string log_form(const TurnWgDatagram& d) {
  return fmt::format("TurnWgDatagram {{ url_id: {}, generation: {}, len: {}, .. }}", d.url_id.value,
                     d.generation, d.payload.size());
}

std::string log_form(const TurnRegistry& r) {
  return fmt::format("TurnRegistry {{ servers: {}, .. }}", r.url_ids().size());
}

// A descriptor that cannot be created does not stop construction. Without readiness_ each pass
// tries to read the wires itself, and without kick_ signalling does nothing.
TurnRegistry::TurnRegistry(std::vector<model::TurnServerConfig> servers,
                           ProtectHook datagram_protect, ProtectHook stream_protect)
    : servers_(std::move(servers)),
      datagram_protect_(std::move(datagram_protect)),
      stream_protect_(std::move(stream_protect)),
      started_(std::make_shared<Started>("turn started")),
      readiness_(::epoll_create1(EPOLL_CLOEXEC)),
      kick_(std::make_shared<Fd>(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))),
      state_("turn registry") {}

namespace {
// Takes the descriptor rather than the registry, so an opener thread can signal through its own
// shared pointer. Writes add up in the eventfd counter, so several signals before a read show as
// one readable state. The descriptor is non-blocking, so a full counter fails the write instead of
// stalling the caller.
void signal_fd(const Fd& fd) {
  if (fd.get() < 0) return;
  const std::uint64_t one = 1;
  (void)!::write(fd.get(), &one, sizeof one);
}
}  // namespace

void TurnRegistry::kick() {
  signal_fd(*kick_);
}

// One read resets the counter to zero, however many kicks it holds, and with none pending the
// non-blocking read returns at once. Calling this before service() leaves a kick that arrives
// during the pass readable for the next wait.
void TurnRegistry::take_kick() {
  if (kick_->get() < 0) return;
  std::uint64_t count = 0;
  (void)!::read(kick_->get(), &count, sizeof count);
}

// service() copies the listener before calling it, so the previous one may still run once after
// this returns.
void TurnRegistry::set_event_listener(std::function<void()> listener) {
  *listener_.lock() = std::move(listener);
}

// Looks for work that is due now, then for the earliest poll time among active and closing
// allocations. An Opening slot adds nothing, because its thread signals kick_ when it finishes.
// The shared pointers are copied out first so that allocations are locked only after state_ is
// released.
std::optional<TurnInstant> TurnRegistry::next_service(TurnInstant now) {
  // A stream with bytes still to write is retried on this cadence; its readiness to write is
  // not among what the data-plane loop waits on.
  constexpr auto kBusyStreamRetry = std::chrono::milliseconds(100);
  if (!started_->lock()->empty()) return now;
  std::vector<std::shared_ptr<Owned>> owned;
  {
    auto st = state_.lock();
    if (!st->queued.empty()) return now;
    for (const auto& [key, slot] : st->slots) {
      if (std::holds_alternative<Pending>(slot.phase)) return now;
      if (const auto* a = std::get_if<Active>(&slot.phase)) owned.push_back(a->owned);
    }
    owned.insert(owned.end(), st->closing.begin(), st->closing.end());
  }
  std::optional<TurnInstant> at;
  for (const auto& o : owned) {
    auto state = o->lock();
    // Not polled since it was touched: the next pass polls it.
    if (!state->next_poll) return now;
    auto due = *state->next_poll;
    // With a poll due in 5 s and bytes still unsent, the answer becomes 100 ms from now; a poll
    // due in 20 ms stays at 20 ms.
    if (state->alloc.stream_busy()) due = std::min(due, now + kBusyStreamRetry);
    if (!at || due < *at) at = due;
  }
  return at;
}

// The address of the Owned is the epoll tag, so it must already be at its final heap address.
// service() only compares the tag and does not dereference it. The watch is level-triggered, so
// input left unread after one pass is reported again in the next.
void TurnRegistry::watch(const Owned& owned, int fd) {
  if (fd < 0 || readiness_.get() < 0) return;
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = const_cast<Owned*>(&owned);
  (void)::epoll_ctl(readiness_.get(), EPOLL_CTL_ADD, fd, &ev);
}

TurnRegistry::~TurnRegistry() = default;

// No method here changes servers_ after construction, so it is read without a lock and the
// returned pointer lasts as long as the registry. If two entries share a URL id, the first wins.
const model::TurnServerConfig* TurnRegistry::server_for(model::TurnUrlId url) const {
  for (const auto& s : servers_) {
    if (s.url_id == url) return &s;
  }
  return nullptr;
}

std::vector<model::TurnUrlId> TurnRegistry::url_ids() const {
  std::vector<model::TurnUrlId> ids;
  ids.reserve(servers_.size());
  for (const auto& s : servers_) ids.push_back(s.url_id);
  return ids;
}

// Repeating open() for a slot that is still wanted returns its existing generation, even while the
// URL backs off or the cap is reached, because the slot lookup comes first. A slot that was closed
// but is still held gives StillResolving until a service pass releases it.
tl::expected<std::uint64_t, TurnOpenRejected> TurnRegistry::open(std::string_view peer,
                                                                 model::TurnUrlId url,
                                                                 TurnInstant now) {
  if (!server_for(url)) return tl::unexpected(TurnOpenRejected::NoServer);
  auto st = state_.lock();
  if (st->shut_down) return tl::unexpected(TurnOpenRejected::ShutDown);
  Key key{std::string(peer), url};
  if (auto it = st->slots.find(key); it != st->slots.end()) {
    if (it->second.wanted) return it->second.generation;
    return tl::unexpected(TurnOpenRejected::StillResolving);
  }
  // An entry whose time has passed stays in the map, so the next failure continues its count. A
  // call exactly at the deadline is let through.
  if (auto b = st->backoff.find(url); b != st->backoff.end() && now < b->second.until) {
    return tl::unexpected(TurnOpenRejected::BackingOff);
  }
  if (st->slots.size() >= kMaxSlots) return tl::unexpected(TurnOpenRejected::CapReached);
  // Later calls, the opener's result and the settle step are matched on this number as well as on
  // the key.
  const auto generation = next_turn_generation();
  st->slots.emplace(std::move(key), Slot{Pending{now}, generation, true});
  kick();
  return generation;
}

// A Pending slot has no thread or allocation yet, so it is erased on the spot. Any other slot is
// only marked unwanted, and service() winds it down. A generation that does not match the slot is
// ignored.
void TurnRegistry::close(std::string_view peer, model::TurnUrlId url, std::uint64_t generation) {
  {
    auto st = state_.lock();
    auto it = st->slots.find(Key{std::string(peer), url});
    if (it == st->slots.end() || it->second.generation != generation) return;
    if (std::holds_alternative<Pending>(it->second.phase)) {
      st->slots.erase(it);
      return;
    }
    it->second.wanted = false;
  }
  kick();
}

// Applies the same rule as close() to each URL of the peer, whatever the generation.
void TurnRegistry::close_peer(std::string_view peer) {
  {
    auto st = state_.lock();
    for (auto it = st->slots.begin(); it != st->slots.end();) {
      if (it->first.first != peer) {
        ++it;
      } else if (std::holds_alternative<Pending>(it->second.phase)) {
        it = st->slots.erase(it);
      } else {
        it->second.wanted = false;
        ++it;
      }
    }
  }
  kick();
}

// Sets shut_down for good, as nothing here clears it, and open() refuses from then on. Opening
// slots are erased, so when their threads deliver, service() finds no slot and closes those
// allocations as orphans. Active ones need further service() passes until is_drained() is true.
void TurnRegistry::close_all() {
  {
    auto st = state_.lock();
    st->shut_down = true;
    for (auto it = st->slots.begin(); it != st->slots.end();) {
      it->second.wanted = false;
      if (std::holds_alternative<Active>(it->second.phase)) {
        ++it;
      } else {
        it = st->slots.erase(it);
      }
    }
  }
  kick();
}

// Pending and Opening slots do not count because they hold no allocation yet. Threads still
// running are counted by openers_running() instead.
bool TurnRegistry::is_drained() {
  auto st = state_.lock();
  if (!st->closing.empty()) return false;
  for (const auto& [key, slot] : st->slots) {
    if (std::holds_alternative<Active>(slot.phase)) return false;
  }
  return true;
}

// Drops the failure counts along with the deadlines, so the next failure of a URL starts again at
// the shortest delay.
void TurnRegistry::reset_backoff() {
  auto st = state_.lock();
  if (st->backoff.empty()) return;
  spdlog::info("TURN backoff cleared urls={}", st->backoff.size());
  st->backoff.clear();
}

// At 256 entries the new item is refused and the older ones stay. True means accepted, not sent:
// service() drops the item if no active slot matches it.
bool TurnRegistry::queue(Queued item) {
  {
    auto st = state_.lock();
    if (st->queued.size() >= kMaxQueued) return false;
    st->queued.push_back(std::move(item));
  }
  kick();
  return true;
}

bool TurnRegistry::send_check(std::string_view peer, model::TurnUrlId url, std::uint64_t generation,
                              const stun::SocketAddress& dest, std::vector<std::uint8_t> bytes) {
  return queue(Queued{std::string(peer), url, generation, std::pair{dest, std::move(bytes)}});
}

bool TurnRegistry::request_permission(std::string_view peer, model::TurnUrlId url,
                                      std::uint64_t generation, const stun::IpAddress& ip) {
  return queue(Queued{std::string(peer), url, generation, ip});
}

std::size_t TurnRegistry::slot_count() {
  return state_.lock()->slots.size();
}
std::size_t TurnRegistry::closing_count() {
  return state_.lock()->closing.size();
}
// May return a time already past, since entries stay until the URL reaches Ready or
// reset_backoff() runs.
std::optional<TurnInstant> TurnRegistry::backoff_until(model::TurnUrlId url) {
  auto st = state_.lock();
  auto it = st->backoff.find(url);
  if (it == st->backoff.end()) return std::nullopt;
  return it->second.until;
}

// The caller holds state_. Ready forgets the URL's failures, and states other than Ready and
// Failed change nothing. Of the failures, only AuthOrUnreachable and QuotaReached delay the next
// open(); others, such as Bind, are just logged.
void TurnRegistry::apply_backoff(State& st, model::TurnUrlId url, const TurnState& state,
                                 TurnInstant now) {
  if (state.is(Kind::Ready)) {
    spdlog::info("TURN allocation ready url={}", url.value);
    st.backoff.erase(url);
    return;
  }
  if (!state.is(Kind::Failed)) return;
  if (state.failure != TurnFailure::AuthOrUnreachable &&
      state.failure != TurnFailure::QuotaReached) {
    spdlog::info("TURN allocation failed url={} failure={}", url.value, to_string(state.failure));
    return;
  }
  auto [it, inserted] = st.backoff.try_emplace(url, Backoff{now, 0});
  auto& b = it->second;
  // The count stops at its maximum; wrapping to 0 would bring the delay back to the shortest one.
  if (b.failures != UINT32_MAX) ++b.failures;
  // The base doubles from 30 s: failures 1 to 5 give 30, 60, 120, 240 and 480 s, and the sixth
  // would give 960 but is capped at 600.
  const double base =
      b.failures >= 33 ? 600.0 : std::min(600.0, 30.0 * std::ldexp(1.0, int(b.failures) - 1));
  // The factor runs from 0.9 to 1.1, so a first failure waits about 27 to 33 s and a capped one
  // 540 to 660 s. If the random source fails, uniform01() gives 0.5 and the factor is 1.
  const double delay = base * (0.9 + 0.2 * uniform01());
  b.until =
      now + std::chrono::duration_cast<TurnInstant::duration>(std::chrono::duration<double>(delay));
  spdlog::info(
      "TURN allocation failed; URL backing off url={} failure={} failures={} retry_after_secs={}",
      url.value, to_string(state.failure), b.failures, static_cast<std::uint64_t>(delay));
}

namespace {
// Openers are detached: the count lets a process that is about to end wait for them.
std::atomic<std::size_t> running_openers{0};
}  // namespace

// The thread captures copies and shared pointers but not this, so it can finish after the registry
// is destroyed. False means the URL has no server or the thread could not start, and service()
// then reports a Bind failure for the slot.
bool TurnRegistry::spawn_opener(const Key& key, std::uint64_t generation,
                                TurnInstant requested_at) {
  const auto* server = server_for(key.second);
  if (!server) return false;
  const bool stream = server->transport == model::TurnTransport::Tcp ||
                      server->transport == model::TurnTransport::Tls;
  try {
    // Counted before the thread exists, so a waiter cannot read zero while a thread is about to
    // start. Done takes it back when the thread ends, and the catch below does so when no thread
    // was created.
    running_openers.fetch_add(1);
    std::thread([config = *server, key, requested_at,
                 hook = stream ? stream_protect_ : datagram_protect_, started = started_,
                 generation, kick = kick_]() mutable {
      // Declared first in the thread body, so its destructor runs last, after the local allocation
      // is gone.
      struct Done {
        ~Done() {
          // The thread's crypto state would otherwise be freed only after the count drops, when
          // a process waiting on the count may already be ending.
          OPENSSL_thread_stop();
          running_openers.fetch_sub(1);
        }
      } done;
      async::set_thread_name("virarov-turn-open");
      auto alloc = TurnAllocation::start_with_generation(config, generation, hook, requested_at);
      try {
        auto list = started->lock();
        list->emplace_back(std::move(key), std::move(alloc));
      } catch (const async::PoisonedLock&) {
        // A list that cannot be locked cannot hand the allocation over, so the thread closes it
        // here.
        alloc.close_now();
      }
      // Signalled after the append and with the list unlocked, so the pass it wakes finds the
      // allocation.
      signal_fd(*kick);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    running_openers.fetch_sub(1);
    return false;
  }
}

std::size_t TurnRegistry::openers_running() {
  return running_openers.load();
}

// Tries each held check in order. One whose permission is still pending stays, while one that was
// sent or failed for another reason is removed. With A pending, B sent and C pending, the queue
// ends as A, C.
void TurnRegistry::flush_checks(OwnedState& o, TurnInstant now) {
  for (auto it = o.checks.begin(); it != o.checks.end();) {
    auto sent = o.alloc.send(it->first, it->second, now);
    if (!sent && sent.error() == TurnSendError::PermissionPending) {
      ++it;
    } else {
      it = o.checks.erase(it);
    }
  }
}

// Asks for a permission once per IP address, so two destinations that differ only in port share
// one. The check is then held and tried at once, which sends it straight away if the permission is
// already in place.
void TurnRegistry::queue_check(OwnedState& o, std::string_view peer,
                               const stun::SocketAddress& dest, std::vector<std::uint8_t> bytes,
                               TurnInstant now) {
  // A peer's candidates choose how many checks come here: its lines go through the limiter.
  if (!o.permissions.contains(dest.ip)) {
    if (o.permissions.size() >= kMaxPermissions) {
      logging::remote_note(spdlog::level::debug, logging::hidden(peer), "TURN check dropped",
                           "TURN permission cap reached; check dropped");
      return;
    }
    if (!o.alloc.request_permission(dest.ip, now)) {
      logging::remote_note(spdlog::level::debug, logging::hidden(peer), "TURN check dropped",
                           "TURN check dropped: allocation not ready");
      return;
    }
    // Recorded only after the request was accepted, so a refused one is asked for again with the
    // next check to that address.
    o.permissions.insert(dest.ip);
  }
  // At 32 held checks the oldest makes room for the new one.
  if (o.checks.size() >= kMaxChecks) o.checks.pop_front();
  o.checks.emplace_back(dest, std::move(bytes));
  flush_checks(o, now);
}

// Runs one step of an allocation whose lock the caller holds: bounded reads, then held checks,
// then its timers, then a report of any state change. The polling and the report also happen when
// readable is false.
TurnRegistry::Exchange TurnRegistry::exchange(OwnedState& o, TurnInstant now,
                                              std::span<std::uint8_t> scratch, bool readable) {
  Exchange out;
  bool active = false;
  // The read limit keeps one busy wire from taking over the pass.
  for (std::size_t i = 0; readable && i < kMaxReads && o.alloc.has_wire(); ++i) {
    const int fd = o.alloc.fd();
    if (o.alloc.is_stream()) {
      const auto n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
      // ENOTCONN means the stream is not connected yet, so it counts as no input rather than as a
      // close.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
      // On a stream, zero bytes means the other end has closed, so it is handled like an error.
      if (n <= 0) {
        o.alloc.handle_stream_closed();
        active = true;
        break;
      }
      active = true;
      auto data = o.alloc.handle_inbound(scratch.first(static_cast<std::size_t>(n)),
                                         stun::SocketAddress{}, now);
      for (auto& d : data) out.datagrams.push_back(std::move(d));
    } else {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const auto n = ::recvfrom(fd, scratch.data(), scratch.size(), MSG_DONTWAIT,
                                reinterpret_cast<sockaddr*>(&ss), &len);
      // Unlike on a stream, zero bytes here is a valid empty datagram, so only a negative result
      // ends the loop.
      if (n < 0) break;
      active = true;
      const auto source = stun::SocketAddress::from_sockaddr(reinterpret_cast<sockaddr*>(&ss))
                              .value_or(stun::SocketAddress{});
      auto data = o.alloc.handle_inbound(scratch.first(static_cast<std::size_t>(n)), source, now);
      for (auto& d : data) out.datagrams.push_back(std::move(d));
    }
  }
  // Input may have answered a permission request, so checks held for one are tried again.
  if (active && !o.checks.empty()) flush_checks(o, now);
  // Skips poll() for an idle allocation whose time has not come. An empty next_poll means another
  // method touched the allocation and wants it polled now.
  if (active || o.alloc.stream_busy() || !o.next_poll || now >= *o.next_poll) {
    o.next_poll = o.alloc.poll(now).wake;
  }
  // last_state starts empty, so the first pass reports a state even if nothing changed. After
  // that, two passes in an equal state give one report.
  if (!o.last_state || !(*o.last_state == o.alloc.state())) {
    out.state_change = o.alloc.state();
    o.last_state = o.alloc.state();
  }
  return out;
}

// state_ is held briefly at the start and again when settling, so slots can change in between; the
// settle step checks the generation again for that reason. The snapshots hold shared pointers,
// which keep the allocations alive through the pass. scratch is one read buffer reused for every
// wire.
void TurnRegistry::service(TurnInstant now, std::span<std::uint8_t> scratch, WireReadiness hint) {
  struct Opener {
    Key key;
    std::uint64_t generation;
    TurnInstant requested_at;
  };
  struct Snapshot {
    Key key;
    std::uint64_t generation;
    bool wanted;
    std::shared_ptr<Owned> owned;
  };
  struct SettleEntry {
    Key key;
    std::uint64_t generation;
    bool wanted;
    std::optional<TurnState> change;
    bool release;
    std::shared_ptr<Owned> closing;
  };

  std::vector<std::pair<Key, TurnAllocation>> taken;
  {
    auto list = started_->lock();
    // Swapping takes the whole list at once and frees the lock before state_ is taken.
    taken.swap(*list);
  }
  std::vector<TurnAllocation> orphans;
  std::vector<Opener> openers;
  std::vector<Snapshot> active;
  std::vector<std::shared_ptr<Owned>> closing_snapshot;
  std::deque<Queued> queued;
  bool shut_down = false;
  {
    auto st = state_.lock();
    active.reserve(st->slots.size());
    for (auto& [key, alloc] : taken) {
      // The slot must still exist, carry the same generation and be Opening. After close_all() it
      // is gone, so the allocation becomes an orphan to be closed below.
      auto it = st->slots.find(key);
      if (it != st->slots.end() && it->second.generation == alloc.generation() &&
          std::holds_alternative<Opening>(it->second.phase)) {
        // Read before the move, because afterwards the allocation sits behind its own lock.
        const int fd = alloc.fd();
        auto owned = std::make_shared<Owned>("turn allocation", std::move(alloc));
        watch(*owned, fd);
        it->second.phase = Active{std::move(owned)};
      } else {
        orphans.push_back(std::move(alloc));
      }
    }
    for (auto& [key, slot] : st->slots) {
      if (auto* p = std::get_if<Pending>(&slot.phase)) {
        openers.push_back({key, slot.generation, p->requested_at});
        // Changed under the same lock as the snapshot, so the next pass does not start a second
        // opener for the slot.
        slot.phase = Opening{};
      } else if (auto* a = std::get_if<Active>(&slot.phase)) {
        active.push_back({key, slot.generation, slot.wanted, a->owned});
      }
    }
    // Allocations that start closing later in this pass are added after this copy, so their
    // closing steps begin with the next pass.
    closing_snapshot = st->closing;
    if (!st->queued.empty()) queued.swap(st->queued);
    shut_down = st->shut_down;
  }

  std::vector<SettleEntry> settles;
  settles.reserve(active.size() + openers.size());
  for (const auto& o : openers) {
    if (!spawn_opener(o.key, o.generation, o.requested_at)) {
      spdlog::debug("TURN opener thread failed to spawn");
      // A failed spawn is settled like a failed allocation: the slot is released and the caller
      // gets an event. Bind does not start a back-off, so open() may try again at once.
      settles.push_back(
          {o.key, o.generation, true, TurnState::failed(TurnFailure::Bind), true, nullptr});
    }
  }
  std::vector<std::shared_ptr<Owned>> new_closing;
  for (auto& orphan : orphans) {
    orphan.begin_close(now);
    // An orphan that needs time to close joins the closing list and is watched like the others;
    // otherwise it is closed immediately.
    if (orphan.state().is(Kind::Closing)) {
      const int fd = orphan.fd();
      new_closing.push_back(std::make_shared<Owned>("turn allocation", std::move(orphan)));
      watch(*new_closing.back(), fd);
    } else {
      orphan.close_now();
    }
  }
  orphans.clear();

  for (auto& q : queued) {
    auto it = std::find_if(active.begin(), active.end(), [&](const Snapshot& s) {
      return s.key.first == q.peer && s.key.second == q.url_id && s.generation == q.generation;
    });
    // Work for a slot that is still opening, gone or of another generation is dropped.
    if (it == active.end()) continue;
    auto o = it->owned->lock();
    // Makes exchange() poll this allocation later in the same pass, whatever its timer says.
    o->next_poll.reset();
    if (auto* ip = std::get_if<stun::IpAddress>(&q.item)) {
      if (!o->alloc.request_permission(*ip, now)) {
        logging::remote_note(spdlog::level::debug, logging::hidden(q.peer),
                             "TURN permission not requested",
                             "TURN permission not requested: allocation not ready");
      }
    } else {
      auto& [dest, bytes] = std::get<0>(q.item);
      queue_check(*o, q.peer, dest, std::move(bytes), now);
    }
  }

  // One wait for the whole pass; a readiness set that cannot be read makes every wire readable.
  std::set<const Owned*> readable;
  bool all_readable = readiness_.get() < 0;
  // Idle skips only the reads; timers and queued work still run. Ready and Unknown both lead to
  // the check here.
  if (!all_readable && hint != WireReadiness::Idle &&
      (!active.empty() || !closing_snapshot.empty())) {
    std::array<epoll_event, 64> ready;
    const int n = ::epoll_wait(readiness_.get(), ready.data(), static_cast<int>(ready.size()), 0);
    // A full array may have left out more wires, so 64 results are treated like a failed wait and
    // each wire is tried.
    if (n < 0 || n == static_cast<int>(ready.size())) all_readable = true;
    for (int i = 0; i < n; ++i) readable.insert(static_cast<const Owned*>(ready[i].data.ptr));
  }
  auto is_readable = [&](const std::shared_ptr<Owned>& o) {
    return all_readable || readable.contains(o.get());
  };

  std::vector<TurnRegistryEvent> stun_events;
  std::vector<TurnWgDatagram> wg;
  for (auto& s : active) {
    Exchange outcome;
    TurnState state;
    {
      auto o = s.owned->lock();
      outcome = exchange(*o, now, scratch, is_readable(s.owned));
      if (!s.wanted) {
        const auto& k = o->alloc.state().kind;
        // A released allocation that is still connecting is left to finish, so its outcome still
        // reaches apply_backoff(). It is closed once Ready, or at once on shutdown.
        if (k == Kind::Ready || (shut_down && (k == Kind::Connecting || k == Kind::Allocating))) {
          o->alloc.begin_close(now);
          o->next_poll.reset();
        }
      }
      // Read after begin_close(), while outcome.state_change was taken before it. A released
      // allocation can therefore report Ready, which clears the back-off, and be Closing here.
      state = o->alloc.state();
    }
    for (auto& d : outcome.datagrams) {
      // STUN is passed on even for a released slot, while other data needs the slot to be wanted.
      if (looks_like_stun(d.payload)) {
        stun_events.push_back(turn_event::Stun{s.key.first, s.key.second, s.generation, d.peer,
                                               std::move(d.payload)});
      } else if (s.wanted) {
        wg.push_back({s.key.first, std::move(d.payload), s.key.second, s.generation});
      } else {
        logging::remote_note(spdlog::level::debug, logging::hidden(s.key.first),
                             "relayed datagram dropped",
                             "relayed datagram for a released allocation dropped");
      }
    }
    // Closing, Closed and Failed all release the slot, but only a Closing allocation moves to the
    // closing list.
    const bool keep =
        state.is(Kind::Connecting) || state.is(Kind::Allocating) || state.is(Kind::Ready);
    // A kept slot without a change has nothing to settle.
    if (!keep || outcome.state_change) {
      settles.push_back({s.key, s.generation, s.wanted, outcome.state_change, !keep,
                         state.is(Kind::Closing) ? s.owned : nullptr});
    }
  }

  if (!settles.empty() || !new_closing.empty() || !stun_events.empty() || !wg.empty()) {
    auto st = state_.lock();
    for (auto& e : settles) {
      if (e.change) {
        // The back-off learns from released slots too, while the event goes only to a caller that
        // still wants the slot.
        apply_backoff(*st, e.key.second, *e.change, now);
        if (e.wanted) {
          st->state_events.push_back(
              turn_event::State{e.key.first, e.key.second, e.generation, *e.change});
        }
      }
      if (e.release) {
        auto it = st->slots.find(e.key);
        // The generation check protects a slot opened again under the same key since the snapshot.
        // The allocation joins the closing list either way, because it still has to finish.
        if (it != st->slots.end() && it->second.generation == e.generation) st->slots.erase(it);
        if (e.closing) st->closing.push_back(e.closing);
      }
    }
    for (auto& c : new_closing) st->closing.push_back(std::move(c));
    for (auto& ev : stun_events) {
      // When a consumer falls behind, new arrivals are dropped and those already queued are kept.
      if (st->stun_events.size() < kMaxStunEvents) st->stun_events.push_back(std::move(ev));
    }
    for (auto& d : wg) {
      if (st->wg_inbound.size() < kMaxWgInbound) st->wg_inbound.push_back(std::move(d));
    }
  }
  // The loop above moved the elements out but left the vector's size, so this test still works.
  // WireGuard data alone does not call the listener.
  const bool reported = !stun_events.empty() ||
                        std::any_of(settles.begin(), settles.end(),
                                    [](const SettleEntry& e) { return e.change && e.wanted; });
  if (reported) {
    std::function<void()> listener;
    {
      auto guard = listener_.lock();
      // Copied so that it runs with no lock held and may itself call drain_events() or
      // set_event_listener().
      listener = *guard;
    }
    if (listener) listener();
  }

  std::vector<const Owned*> finished;
  for (auto& c : closing_snapshot) {
    auto o = c->lock();
    (void)exchange(*o, now, scratch, is_readable(c));
    if (o->alloc.state().is(Kind::Closed) || o->alloc.state().is(Kind::Failed)) {
      finished.push_back(c.get());
    }
  }
  // Erased in a second step, after the allocation locks are released, so that no two locks are
  // held together. The snapshot keeps the compared pointers valid.
  if (!finished.empty()) {
    auto st = state_.lock();
    std::erase_if(st->closing, [&](const std::shared_ptr<Owned>& c) {
      return std::find(finished.begin(), finished.end(), c.get()) != finished.end();
    });
  }
}

// Sends at once instead of queueing for service(). The first datagram to a destination also binds
// a channel. False covers a missing, released, outdated or not yet active slot as well as a
// refused bind or send.
bool TurnRegistry::send_wg(std::string_view peer, model::TurnUrlId url, std::uint64_t generation,
                           const stun::SocketAddress& dest, std::span<const std::uint8_t> payload,
                           TurnInstant now) {
  std::shared_ptr<Owned> owned;
  {
    auto st = state_.lock();
    auto it = st->slots.find(Key{std::string(peer), url});
    if (it != st->slots.end() && it->second.wanted && it->second.generation == generation) {
      if (auto* a = std::get_if<Active>(&it->second.phase)) owned = a->owned;
    }
  }
  bool sent = false;
  if (owned) {
    auto o = owned->lock();
    bool usable = true;
    if (!o->channels.contains(dest)) {
      // Entries in channels are not removed while the allocation lives, so a 17th distinct address
      // and port is refused.
      if (o->channels.size() >= kMaxChannels || !o->alloc.bind_channel(dest, now)) {
        usable = false;
      } else {
        o->channels.insert(dest);
        // next_service() now answers with the current time, so the next pass polls the allocation.
        o->next_poll.reset();
      }
    }
    sent = usable && o->alloc.send(dest, payload, now).has_value();
  }
  if (!sent) spdlog::debug("WG over TURN dropped: no ready allocation for the path");
  return sent;
}

// Hands over the datagrams in arrival order and empties the queue, which makes room for new ones.
std::vector<TurnWgDatagram> TurnRegistry::drain_wg_inbound() {
  auto st = state_.lock();
  std::vector<TurnWgDatagram> out(std::make_move_iterator(st->wg_inbound.begin()),
                                  std::make_move_iterator(st->wg_inbound.end()));
  st->wg_inbound.clear();
  return out;
}

// State events come before STUN events, so a consumer sees a state change ahead of the STUN data
// in the same batch. Order is kept within each kind but not between them.
std::vector<TurnRegistryEvent> TurnRegistry::drain_events() {
  auto st = state_.lock();
  std::vector<TurnRegistryEvent> out;
  out.reserve(st->state_events.size() + st->stun_events.size());
  for (auto& e : st->state_events) out.push_back(std::move(e));
  for (auto& e : st->stun_events) out.push_back(std::move(e));
  st->state_events.clear();
  st->stun_events.clear();
  return out;
}

}  // namespace orvane::virarov::peer::turn
