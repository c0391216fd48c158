// The client side of "orvane.rendezvous.v1.RendezvousService": the two interfaces the signalling
// client is written against, and their implementation over one protected gRPC channel.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "core/grpc_transport/grpc_channel.h"
#include "core/signal_client/proto.h"
#include "lib/grpc/status.h"

namespace orvane::signal_client::proto {

template <typename T>
using RpcResult = tl::expected<T, rpc::Status>;
template <typename T>
using Task = boost::asio::awaitable<T>;

inline constexpr std::string_view kOpenPath = "/orvane.rendezvous.v1.RendezvousService/Open";
inline constexpr std::string_view kDeliverPath = "/orvane.rendezvous.v1.RendezvousService/Deliver";
inline constexpr std::string_view kPeerIdKey = "x-orvane-peer-id";
inline constexpr std::string_view kTokenKey = "orvane-signal-token";
inline constexpr std::string_view kRegisteredKey = "x-orvane-peer-registered";

inline constexpr std::string_view kInvalidPeerId = "invalid WireGuard peer metadata";
inline constexpr std::string_view kInvalidToken = "invalid signal auth token metadata";
inline constexpr std::string_view kMissingRegistration =
    "signal server omitted stream registration header";

// The peer-id rule: no byte below 0x20 but tab, and no 0x7F.
bool valid_peer_id(std::string_view text);
// The token rule: every byte visible ASCII without space (0x21..0x7E); empty is not a token.
bool valid_token(std::string_view text);

// A message the stream dropped alone: past its cap (skipped unread by its length prefix), or not
// an envelope. The sender key its first bytes claim (empty when they name none) is unproven: the
// message was never opened.
struct Dropped {
  enum class Why { PastCap, Undecodable };
  Why why = Why::PastCap;
  std::size_t size = 0;
  std::string claimed_sender;
  std::string reason;  // the decoder's text for Undecodable; it never quotes the input
};
using StreamItem = std::variant<SealedEnvelope, Dropped>;

// The envelopes the service pushes on one Open stream.
class IncomingMessages {
 public:
  // Dropping the stream cancels its call.
  virtual ~IncomingMessages() = default;
  // The next envelope, or a message dropped alone (past the stream's cap, or not an envelope:
  // one sender's message never ends the stream for the others); nullopt once the service ended
  // the stream with OK; else the status that ended it.
  virtual Task<RpcResult<std::optional<StreamItem>>> message() = 0;
  // Ends the call at once: a pending and every later `message` ends with Cancelled. Lets an
  // owner stop a reader without cancelling the reader's own wait.
  virtual void close() = 0;
};

// The two calls as the signalling client needs them. Neither applies a time limit or sends a
// deadline; abandoning a call (cancelling its coroutine) cancels it.
class SignalRpc {
 public:
  virtual ~SignalRpc() = default;
  // Returns once the response headers, with the registration header, arrived.
  virtual Task<RpcResult<std::unique_ptr<IncomingMessages>>> connect_stream(
      std::string peer_id, std::optional<std::string> token) = 0;
  // The service's reply envelope is discarded, whatever it holds.
  virtual Task<RpcResult<void>> send(SealedEnvelope envelope, std::optional<std::string> token) = 0;
};

class RendezvousServiceClient final : public SignalRpc {
 public:
  explicit RendezvousServiceClient(grpc_transport::Channel channel)
      : channel_(std::move(channel)) {}

  Task<RpcResult<std::unique_ptr<IncomingMessages>>> connect_stream(
      std::string peer_id, std::optional<std::string> token) override;
  Task<RpcResult<void>> send(SealedEnvelope envelope, std::optional<std::string> token) override;

  const grpc_transport::Channel& channel() const { return channel_; }

 private:
  grpc_transport::Channel channel_;
};

}  // namespace orvane::signal_client::proto
