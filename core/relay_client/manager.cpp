/*
 * Keeps one worker for the home relay and one for each other relay URL in use, and opens peer
 * connections through them. An open claims the peer key, finds or dials the worker, and waits for
 * that worker's answer before it records the connection. Lost servers and peers leave the tables
 * when a caller receives the event, so events must be drained for the state to stay current. The
 * state behind inner_ is shared by these paths, and dials, reply waits and polling sleeps run with
 * its lock released. Serve and open calls made after close() are refused.
 */
#include "core/relay_client/manager.h"

#include <thread>

namespace orvane::relay_client {
namespace {

using namespace std::chrono_literals;

constexpr Duration kWorkerIoTimeout = 50ms;
// Pause between looks at the set of keys being opened, so a waiter notices a finished open up to
// about this much late.
constexpr Duration kOpenPoll = 5ms;

}  // namespace

// With an empty map and resolved_only false, each URL takes the legacy connect path in
// spawn_client.
RelayManager::RelayManager(ManagerConfig config) : RelayManager(std::move(config), {}, false) {}

RelayManager::RelayManager(ManagerConfig config, ResolvedMap resolved, bool resolved_only)
    : config_(std::move(config)),
      resolved_(std::move(resolved)),
      resolved_only_(resolved_only),
      events_(std::make_shared<detail::EventQueue<ManagerEvent>>()) {}

RelayManager::~RelayManager() {
  close();
}

// Each failure here, from a missing address to a worker that does not start, becomes the same dial
// error, so callers cannot tell the causes apart.
ManagerResult<std::shared_ptr<ClientWorker>> RelayManager::spawn_client(const std::string& url,
                                                                        const CancelFlag& cancel) {
  const auto hit = resolved_.find(url);
  // When only resolved addresses are allowed, a URL that has none is refused before any connection
  // attempt.
  if (resolved_only_ && (hit == resolved_.end() || hit->second.empty())) {
    return tl::unexpected(ManagerError::dial());
  }
  ClientResult<RelayClient> client = tl::unexpected(ClientError::stage(Stage::Dial));
  if (hit != resolved_.end()) {
    const Instant now = SteadyClock::now();
    // Adding such a timeout to now would overflow the clock, so it is refused; recv_event_timeout
    // instead treats an oversized timeout as no limit.
    if (config_.connect_timeout > Instant::max() - now) {
      return tl::unexpected(ManagerError::dial());
    }
    client = RelayClient::connect_with_addresses_until(url, config_.local_peer_id, config_.auth,
                                                       hit->second, now + config_.connect_timeout,
                                                       config_.protect, cancel);
  } else {
    client = RelayClient::connect_legacy_controlled(url, config_.local_peer_id, config_.auth,
                                                    config_.connect_timeout, config_.protect,
                                                    cancel);
  }
  if (!client) return tl::unexpected(ManagerError::dial());
  // Must come before the spawn, which moves the client into the worker.
  if (!client->set_io_timeout(kWorkerIoTimeout)) return tl::unexpected(ManagerError::dial());
  auto worker = ClientWorker::spawn(std::move(*client), config_.healthcheck_timeout, events_, url,
                                    readiness_);
  if (!worker) return tl::unexpected(ManagerError::dial());
  return worker;
}

ManagerResult<void> RelayManager::serve() {
  return serve_inner(nullptr);
}

ManagerResult<void> RelayManager::serve_with_cancel(CancelFlag cancel) {
  return serve_inner(cancel);
}

// The new worker is dialled before the state is touched, so a serve that fails leaves an earlier
// home in place.
ManagerResult<void> RelayManager::serve_inner(const CancelFlag& cancel) {
  if (closed_.load()) return tl::unexpected(ManagerError::closed());
  if (config_.home_server_url.empty()) return tl::unexpected(ManagerError::dial());
  auto worker = spawn_client(config_.home_server_url, cancel);
  if (!worker) return tl::unexpected(worker.error());
  const std::string instance = (*worker)->instance_address();
  std::shared_ptr<ClientWorker> previous;
  {
    auto inner = inner_.lock();
    previous = std::exchange(inner->home, *worker);
    inner->home_dial_url = config_.home_server_url;
    note_home_instance(*inner, instance);
  }
  // A second serve replaces the first home worker.
  if (previous) previous->shutdown();
  return {};
}

bool RelayManager::ready() {
  auto inner = inner_.lock();
  return inner->home && inner->home->connected();
}

// Fails from the moment a home loss is handled until a redial succeeds, because handle_server_lost
// clears this address; home_dial_url() keeps its value until close().
ManagerResult<std::string> RelayManager::instance_address() {
  auto inner = inner_.lock();
  if (!inner->home_instance_url) return tl::unexpected(ManagerError::not_connected());
  return *inner->home_instance_url;
}

std::string RelayManager::home_dial_url() {
  return inner_.lock()->home_dial_url.value_or(std::string());
}

// Records the instance that home answered with; the caller holds the inner_ lock. If home was A
// and now answers B, A becomes the former address, B the last and current one, and the move is
// counted. A further move to C leaves B as the former address and forgets A, so one step back is
// remembered. Coming back as the same instance counts as no move.
void RelayManager::note_home_instance(Inner& inner, const std::string& instance) {
  if (inner.last_home_instance_url && *inner.last_home_instance_url != instance) {
    inner.former_home_instance_url = std::move(inner.last_home_instance_url);
    home_moves_.fetch_add(1);
    events_->poke();
  }
  if (inner.former_home_instance_url == instance) inner.former_home_instance_url.reset();
  inner.last_home_instance_url = instance;
  inner.home_instance_url = instance;
}

bool RelayManager::names_earlier_home(const Inner& inner, std::string_view url) {
  return (inner.last_home_instance_url && *inner.last_home_instance_url == url) ||
         (inner.former_home_instance_url && *inner.former_home_instance_url == url);
}

// Gives the configured home URL when relay_url names home's current instance and its worker is
// connected, or names an address home had earlier. It answers only in resolved-only mode and
// before close; in other cases the caller gets nullopt.
std::optional<std::string> RelayManager::home_dial_url_for_reuse(std::string_view relay_url) {
  if (!resolved_only_ || closed_.load()) return std::nullopt;
  auto inner = inner_.lock();
  if (inner->home_instance_url && *inner->home_instance_url == relay_url && inner->home &&
      inner->home->connected()) {
    return config_.home_server_url;
  }
  // An address home had before it went away or moved: an open through it dials home again
  // (or uses it), never a server of that name.
  if (inner->home_dial_url && names_earlier_home(*inner, relay_url)) {
    return config_.home_server_url;
  }
  return std::nullopt;
}

// Matches the current instance address, the dial URL in use, the configured URL and the two
// remembered addresses, so an offer that still carries an address from before a move is routed
// home.
bool RelayManager::is_home_url(const Inner& inner, std::string_view url) const {
  return (inner.home_instance_url && *inner.home_instance_url == url) ||
         (inner.home_dial_url && *inner.home_dial_url == url) || config_.home_server_url == url ||
         names_earlier_home(inner, url);
}

ManagerResult<void> RelayManager::redial_home() {
  // Held across the dial, so concurrent opens that find home gone make one connection: the later
  // ones wait here and then find home set.
  std::lock_guard redialling(redial_lock_);
  {
    auto inner = inner_.lock();
    if (inner->home && inner->home_instance_url) return {};  // another open dialled it meanwhile
    // Never served, or closed: there is no home to return to.
    if (!inner->home_dial_url) return tl::unexpected(ManagerError::not_connected());
  }
  if (closed_.load()) return tl::unexpected(ManagerError::closed());
  auto worker = spawn_client(config_.home_server_url, nullptr);
  if (!worker) return tl::unexpected(ManagerError::not_connected());
  const std::string instance = (*worker)->instance_address();
  std::shared_ptr<ClientWorker> surplus;
  {
    auto inner = inner_.lock();
    // close() sets the flag before it empties the state under this lock, so a home stored
    // while the flag is clear is taken by that close.
    if (closed_.load() || inner->home || !inner->home_dial_url) {
      surplus = *worker;
    } else {
      inner->home = *worker;
      note_home_instance(*inner, instance);
    }
  }
  if (surplus) {
    surplus->shutdown();
    if (closed_.load()) return tl::unexpected(ManagerError::closed());
  }
  return {};
}

// The caller must have claimed peer_key in the opening set, which keeps two opens of one peer from
// running at once. The state lock is taken in short stretches and dropped around the dial and the
// wait for the worker's answer.
ManagerResult<PeerConn> RelayManager::open_conn_fresh(const std::string& peer_key,
                                                      const std::string& relay_url) {
  // A home relay that went away is dialled again here, so a server that comes back is used
  // again; the session's offers keep naming it.
  bool home_up = false;
  {
    auto inner = inner_.lock();
    home_up = inner->home && inner->home_instance_url;
  }
  // Applies to an open through any relay: even one for a foreign URL fails when home cannot be
  // dialled again.
  if (!home_up) {
    if (auto redialled = redial_home(); !redialled) return tl::unexpected(redialled.error());
  }
  std::shared_ptr<ClientWorker> worker;
  {
    auto inner = inner_.lock();
    if (!inner->home || !inner->home_instance_url) {
      return tl::unexpected(ManagerError::not_connected());
    }
    // Every spelling of the home server goes through the one home worker: a second connection
    // under our own PeerId would take our registration over.
    if (is_home_url(*inner, relay_url)) {
      worker = inner->home;
    } else if (auto it = inner->workers.find(relay_url); it != inner->workers.end()) {
      worker = it->second;
    }
  }
  if (!worker) {
    auto created = spawn_client(relay_url, nullptr);
    if (!created) return tl::unexpected(created.error());
    std::shared_ptr<ClientWorker> surplus;
    {
      auto inner = inner_.lock();
      // Claims are per peer, so two peers may dial the same new relay at once. The first to get
      // here keeps its worker, and the other uses that one and shuts its own down.
      auto [it, inserted] = inner->workers.try_emplace(relay_url, *created);
      worker = it->second;
      if (!inserted) surplus = *created;
    }
    if (surplus) surplus->shutdown();
  }

  auto [tx, rx] = detail::reply_channel<ManagerResult<void>>();
  if (!worker->queue(WorkerCmd{WorkerCmd::Open{std::move(tx), peer_key,
                                               config_.wait_online_timeout}})) {
    return tl::unexpected(ManagerError::worker("[redacted]"));
  }
  auto answer = rx.wait();
  // Two levels of failure: no answer came back at all, or the worker answered and its answer is an
  // error, which is passed on unchanged.
  if (!answer) return tl::unexpected(ManagerError::worker("[redacted]"));
  if (!*answer) return tl::unexpected(answer->error());

  // Looked up only after the worker reported success.
  auto queue = worker->queue_of(peer_key);
  if (!queue) return tl::unexpected(ManagerError::worker("peer queue missing after open"));
  PeerConn conn(peer_key, relay_url, std::move(queue), std::move(worker));
  // Replaces a closed connection that may still stand under this key.
  inner_.lock()->conns.insert_or_assign(peer_key, conn);
  return conn;
}

void RelayManager::claim_opening(const std::string& peer_key) {
  while (true) {
    {
      auto inner = inner_.lock();
      if (!inner->opening.contains(peer_key)) {
        inner->opening.insert(peer_key);
        return;
      }
    }
    std::this_thread::sleep_for(kOpenPoll);
  }
}

// Returns the existing connection while it is not closed, whatever relay_url says; the URL matters
// only for a new open. Callers racing for one peer wait for the first and then share its
// connection, and if that open failed, one of them claims the key and tries for itself.
ManagerResult<PeerConn> RelayManager::open_conn(const std::string& peer_key,
                                                const std::string& relay_url) {
  if (closed_.load()) return tl::unexpected(ManagerError::closed());
  while (true) {
    {
      auto inner = inner_.lock();
      if (auto it = inner->conns.find(peer_key); it != inner->conns.end() &&
                                                 !it->second.is_closed()) {
        return it->second;
      }
      // Tested under the same lock as the table above, so no other caller can claim the key
      // between the two looks.
      if (!inner->opening.contains(peer_key)) {
        inner->opening.insert(peer_key);
        break;
      }
    }
    std::this_thread::sleep_for(kOpenPoll);
  }
  auto result = open_conn_fresh(peer_key, relay_url);
  auto inner = inner_.lock();
  // The claim is dropped under the lock that also covers the table, and on failure as well; a key
  // left in the set would keep later opens of this peer polling forever.
  inner->opening.erase(peer_key);
  if (auto it = inner->conns.find(peer_key); it != inner->conns.end() && !it->second.is_closed()) {
    // Queue identity tells whether the table holds this call's own connection. If it holds another
    // open one, that one wins and the fresh one is closed.
    if (result && result->queue() != it->second.queue()) (void)result->close();
    return it->second;
  }
  return result;
}

// Unlike open_conn, this drops the present connection even when it is healthy. If the new open
// then fails, the peer is left with no connection.
ManagerResult<PeerConn> RelayManager::open_conn_or_replace(const std::string& peer_key,
                                                           const std::string& relay_url) {
  if (closed_.load()) return tl::unexpected(ManagerError::closed());
  std::optional<PeerConn> old;
  while (true) {
    {
      auto inner = inner_.lock();
      if (!inner->opening.contains(peer_key)) {
        inner->opening.insert(peer_key);
        if (auto it = inner->conns.find(peer_key); it != inner->conns.end()) {
          // Taken out together with the claim, so get_conn no longer returns the old connection
          // while it is being replaced.
          old = std::move(it->second);
          inner->conns.erase(it);
        }
        break;
      }
    }
    std::this_thread::sleep_for(kOpenPoll);
  }
  // Closed with the lock released and before the new open is queued.
  if (old) (void)old->close();
  auto result = open_conn_fresh(peer_key, relay_url);
  inner_.lock()->opening.erase(peer_key);
  return result;
}

// The connection returned may already be closed; an entry stays in the table until it is removed
// or replaced.
std::optional<PeerConn> RelayManager::get_conn(const std::string& peer_key) {
  auto inner = inner_.lock();
  auto it = inner->conns.find(peer_key);
  if (it == inner->conns.end()) return std::nullopt;
  return it->second;
}

// Removes the entry under the lock but closes it afterwards, so other callers are not held up by
// the close. A key with no connection counts as success, so repeating the call does no harm.
ManagerResult<void> RelayManager::close_conn(const std::string& peer_key) {
  std::optional<PeerConn> removed;
  {
    auto inner = inner_.lock();
    if (auto it = inner->conns.find(peer_key); it != inner->conns.end()) {
      removed = std::move(it->second);
      inner->conns.erase(it);
    }
  }
  if (!removed) return {};
  return removed->close();
}

ManagerResult<void> RelayManager::pause_inbound(const std::string& peer_key) {
  auto inner = inner_.lock();
  auto it = inner->conns.find(peer_key);
  if (it == inner->conns.end()) return tl::unexpected(ManagerError::not_connected());
  // Pausing also discards what is waiting, and arrivals during the pause are dropped, so a resumed
  // queue starts empty.
  it->second.queue()->set_paused(true);
  return {};
}

ManagerResult<void> RelayManager::resume_inbound(const std::string& peer_key) {
  auto inner = inner_.lock();
  auto it = inner->conns.find(peer_key);
  if (it == inner->conns.end()) return tl::unexpected(ManagerError::not_connected());
  it->second.queue()->set_paused(false);
  return {};
}

void RelayManager::set_event_listener(std::function<void()> listener) {
  events_->set_listener(std::move(listener));
}

std::optional<ManagerEvent> RelayManager::try_recv_event() {
  while (true) {
    std::optional<ManagerEvent> event;
    {
      // Covers only taking the event; it is released before note_event changes any state.
      auto guard = event_lock_.lock();
      event = events_->try_recv();
    }
    if (!event) return std::nullopt;
    if (note_event(*event)) return event;
  }
}

std::optional<ManagerEvent> RelayManager::recv_event_timeout(Duration timeout) {
  auto guard = event_lock_.lock();
  const Instant now = SteadyClock::now();
  // Fixed once for the whole call, so events that are skipped below do not extend the wait.
  const std::optional<Instant> deadline =
      timeout > Instant::max() - now ? std::nullopt : std::optional(now + timeout);
  while (true) {
    auto event = events_->recv_until(deadline);
    if (!event) return std::nullopt;
    if (note_event(*event)) return event;
  }
}

// Brings the tables in line with an event before the caller sees it. False means the event is
// stale and must not be reported: if a peer was lost on worker 3 but has since been reopened on
// worker 7, passing it on would announce the loss of a working connection.
bool RelayManager::note_event(const ManagerEvent& event) {
  if (const auto* lost = std::get_if<ManagerEvent::ServerLost>(&event.value)) {
    handle_server_lost(lost->worker);
    return true;
  }
  const auto& peer = std::get<ManagerEvent::PeerLost>(event.value);
  if (peer.from_manager) return true;  // its connection was removed with the lost server
  auto inner = inner_.lock();
  auto it = inner->conns.find(peer.peer_key);
  if (it == inner->conns.end()) return true;
  if (it->second.worker()->id() != peer.worker) return false;
  it->second.mark_closed();
  // Closing the queue as well wakes a receiver blocked in recv_timeout with Disconnected.
  it->second.queue()->close();
  inner->conns.erase(it);
  return true;
}

// Removes each connection that ran over the lost worker, then the worker itself, and queues one
// PeerLost per removed peer. For home the dial URL and the remembered addresses stay, which is
// what lets a later open dial it again.
void RelayManager::handle_server_lost(WorkerId worker) {
  std::vector<std::string> lost_keys;
  {
    auto inner = inner_.lock();
    for (auto it = inner->conns.begin(); it != inner->conns.end();) {
      if (it->second.worker()->id() == worker) {
        it->second.mark_closed();
        it->second.queue()->close();
        lost_keys.push_back(it->first);
        it = inner->conns.erase(it);
      } else {
        ++it;
      }
    }
    if (inner->home && inner->home->id() == worker) {
      auto home = std::move(inner->home);
      inner->home.reset();
      inner->home_instance_url.reset();
      home->shutdown();
    } else {
      for (auto it = inner->workers.begin(); it != inner->workers.end(); ++it) {
        if (it->second->id() == worker) {
          auto lost = std::move(it->second);
          inner->workers.erase(it);
          lost->shutdown();
          break;
        }
      }
    }
  }
  for (auto& key : lost_keys) {
    // Sent after the lock is released and marked as coming from the manager, so note_event reports
    // it without touching a connection that was reopened in the meantime.
    events_->send(ManagerEvent{ManagerEvent::PeerLost{std::move(key), worker, true}});
  }
}

void RelayManager::close() {
  // The exchange lets one caller do the teardown; a later call, such as the destructor's after an
  // explicit close, returns at once.
  if (closed_.exchange(true)) return;
  std::unordered_map<std::string, PeerConn> conns;
  std::map<std::string, std::shared_ptr<ClientWorker>> workers;
  std::shared_ptr<ClientWorker> home;
  {
    auto inner = inner_.lock();
    // The tables are emptied under the lock but torn down after it is released, so the waits below
    // do not block other callers.
    conns.swap(inner->conns);
    workers.swap(inner->workers);
    inner->home_instance_url.reset();
    inner->last_home_instance_url.reset();
    inner->former_home_instance_url.reset();
    inner->home_dial_url.reset();
    home = std::move(inner->home);
    inner->home.reset();
  }
  // Every close is queued before any is awaited, so the workers serve them in one pass each.
  std::vector<PeerConn::PendingClose> pending;
  pending.reserve(conns.size());
  for (auto& [key, conn] : conns) pending.push_back(conn.begin_close());
  for (auto& p : pending) (void)p.wait();
  // Workers stop only after the waits above, since they are the ones that serve the queued closes.
  if (home) home->shutdown();
  for (auto& [url, worker] : workers) worker->shutdown();
}

}  // namespace orvane::relay_client
