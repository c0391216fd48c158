/*
 * Runs one relay connection on a thread of its own and lets other threads use it through a command
 * queue. spawn hands the client to a Pump, which from then on reads, sends and closes it on that
 * thread; incoming datagrams leave through one inbound queue per peer, and losses go out as
 * manager events. try_send_direct is the one shortcut: it writes a frame on the caller's thread.
 * The Pump holds a share of the worker, so dropping the outside shares does not stop the loop;
 * shutdown or the connection's end does.
 */
#include <algorithm>

#include "core/relay_client/records.h"
#include "core/relay_client/ws.h"
#include "lib/async/thread_name.h"

namespace orvane::relay_client {
namespace {

std::atomic<WorkerId> next_worker_id{1};
constexpr std::chrono::microseconds kCommandSpin{30};

}  // namespace

// The "relay-pump" loop: health, expiry of online waits, commands, one read; then the exit
// sequence, whatever ended the loop. The read waits on the socket and the command queue's
// wake-up together, until the next of those deadlines: an idle connection sleeps.
class ClientWorker::Pump {
 public:
  Pump(std::shared_ptr<ClientWorker> worker, RelayClient client, Duration healthcheck_timeout,
       std::shared_ptr<detail::EventQueue<ManagerEvent>> events, std::string url)
      : w_(std::move(worker)),
        client_(std::move(client)),
        healthcheck_timeout_(healthcheck_timeout),
        events_(std::move(events)),
        url_(std::move(url)) {}

  void run() {
    last_health_ = SteadyClock::now();
    last_count_ = client_->health_checks();
    while (pass()) {
    }
    exit_sequence();
  }

 private:
  // An Open whose reply is held back until the peer comes online, goes offline or is closed, the
  // wait runs out, or the loop ends.
  struct PendingOnline {
    Reply reply;
    std::string peer_key;
    Instant deadline;
    std::shared_ptr<PeerInboundQueue> queue;
    PeerId peer_id;
  };

  // One round of the loop; false ends it for good. client_ must be set on entry, which holds
  // because the only step in the loop that empties it, a failed send, also returns false.
  bool pass() {
    const std::uint64_t count = client_->health_checks();
    if (count > last_count_) {
      last_count_ = count;
      last_health_ = SteadyClock::now();
    }
    // Measured from the moment a new check was noticed here. With a timeout of 15 s and the last
    // one noticed at 100 s, the first pass at or after 115 s ends the loop.
    if (SteadyClock::now() - last_health_ >= healthcheck_timeout_) return false;

    expire_waits();

    // Cleared before the queue is read: a command that arrives after the last try_recv leaves the
    // wake-up set, and the read below returns for it. Draining afterwards could lose that signal
    // and leave the command waiting.
    w_->cmd_tx_.drain_wake();
    while (true) {
      bool served = false;
      while (auto cmd = w_->cmd_tx_.try_recv()) {
        if (!carry_out(std::move(*cmd))) return false;
        served = true;
      }
      // A sender usually follows its answer with the next datagram at once: catching it here
      // saves a sleep and a wake-up per datagram. Bounded, so a read waits at most this long.
      if (!served || client_->has_buffered_message() ||
          !w_->cmd_tx_.spin_for_command(kCommandSpin)) {
        break;
      }
    }

    // Nothing else is due before the health check's deadline or the first online wait's end:
    // the read waits for the socket or a command until then.
    auto event = client_->poll_until(next_deadline());
    if (!event) return false;
    if (!*event) return true;
    return handle(std::move(**event));
  }

  Instant next_deadline() const {
    // Compared by subtraction, because adding a huge timeout to last_health_ would overflow the
    // clock.
    Instant at = healthcheck_timeout_ > Instant::max() - last_health_
                     ? Instant::max()
                     : last_health_ + healthcheck_timeout_;
    for (const auto& p : pending_) at = std::min(at, p.deadline);
    return at;
  }

