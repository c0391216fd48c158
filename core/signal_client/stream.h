// The signalling client: one long-lived Open stream on which the rendezvous service pushes the
// negotiations peers address to this device, one Deliver call per outgoing negotiation, a
// jittered reconnect back-off, a status watch, a bounded event channel and a keepalive that the
// device addresses to itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/encryption/keys.h"
#include "core/grpc_transport/grpc_channel.h"
#include "core/signal_client/body.h"
#include "core/signal_client/message.h"
#include "core/signal_client/proto.h"
#include "core/signal_client/rendezvous_service.h"
#include "lib/async/channel.h"
#include "lib/async/clock.h"
#include "lib/async/watch.h"

namespace orvane::signal_client::stream {

using Duration = std::chrono::nanoseconds;
using proto::PlainEnvelope;
using proto::SealedEnvelope;
using proto::Task;

// "10s", "90.5s", "250ms", "1.5µs", "7ns": the largest whole unit with its fraction.
std::string short_duration(Duration duration);

enum class StreamStatus : std::uint8_t { Disconnected = 0, Connecting = 1, Connected = 2 };
std::string_view name(StreamStatus status);

// Full jitter over [0, 2 * current); `current` grows by `multiplier` per draw up to
// max(max_interval, initial).
struct ReconnectBackoff {
  // 64 random bits per draw; empty: the operating system's secure random source.
  using RandomSource = std::function<std::uint64_t()>;

  double multiplier = 1.7;
  Duration initial = std::chrono::milliseconds(800);
  Duration max_interval = std::chrono::seconds(10);
  Duration current = std::chrono::milliseconds(800);
  RandomSource random;

  Duration next_delay();
  void reset() { current = initial; }
};

enum class RpcOperation { Open, Deliver };
std::string_view name(RpcOperation operation);

struct OutboundMessage {
  encryption::PublicKey remote_key;
  proto::Negotiation body_payload;

  // Shows the key and the payload's kind; the payload itself is "[redacted]".
  std::string to_text() const;
};

class SendFailure {
 public:
  enum class Kind { Disconnected, Message, Timeout, Rpc };
  struct TimedOut {
    RpcOperation operation;
    Duration after;
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
  };

  static SendFailure disconnected() { return SendFailure(Kind::Disconnected, std::monostate{}); }
  static SendFailure message(message::MessageError error) {
    return SendFailure(Kind::Message, std::move(error));
  }
  static SendFailure timeout(RpcOperation operation, Duration after) {
    return SendFailure(Kind::Timeout, TimedOut{operation, after});
  }
  static SendFailure rpc(rpc::Status status) { return SendFailure(Kind::Rpc, std::move(status)); }

  Kind kind() const { return kind_; }
  const message::MessageError* message_error() const {
    return std::get_if<message::MessageError>(&payload_);
  }
  const TimedOut* timed_out() const { return std::get_if<TimedOut>(&payload_); }
  const rpc::Status* status() const { return std::get_if<rpc::Status>(&payload_); }

  // Rpc shows the service's status text: log `redacted()`.
  std::string text() const;
  std::string redacted() const;

 private:
  using Payload = std::variant<std::monostate, message::MessageError, TimedOut, rpc::Status>;
  SendFailure(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  Payload payload_;
};

// A failed send with the message that was not sent, so the caller may retry or drop it.
class SendError {
 public:
  SendError(SendFailure failure, OutboundMessage message)
      : failure_(std::move(failure)), message_(std::move(message)) {}

  const SendFailure& failure() const { return failure_; }
  const OutboundMessage& message() const { return message_; }
  OutboundMessage into_message() && { return std::move(message_); }
  std::string text() const { return failure_.text(); }
  std::string redacted() const { return failure_.redacted(); }

 private:
  SendFailure failure_;
  OutboundMessage message_;
};

struct DisconnectReason {
  struct OpenTimedOut {
    Duration after;
  };
  struct OpenFailed {
    rpc::Status status;
  };
  struct StreamFailed {
    rpc::Status status;
  };
  struct StreamEnded {};
  std::variant<OpenTimedOut, OpenFailed, StreamFailed, StreamEnded> value;

  // Names the variant and the status code; never the service's message.
  std::string redacted() const;
};

class ReceiveError {
 public:
  explicit ReceiveError(message::MessageError error) : error_(std::move(error)) {}
  explicit ReceiveError(body::BodyError error) : error_(std::move(error)) {}

  const message::MessageError* message_error() const {
    return std::get_if<message::MessageError>(&error_);
  }
  const body::BodyError* body_error() const { return std::get_if<body::BodyError>(&error_); }
  std::string text() const;
  std::string redacted() const;

 private:
  std::variant<message::MessageError, body::BodyError> error_;
};

struct ClientEvent {
  struct Connected {
    bool reconnected;
  };
  struct Disconnected {
    DisconnectReason reason;
    Duration retry_in;
  };
  struct Message {
    PlainEnvelope envelope;
  };
  struct Unsupported {
    PlainEnvelope envelope;
    std::int32_t kind;
  };
  struct ReceiveFailed {
    SealedEnvelope envelope;  // as received
    ReceiveError error;
  };
  std::variant<Connected, Disconnected, Message, Unsupported, ReceiveFailed> value;
};

class ClientError {
 public:
  enum class Kind { Transport, EventReceiverClosed, AlreadyRunning };

  static ClientError transport(grpc_transport::TransportError error) {
    return ClientError(Kind::Transport, std::move(error));
  }
  static ClientError plain(Kind kind) { return ClientError(kind, std::nullopt); }

