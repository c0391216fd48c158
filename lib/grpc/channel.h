// A thin gRPC client over HTTP/2 (nghttp2) on a byte stream the caller connects: unary,
// server-streaming and bidirectional calls, metadata, deadlines, trailers with status details,
// cancellation by stream reset, keep-alive pings, and reconnection on the next call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <tl/expected.hpp>

#include "lib/async/clock.h"
#include "lib/grpc/status.h"
#include "lib/grpc/transport.h"

namespace rpc {

struct ChannelOptions {
  std::string scheme = "https";
  // The ":authority" of every request, as the endpoint wrote it.
  std::string authority;
  // From the call of the connector until the stream is ready.
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(30);
  // A PING after this long without any frame from the server; zero disables keep-alive.
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  // The connection is closed when the PING is not acknowledged within this time.
  std::chrono::nanoseconds keepalive_timeout = std::chrono::seconds(10);
  bool keepalive_without_calls = true;
  // Larger incoming messages fail the call with ResourceExhausted, unless the call skips them.
  std::size_t max_receive_message_size = 16 * 1024 * 1024;
  // Flow-control windows offered to the server, per call and for the whole connection (clamped
  // to HTTP/2's 65,535 to 2^31 - 1). A call whose reader falls behind stops only itself.
  std::uint32_t stream_window = 4 * 1024 * 1024;
  std::uint32_t connection_window = 16 * 1024 * 1024;
  std::shared_ptr<async::Clock> clock = async::SystemClock::shared();
};

struct CallOptions {
  // None: no deadline.
  std::optional<std::chrono::nanoseconds> timeout;
  Metadata metadata;
  // A message past the channel's receive limit is skipped rather than ending the call: its
  // length prefix is read, its bytes are dropped as they arrive (never held whole), and `next`
  // reports it. For a stream whose messages come from many senders, one of whom must not end it
  // for the rest.
  bool skip_oversized = false;
};

// What `Call::next` takes off a call.
struct Incoming {
  // The message; for a skipped one, at most its first kSkippedHeadBytes (enough to tell who
  // sent it when the message says so up front).
  std::string bytes;
  // Set for a message skipped for its size: the size its prefix gave.
  std::optional<std::size_t> skipped_size;

  static constexpr std::size_t kSkippedHeadBytes = 256;
};

struct UnaryResponse {
  std::string message;
  Metadata headers;
  Metadata trailers;
};

class Connection;
struct StreamState;

// One streaming call. Every method is safe to call from any thread of the runtime; destroying
// an unfinished call cancels it.
class Call {
 public:
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Queues one message; waits while much is already queued. Fails once the call has ended.
  boost::asio::awaitable<tl::expected<void, Status>> write(std::string message);
  // Half-closes the request side.
  boost::asio::awaitable<tl::expected<void, Status>> writes_done();
  // The next message; nullopt once the server ended the call with OK; the final status
  // otherwise. Passes over skipped messages.
  boost::asio::awaitable<tl::expected<std::optional<std::string>, Status>> read();
  // The same, with skipped messages reported in their place.
  boost::asio::awaitable<tl::expected<std::optional<Incoming>, Status>> next();
  // The response headers, once received (waits for them).
  boost::asio::awaitable<tl::expected<Metadata, Status>> headers();
  // Resets the stream (CANCEL); pending and later operations end with Cancelled.
  void cancel();

 private:
  friend class Channel;
  Call(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> stream);
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<StreamState> stream_;
};

class Channel : public std::enable_shared_from_this<Channel> {
 public:
  // Connects at once; a failure is returned, and the channel is not created.
  static boost::asio::awaitable<tl::expected<std::shared_ptr<Channel>, ConnectError>> connect(
      Connector connector, ChannelOptions options);
  ~Channel();

  // `method` is the full path, e.g. "/pkg.Service/Method".
  boost::asio::awaitable<tl::expected<UnaryResponse, Status>> unary(std::string method,
                                                                    std::string request,
                                                                    CallOptions options = {});
  boost::asio::awaitable<tl::expected<std::unique_ptr<Call>, Status>> start_call(
      std::string method, CallOptions options = {});

  // False once the current connection is lost; the next call connects again.
  bool connected() const;
  const ChannelOptions& options() const { return options_; }

 private:
  struct Shared;
  Channel(boost::asio::any_io_executor strand, Connector connector, ChannelOptions options);
  boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, ConnectError>>
  ensure_connection();
  boost::asio::awaitable<tl::expected<std::shared_ptr<Connection>, ConnectError>> open_connection();

  boost::asio::any_io_executor strand_;
  Connector connector_;
  ChannelOptions options_;
  // Replaced on the strand; `connected` reads it from anywhere.
  mutable std::mutex connection_mutex_;
  std::shared_ptr<Connection> connection_;
  bool connecting_ = false;
  std::shared_ptr<Shared> shared_;
};

// Checks request metadata against what HTTP/2 and gRPC allow: lower-case token keys that are
// not reserved, and for text values visible ASCII without leading or trailing white space.
bool valid_metadata(const Metadata& metadata);

}  // namespace rpc
