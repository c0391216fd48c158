// The relay side of one connectivity session: the home relay connection, one worker per relay
// server in use, one PeerConn per remote peer, and the workers' events. Every operation may be
// called from any thread; the state lives behind "event lock" and "manager lock", in that order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "core/relay_client/peer_conn.h"
#include "core/relay_client/records.h"

namespace orvane::relay_client {

class RelayManager {
 public:
  // `new`: nothing pre-resolved, any relay URL is resolved by the system's resolver.
  explicit RelayManager(ManagerConfig config);
  // `new_inner`: with `resolved_only`, workers dial only the map's addresses.
  RelayManager(ManagerConfig config, ResolvedMap resolved, bool resolved_only);
  RelayManager(const RelayManager&) = delete;
  RelayManager& operator=(const RelayManager&) = delete;
  ~RelayManager();

  ManagerResult<void> serve();
  ManagerResult<void> serve_with_cancel(CancelFlag cancel);
  bool ready();
  ManagerResult<std::string> instance_address();
  // Counts the times home came back under an instance address other than the one it had (the
  // adapter learns of each move through its own hand-off; this count is for inspection).
  std::uint64_t home_moves() const { return home_moves_.load(); }
  std::optional<std::string> home_dial_url_for_reuse(std::string_view relay_url);

  ManagerResult<PeerConn> open_conn(const std::string& peer_key, const std::string& relay_url);
  ManagerResult<PeerConn> open_conn_or_replace(const std::string& peer_key,
                                               const std::string& relay_url);
  std::optional<PeerConn> get_conn(const std::string& peer_key);
  ManagerResult<void> close_conn(const std::string& peer_key);
  ManagerResult<void> pause_inbound(const std::string& peer_key);
  ManagerResult<void> resume_inbound(const std::string& peer_key);

  std::optional<ManagerEvent> try_recv_event();
  // Called after each event is queued and when home comes back under another instance address,
  // on the thread that saw it, so a reader that waits elsewhere need not poll.
  void set_event_listener(std::function<void()> listener);
  std::optional<ManagerEvent> recv_event_timeout(Duration timeout);

  void close();
  bool is_closed() const { return closed_.load(); }

  // Read-only views for the session: the configured home URL, and the URL the home worker was
  // dialled with (empty before a successful serve and after close).
  const std::string& configured_home_url() const { return config_.home_server_url; }
  std::string home_dial_url();
  // Readable while a datagram waits in any of the manager's peer queues; nullptr when the
  // descriptor could not be made.
  const std::shared_ptr<InboundReadiness>& inbound_readiness() const { return readiness_; }

 private:
  struct Inner {
    std::optional<std::string> home_dial_url;
    std::optional<std::string> home_instance_url;
    // The address home last answered under, kept while home is away, and the one before it
    // when home came back under another: remote peers still name them in offers they sent
    // before they heard of the move, so both stay names of home.
    std::optional<std::string> last_home_instance_url;
    std::optional<std::string> former_home_instance_url;
    std::map<std::string, std::shared_ptr<ClientWorker>> workers;
    std::unordered_map<std::string, PeerConn> conns;
    std::set<std::string> opening;
    std::shared_ptr<ClientWorker> home;
  };

  ManagerResult<void> serve_inner(const CancelFlag& cancel);
  ManagerResult<std::shared_ptr<ClientWorker>> spawn_client(const std::string& url,
                                                            const CancelFlag& cancel);
  ManagerResult<PeerConn> open_conn_fresh(const std::string& peer_key,
                                          const std::string& relay_url);
  // Dials the home relay again after its loss; NotConnected when it was never served, the
  // manager is closed, or the server does not answer.
  ManagerResult<void> redial_home();
  bool is_home_url(const Inner& inner, std::string_view url) const;
  static bool names_earlier_home(const Inner& inner, std::string_view url);
  // Stores the instance address a new home worker reported.
  void note_home_instance(Inner& inner, const std::string& instance);
  // False for a worker's PeerLost that came late: the peer runs on another worker now.
  bool note_event(const ManagerEvent& event);
  void handle_server_lost(WorkerId worker);
  void claim_opening(const std::string& peer_key);

  const ManagerConfig config_;
  const std::shared_ptr<InboundReadiness> readiness_ = InboundReadiness::make();
  const ResolvedMap resolved_;
  const bool resolved_only_;
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> home_moves_{0};
  std::shared_ptr<detail::EventQueue<ManagerEvent>> events_;
  async::NamedMutex event_lock_{"event lock"};
  async::Mutex<Inner> inner_{"manager lock"};
  // One home redial at a time; held while dialling, never with the manager lock.
  std::mutex redial_lock_;
};

}  // namespace orvane::relay_client