  Kind kind() const { return kind_; }
  const grpc_transport::TransportError* transport_error() const {
    return transport_ ? &*transport_ : nullptr;
  }
  std::string text() const;
  // Never shows an endpoint.
  std::string redacted() const;

 private:
  ClientError(Kind kind, std::optional<grpc_transport::TransportError> transport)
      : kind_(kind), transport_(std::move(transport)) {}
  Kind kind_;
  std::optional<grpc_transport::TransportError> transport_;
};

// The run slot: taken by compare-and-swap; on release (also when the run's task is abandoned)
// it sets the status to Disconnected, then frees the slot.
class RunGuard {
 public:
  static tl::expected<RunGuard, ClientError> acquire(std::atomic<bool>& running,
                                                     async::WatchSender<StreamStatus>& status);
  RunGuard(RunGuard&& other) noexcept
      : running_(std::exchange(other.running_, nullptr)), status_(other.status_) {}
  RunGuard& operator=(RunGuard&&) = delete;
  ~RunGuard();

 private:
  RunGuard(std::atomic<bool>& running, async::WatchSender<StreamStatus>& status)
      : running_(&running), status_(&status) {}
  std::atomic<bool>* running_;
  async::WatchSender<StreamStatus>* status_;
};

struct ClientSettings {
  Duration open_timeout = std::chrono::seconds(10);
  Duration rpc_timeout = std::chrono::seconds(10);
  Duration keepalive_interval = std::chrono::seconds(25);
  ReconnectBackoff reconnect;
  // Drives the call limits, the keepalive and the back-off wait.
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
};

// A received envelope, opened.
struct Received {
  PlainEnvelope envelope;
  // Set for a kind outside the known list, negative ones included.
  std::optional<std::int32_t> unsupported_kind;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  // Opens the protected gRPC channel to `endpoint` through `addresses`; its messages are capped
  // at the largest a sound peer sends.
  static Task<tl::expected<std::shared_ptr<Client>, ClientError>> connect_resolved(
      std::string endpoint, std::vector<grpc_transport::Endpoint> addresses,
      grpc_transport::SharedProtector protector, encryption::PrivateKey private_key,
      ClientSettings settings = {}, grpc_transport::ChannelSettings channel = {});
  // Over any implementation of the two calls.
  static std::shared_ptr<Client> create(std::shared_ptr<proto::SignalRpc> rpc,
                                        encryption::PrivateKey private_key,
                                        ClientSettings settings = {});

  // Stores a token that passes `auth_token_metadata`; anything else keeps the stored one.
  bool set_auth_token(std::optional<std::string_view> token);
  // The current value counts as seen.
  async::WatchReceiver<StreamStatus> subscribe_status() const { return status_.subscribe(); }
  StreamStatus status() const { return status_.get(); }

  // The receive loop; at most one per client at a time. Ends with success on shutdown, else
  // with AlreadyRunning or EventReceiverClosed.
  Task<tl::expected<void, ClientError>> run(async::Sender<ClientEvent> events,
                                            async::WatchReceiver<bool> shutdown);
  // One Deliver, never retried; only while the stream is Connected.
  Task<tl::expected<void, SendError>> send(OutboundMessage message);
  // An EnterIdle sealed to the device itself.
  Task<tl::expected<void, SendError>> send_keepalive();

  // The device's public key text: the peer id of Open and the sender of every envelope.
  const std::string& peer_id() const { return peer_id_; }
  const ClientSettings& settings() const { return settings_; }

 private:
  Client(std::shared_ptr<proto::SignalRpc> rpc, encryption::PrivateKey private_key,
         ClientSettings settings);
  std::optional<std::string> token_snapshot() const;
  Task<tl::expected<void, ClientError>> run_loop(async::Sender<ClientEvent>& events,
                                                 async::WatchReceiver<bool>& shutdown);
  // Receives until the stream fails or ends (the reason) or shutdown is asked for (none).
  Task<tl::expected<std::optional<DisconnectReason>, ClientError>> receive_phase(
      std::shared_ptr<proto::IncomingMessages> stream, async::Sender<ClientEvent>& events,
      async::WatchReceiver<bool>& shutdown);

  std::shared_ptr<proto::SignalRpc> rpc_;
  std::shared_ptr<const encryption::PrivateKey> private_key_;
  std::string peer_id_;
  encryption::PublicKey public_key_;
  ClientSettings settings_;
  async::WatchSender<StreamStatus> status_{StreamStatus::Disconnected};
  mutable std::shared_mutex token_mutex_;
  std::shared_ptr<const std::string> auth_token_;
  std::atomic<bool> running_{false};
};

// Waits for room in the channel; EventReceiverClosed once the receiving side is gone.
Task<tl::expected<void, ClientError>> publish(async::Sender<ClientEvent>& events,
                                              ClientEvent event);
// True when the loop must stop: the flag reads true or its sender is gone. Otherwise sleeps
// `delay`; a change of the flag to false ends the wait early with false.
Task<bool> wait_for_retry(const async::Clock& clock, Duration delay,
                          async::WatchReceiver<bool>& shutdown);
// The flag's current value, without waiting.
bool shutdown_requested(const async::WatchReceiver<bool>& shutdown);
// Opens `envelope` for the holder of `own` (whose public key text is `own_key_text`).
tl::expected<Received, ReceiveError> receive(const SealedEnvelope& envelope,
                                             const encryption::PrivateKey& own,
                                             std::string_view own_key_text);

struct InvalidToken {};
// The token as a metadata value: not empty, every byte 0x21..0x7E.
tl::expected<std::string, InvalidToken> auth_token_metadata(std::string_view token);

}  // namespace orvane::signal_client::stream