  void expire_waits() {
    if (pending_.empty()) return;
    const Instant now = SteadyClock::now();
    std::vector<std::string> expired;
    std::vector<PendingOnline> kept;
    for (auto& p : pending_) {
      if (p.deadline <= now) {
        p.reply.send(tl::unexpected(ManagerError::worker("[redacted]")));
        p.queue->close();
        expired.push_back(std::move(p.peer_key));
      } else {
        kept.push_back(std::move(p));
      }
    }
    pending_ = std::move(kept);
    for (const auto& key : expired) {
      w_->queues_.lock()->erase(key);
      w_->ids_.lock()->erase(PeerId::hash_id(key));
      (void)client_->unsubscribe_peer_state(key);
    }
  }

  // False when the command ends the loop.
  bool carry_out(WorkerCmd cmd) {
    return std::visit([this](auto& c) { return carry_out(c); }, cmd.value);
  }

  bool carry_out(WorkerCmd::Open& open) {
    // A peer that has a queue is answered at once, also while its first Open is still waiting, so
    // a key has at most one entry in pending_.
    if (w_->queues_.lock()->contains(open.peer_key)) {
      open.reply.send({});
      return true;
    }
    auto queue = std::make_shared<PeerInboundQueue>(w_->readiness_);
    // Subscribed before the maps are filled, so a failure here leaves nothing to undo.
    if (auto sub = client_->subscribe_peer_state(open.peer_key); !sub) {
      open.reply.send(tl::unexpected(ManagerError::client(sub.error())));
      return true;
    }
    const PeerId id = PeerId::hash_id(open.peer_key);
    (*w_->queues_.lock())[open.peer_key] = queue;
    (*w_->ids_.lock())[id] = open.peer_key;
    const Instant now = SteadyClock::now();
    // A wait beyond the clock's range never expires.
    const Instant deadline = open.wait_online_timeout > Instant::max() - now
                                 ? Instant::max()
                                 : now + open.wait_online_timeout;
    pending_.push_back(
        PendingOnline{std::move(open.reply), std::move(open.peer_key), deadline, queue, id});
    return true;
  }

  bool carry_out(WorkerCmd::Send& send) {
    // Refused before the session is touched, so the other peers keep the connection.
    if (send.payload.size() > messages::kMaxTransportPayload) {
      send.reply.send(
          tl::unexpected(ManagerError::client(ClientError::stage(Stage::TransportSend))));
      return true;
    }
    auto sent = client_->send_transport(send.peer_key, send.payload);
    if (sent) {
      send.reply.send({});
      return true;
    }
    // Stops direct writes first, so no sender is still writing to the stream when the client is
    // dropped.
    w_->disable_direct();
    client_.reset();  // dropped at once, without a Close frame
    // Kept for exit_sequence, which answers it after ServerLost is sent: a caller that sees this
    // error finds the event already queued.
    failed_send_.emplace(std::move(send.reply), sent.error());
    return false;
  }

  bool carry_out(WorkerCmd::ClosePeer& close) {
    std::shared_ptr<PeerInboundQueue> queue;
    {
      auto queues = w_->queues_.lock();
      if (auto it = queues->find(close.peer_key); it != queues->end()) {
        queue = std::move(it->second);
        queues->erase(it);
      }
    }
    if (queue) queue->close();
    w_->ids_.lock()->erase(PeerId::hash_id(close.peer_key));
    answer_pending(close.peer_key, [] { return ManagerError::closed(); });
    (void)client_->unsubscribe_peer_state(close.peer_key);
    close.reply.send({});
    return true;
  }

  bool carry_out(WorkerCmd::Shutdown&) { return false; }

  // Fails the wait for this peer, if there is one, and removes it. The reply goes out inside the
  // predicate, which remove_if applies exactly once to each entry.
  template <typename MakeError>
  void answer_pending(const std::string& key, MakeError make) {
    auto it = std::remove_if(pending_.begin(), pending_.end(), [&](PendingOnline& p) {
      if (p.peer_key != key) return false;
      p.reply.send(tl::unexpected(make()));
      return true;
    });
    pending_.erase(it, pending_.end());
  }

