// What the relay manager, its server workers and its peer connections share: configuration,
// events, the one error, the worker object and its commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/relay_client/client.h"
#include "core/relay_client/inbound_queue.h"
#include "core/relay_client/sync.h"
#include "lib/async/named_mutex.h"

namespace orvane::relay_client {

struct ManagerConfig {
  std::string local_peer_id;
  AuthMaterial auth;
  std::string home_server_url;
  Duration connect_timeout;
  Duration wait_online_timeout;
  Duration healthcheck_timeout;
  ProtectHook protect;

  // Public key text and durations in plain; the home URL and the auth material redacted.
  std::string debug() const;
  std::string redacted() const { return debug(); }
};

struct ResolvedRelayEndpoint {
  std::string relay_url;
  std::vector<SocketAddress> addresses;

  std::string debug() const;
  std::string redacted() const { return debug(); }
};

// Relay URL text (exact bytes) to its pre-resolved addresses.
using ResolvedMap = std::map<std::string, std::vector<SocketAddress>>;

// Each worker has an identity that its events carry, so the manager tells a lost server by the
// worker that reported it, never by URL text.
using WorkerId = std::uint64_t;

struct ManagerEvent {
  struct PeerLost {
    std::string peer_key;
    WorkerId worker = 0;
    bool from_manager = false;  // queued by the manager for a connection of a lost server
  };
  struct ServerLost {
    std::string url;
    WorkerId worker = 0;
  };
  std::variant<PeerLost, ServerLost> value;
};

class ManagerError {
 public:
  enum class Kind { NotConnected, Client, Closed, Worker, Dial, ProtectRequired };

  static ManagerError not_connected() { return ManagerError(Kind::NotConnected); }
  static ManagerError client(ClientError error) {
    ManagerError e(Kind::Client);
    e.client_ = error;
    return e;
  }
  static ManagerError closed() { return ManagerError(Kind::Closed); }
  static ManagerError worker(std::string detail) {
    ManagerError e(Kind::Worker);
    e.texts_[0] = std::move(detail);
    return e;
  }
  static ManagerError dial() {
    ManagerError e(Kind::Dial);
    e.texts_[0] = e.texts_[1] = "[redacted]";
    return e;
  }
  static ManagerError protect_required() { return ManagerError(Kind::ProtectRequired); }

  Kind kind() const { return kind_; }
  const std::optional<ClientError>& client_error() const { return client_; }
  // Worker: its detail; Dial: the first of its two texts. Never displayed.
  const std::string& detail() const { return texts_[0]; }
  std::string message() const;
  std::string debug() const;  // ManagerError("Client")
  std::string redacted() const { return message(); }

 private:
  explicit ManagerError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<ClientError> client_;
  std::string texts_[2];
};

template <typename T>
using ManagerResult = tl::expected<T, ManagerError>;
using Reply = detail::ReplySender<ManagerResult<void>>;

struct WorkerCmd {
  struct Open {
    Reply reply;
    std::string peer_key;
    Duration wait_online_timeout;
  };
  struct Send {
    Reply reply;
    std::string peer_key;
    std::vector<std::uint8_t> payload;
  };
  struct ClosePeer {
    Reply reply;
    std::string peer_key;
  };
  struct Shutdown {};
  std::variant<Open, Send, ClosePeer, Shutdown> value;
};

// One relay server connection and its "relay-pump" thread. Shared by the manager, the peer
// connections on that server and the thread itself.
class ClientWorker : public std::enable_shared_from_this<ClientWorker> {
 public:
  using Queues = std::unordered_map<std::string, std::shared_ptr<PeerInboundQueue>>;
  using Ids = std::unordered_map<PeerId, std::string, messages::PeerIdHash>;

  // Starts the pump on `client`; nullptr when the thread cannot be started.
  static std::shared_ptr<ClientWorker> spawn(RelayClient client, Duration healthcheck_timeout,
                                             std::shared_ptr<detail::EventQueue<ManagerEvent>> events,
                                             std::string url,
                                             std::shared_ptr<InboundReadiness> readiness = nullptr);

  ClientWorker(const ClientWorker&) = delete;
  ClientWorker& operator=(const ClientWorker&) = delete;
  ~ClientWorker();

  WorkerId id() const { return id_; }
  bool connected() const { return connected_.load(); }
  std::string instance_address();
  // False once the worker has ended; the command and its reply sender are dropped.
  bool queue(WorkerCmd cmd) { return cmd_tx_.send(std::move(cmd)); }
  std::shared_ptr<PeerInboundQueue> queue_of(const std::string& peer_key);
  void shutdown();
  // Writes a Transport frame from the caller's thread while the pump reads, sparing the pump a
  // wake-up per datagram. Nothing when it cannot (TLS, ending, over-long, or the write failed):
  // the caller then queues the Send, whose outcome is the same as ever.
  std::optional<ManagerResult<void>> try_send_direct(std::string_view peer_key,
                                                     std::span<const std::uint8_t> payload);

 private:
  explicit ClientWorker(std::string instance_address);
  class Pump;

  const WorkerId id_;
  detail::CommandQueue<WorkerCmd> cmd_tx_;
  async::Mutex<std::string> instance_address_;
  async::Mutex<Queues> queues_{"queues"};
  async::Mutex<Ids> ids_{"ids"};
  std::shared_ptr<InboundReadiness> readiness_;  // given to every queue the worker makes
  async::Mutex<std::optional<std::thread>> join_{"join lock"};
  std::atomic<bool> connected_{true};
  // The pump's stream while direct writes are allowed; cleared before the stream goes away.
  std::mutex direct_mutex_;
  ws::Stream* direct_ = nullptr;
  void disable_direct();
};

}  // namespace orvane::relay_client
