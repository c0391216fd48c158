// The blocking connection to one relay server: TCP (through the socket-protect hook), TLS when the
// URL asks for it, WebSocket, and the relay's Auth exchange; then frames in both directions. Every
// error is a stage with the detail "[redacted]": nothing of the server, the address or the token
// leaves the client.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/relay_client/auth.h"
#include "core/relay_client/messages.h"
#include "lib/secret/secret.h"

namespace orvane::relay_client {

namespace ws {
class Session;
class Stream;
}

using messages::PeerId;
using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = SteadyClock::duration;

enum class Stage : std::uint8_t {
  Url = 0,
  Dial = 1,
  Token = 2,
  AuthSend = 3,
  AuthResponse = 4,
  AuthUnexpected = 5,
  Subscribe = 6,
  WaitOnline = 7,
  TransportSend = 8,
  Read = 9,
  ServerClose = 10,
};
std::string_view display_name(Stage stage);  // "relay_dial", ...
std::string_view variant_name(Stage stage);  // "Dial", ...

class ClientError {
 public:
  static ClientError stage(Stage stage, std::string_view detail = {});
  Stage stage() const { return stage_; }
  const std::string& detail() const { return detail_; }
  std::string message() const;  // "relay client failed at stage relay_dial"
  std::string debug() const;    // ClientError::Stage { stage: Dial, detail: "[redacted]" }
  std::string redacted() const { return message(); }
  friend bool operator==(const ClientError&, const ClientError&) = default;

 private:
  ClientError(Stage stage) : detail_(secret::kRedacted), stage_(stage) {}
  std::string detail_;
  Stage stage_;
};

template <typename T>
using ClientResult = tl::expected<T, ClientError>;

// Where the relay token comes from.
struct AuthMaterial {
  struct HashedSecret {
    secret::Array<32> hashed;
    std::chrono::nanoseconds ttl;
  };
  struct PlainSecret {
    secret::String secret;
    std::chrono::nanoseconds ttl;
  };
  struct Mgmt {
    auth::MgmtToken token;
  };
  struct Binary {
    secret::Bytes token;
  };
  std::variant<HashedSecret, PlainSecret, Mgmt, Binary> value;

  // "AuthMaterial::Mgmt([redacted])"
  std::string debug() const;
  std::string redacted() const { return debug(); }
  tl::expected<secret::Bytes, auth::AuthError> token() const;
};

// Receives the descriptor of every new socket before it is used; false refuses it.
using ProtectHook = std::shared_ptr<std::function<bool(int)>>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// An IPv4 or IPv6 socket address with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;

  static std::optional<SocketAddress> parse(std::string_view ip, std::uint16_t port);
  int family() const { return storage.ss_family; }
};

struct RelayEvent {
  struct Transport {
    PeerId from;
    std::vector<std::uint8_t> payload;
  };
  struct PeersOnline {
    std::vector<PeerId> ids;
  };
  struct PeersWentOffline {
    std::vector<PeerId> ids;
  };
  struct ServerClose {};
  std::variant<Transport, PeersOnline, PeersWentOffline, ServerClose> value;
};

// Extra trust anchors (PEM) added to the built-in roots for every "wss" relay connection set up
// after the call; a self-hosted relay with a private CA needs them. Unparsable PEM fails the TLS
// set-up of every later connection at its dial stage.
void set_extra_trust_anchors(std::string pem);

class RelayClient {
 public:
  RelayClient(RelayClient&&) noexcept;
  RelayClient& operator=(RelayClient&&) noexcept;
  ~RelayClient();

  static ClientResult<RelayClient> connect(std::string_view relay_url, std::string_view local_key,
                                           const AuthMaterial& auth, Duration timeout);
  static ClientResult<RelayClient> connect_with_protect(std::string_view relay_url,
                                                        std::string_view local_key,
                                                        const AuthMaterial& auth,
                                                        Duration timeout, ProtectHook protect);
  static ClientResult<RelayClient> connect_legacy_controlled(std::string_view relay_url,
                                                             std::string_view local_key,
                                                             const AuthMaterial& auth,
                                                             Duration timeout, ProtectHook protect,
                                                             CancelFlag cancel);
  static ClientResult<RelayClient> connect_with_addresses(
      std::string_view relay_url, std::string_view local_key, const AuthMaterial& auth,
      const std::vector<SocketAddress>& addresses, Duration timeout, ProtectHook protect);
  static ClientResult<RelayClient> connect_with_addresses_until(
      std::string_view relay_url, std::string_view local_key, const AuthMaterial& auth,
      const std::vector<SocketAddress>& addresses, Instant deadline, ProtectHook protect,
      CancelFlag cancel);

  ClientResult<void> send_transport(std::string_view peer_key,
                                    std::span<const std::uint8_t> payload);
  ClientResult<void> subscribe_peer_state(std::string_view peer_key);
  ClientResult<void> unsubscribe_peer_state(std::string_view peer_key);
  // One read, bounded by the read time-out: an event, nothing, or a Read error.
  ClientResult<std::optional<RelayEvent>> poll_once();
  // The same, waiting until `deadline` for the first bytes (or the wake-up descriptor).
  ClientResult<std::optional<RelayEvent>> poll_until(Instant deadline);
  ClientResult<RelayEvent::Transport> recv_transport_until(Instant deadline);
  ClientResult<void> wait_online_and_subscribe(std::string_view peer_key, Duration timeout);
  // Absent: no time-out; zero is refused.
  ClientResult<void> set_io_timeout(std::optional<Duration> timeout);
  // Relay Close frame, then a WebSocket close without status; the socket closes without waiting.
  static void close(RelayClient client);

  // A descriptor polled beside the socket; when it becomes readable a pending read returns
  // nothing at once (the pump's commands wake it this way). Not owned.
  void set_wake_fd(int fd);
  // True when a whole message has been read already, so poll_once would not wait.
  bool has_buffered_message() const;
  // The plain stream under the session, which another thread may write whole frames to while
  // this client reads; nothing for TLS, whose session state reads and writes share.
  ws::Stream* shared_write_stream();

  const std::string& instance_address() const { return instance_address_; }
  const PeerId& local_peer_id() const { return local_peer_id_; }
  std::uint64_t health_checks() const { return health_checks_; }
  std::uint64_t transport_sent() const { return transport_sent_; }
  std::uint64_t transport_received() const { return transport_received_; }

 private:
  RelayClient(std::unique_ptr<ws::Session> session, std::string instance_address,
              PeerId local_peer_id);
  ClientResult<void> send_frame(std::span<const std::uint8_t> frame, Stage stage);
  // Absent deadline: the read time-out.
  ClientResult<std::optional<RelayEvent>> poll_with(std::optional<Instant> deadline);

  std::unique_ptr<ws::Session> session_;
  std::string instance_address_;
  PeerId local_peer_id_;
  std::uint64_t health_checks_ = 0;
  std::uint64_t transport_sent_ = 0;
  std::uint64_t transport_received_ = 0;
};

}  // namespace orvane::relay_client