  bool handle(RelayEvent event) {
    if (auto* t = std::get_if<RelayEvent::Transport>(&event.value)) {
      deliver(*t);
      return true;
    }
    if (auto* online = std::get_if<RelayEvent::PeersOnline>(&event.value)) {
      auto it = std::remove_if(pending_.begin(), pending_.end(), [&](PendingOnline& p) {
        if (std::find(online->ids.begin(), online->ids.end(), p.peer_id) == online->ids.end()) {
          return false;
        }
        p.reply.send({});
        return true;
      });
      pending_.erase(it, pending_.end());
      return true;
    }
    if (auto* offline = std::get_if<RelayEvent::PeersWentOffline>(&event.value)) {
      for (const auto& id : offline->ids) went_offline(id);
      return true;
    }
    return false;  // ServerClose
  }

  // Takes the two locks one after the other, never together. A message from a peer without an id
  // entry or a queue is dropped silently.
  void deliver(RelayEvent::Transport& t) {
    std::string key;
    {
      auto ids = w_->ids_.lock();
      auto it = ids->find(t.from);
      if (it == ids->end()) return;
      key = it->second;
    }
    auto queues = w_->queues_.lock();
    auto it = queues->find(key);
    if (it == queues->end()) return;
    it->second->push(std::move(t.payload));
  }

  void went_offline(const PeerId& id) {
    std::string key;
    {
      auto ids = w_->ids_.lock();
      auto it = ids->find(id);
      if (it == ids->end()) return;
      // The id entry goes first, so a repeated report for the same peer finds nothing and sends no
      // second PeerLost.
      key = std::move(it->second);
      ids->erase(it);
    }
    std::shared_ptr<PeerInboundQueue> queue;
    {
      auto queues = w_->queues_.lock();
      if (auto it = queues->find(key); it != queues->end()) {
        queue = std::move(it->second);
        queues->erase(it);
      }
    }
    if (queue) queue->close();
    answer_pending(key, [] { return ManagerError::worker("peer went offline while waiting"); });
    (void)client_->unsubscribe_peer_state(key);
    events_->send(ManagerEvent{ManagerEvent::PeerLost{key, w_->id(), false}});
  }

  // The order matters: direct writes and the command queue are shut first, so nothing new comes
  // in; then waits are answered and queues closed, then ServerLost is sent, and only after it the
  // reply to a failed send.
  void exit_sequence() {
    w_->disable_direct();
    w_->cmd_tx_.close();
    for (auto& p : pending_) {
      p.reply.send(tl::unexpected(ManagerError::closed()));
      p.queue->close();
    }
    pending_.clear();
    w_->connected_.store(false);
    ClientWorker::Queues taken;
    w_->queues_.lock()->swap(taken);
    for (auto& [key, queue] : taken) queue->close();
    events_->send(ManagerEvent{ManagerEvent::ServerLost{url_, w_->id()}});
    if (failed_send_) {
      failed_send_->first.send(tl::unexpected(ManagerError::client(failed_send_->second)));
      failed_send_.reset();
    }
    // Already empty after a failed send; every other ending closes the client here, after the
    // events and replies are out.
    if (client_) {
      RelayClient::close(std::move(*client_));
      client_.reset();
    }
  }

  std::shared_ptr<ClientWorker> w_;
  std::optional<RelayClient> client_;
  Duration healthcheck_timeout_;
  std::shared_ptr<detail::EventQueue<ManagerEvent>> events_;
  std::string url_;
  std::vector<PendingOnline> pending_;
  Instant last_health_;
  std::uint64_t last_count_ = 0;
  std::optional<std::pair<Reply, ClientError>> failed_send_;
};

ClientWorker::ClientWorker(std::string instance_address)
    : id_(next_worker_id.fetch_add(1)), instance_address_("instance lock", std::move(instance_address)) {}

ClientWorker::~ClientWorker() {
  auto join = join_.lock_ignoring_poison();
  if (*join && (*join)->joinable()) {
    // The pump thread may hold the last share: it cannot join itself.
    if ((*join)->get_id() == std::this_thread::get_id()) {
      (*join)->detach();
    } else {
      (*join)->join();
    }
  }
}

// Returns null when the command queue is not valid or the thread cannot start. The client is set
// up before the move, as it belongs to the pump's thread afterwards.
std::shared_ptr<ClientWorker> ClientWorker::spawn(
    RelayClient client, Duration healthcheck_timeout,
    std::shared_ptr<detail::EventQueue<ManagerEvent>> events, std::string url,
    std::shared_ptr<InboundReadiness> readiness) {
  auto worker = std::shared_ptr<ClientWorker>(new ClientWorker(client.instance_address()));
  if (!worker->cmd_tx_.valid()) return nullptr;
  worker->readiness_ = std::move(readiness);
  client.set_wake_fd(worker->cmd_tx_.wake_fd());
  worker->direct_ = client.shared_write_stream();
  auto pump = std::make_unique<Pump>(worker, std::move(client), healthcheck_timeout,
                                     std::move(events), std::move(url));
  // Held until the thread handle is stored, so a quick exit cannot release the worker early.
  auto join = worker->join_.lock();
  try {
    *join = std::thread([pump = std::move(pump)]() mutable {
      async::set_thread_name("relay-pump");
      pump->run();
      // Releases the pump on this thread, and with it perhaps the last share of the worker; the
      // destructor handles that case by detaching.
      pump.reset();
    });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return worker;
}

// Waits for a direct write in progress, since that holds the same mutex; once this returns, no new
// one can start.
void ClientWorker::disable_direct() {
  std::lock_guard lock(direct_mutex_);
  direct_ = nullptr;
}

// Gives a value only when the whole frame was written. nullopt leaves the payload to a queued
// Send, which also reports the reason: an oversized payload, for example, is refused there with a
// TransportSend error.
std::optional<ManagerResult<void>> ClientWorker::try_send_direct(
    std::string_view peer_key, std::span<const std::uint8_t> payload) {
  if (payload.size() > messages::kMaxTransportPayload) return std::nullopt;
  auto frame = messages::marshal_transport(PeerId::hash_id(peer_key), payload);
  if (!frame) return std::nullopt;
  // One buffer per thread, reused between sends. The frame is encoded before the lock is taken, so
  // the lock covers just the write.
  thread_local std::vector<std::uint8_t> wire;
  ws::encode_client_frame(ws::kBinary, *frame, wire);
  std::lock_guard lock(direct_mutex_);
  if (direct_ == nullptr || direct_->broken()) return std::nullopt;
  // A failure marks the stream broken; the queued Send then fails on it and ends the pump as
  // any failed send does.
  if (!direct_->write_all(wire)) return std::nullopt;
  return ManagerResult<void>{};
}

std::string ClientWorker::instance_address() {
  return *instance_address_.lock();
}

// Null for a peer without a queue. The returned share keeps the queue alive after the pump has
// erased its entry.
std::shared_ptr<PeerInboundQueue> ClientWorker::queue_of(const std::string& peer_key) {
  auto queues = queues_.lock();
  auto it = queues->find(peer_key);
  return it == queues->end() ? nullptr : it->second;
}

// Asks the loop to end and waits until its exit sequence is through. If the loop has already
// ended, the join just collects the thread. A later call finds no handle and joins nothing; a call
// on the pump thread cannot wait for itself and detaches.
void ClientWorker::shutdown() {
  (void)cmd_tx_.send(WorkerCmd{WorkerCmd::Shutdown{}});
  {
    auto join = join_.lock();
    if (*join) {
      std::thread thread = std::move(**join);
      join->reset();
      if (thread.joinable()) {
        if (thread.get_id() == std::this_thread::get_id()) {
          thread.detach();
        } else {
          thread.join();
        }
      }
    }
  }
  connected_.store(false);
}

}  // namespace orvane::relay_client
