/*
 * Runs gRPC calls from the client side over one shared connection, opened when a call finds none
 * usable. Work on streams and on the choice of connection is wrapped in lambdas that hop to the
 * channel's strand, and the result comes back on the caller's executor. A call goes from
 * start_call through ensure_connection and submit to a Call, which shares ownership of the
 * connection and the stream; unary drives that same Call through one request and one response.
 * Coroutines that must wait sleep on wake timers and test their condition again after each wake.
 */
#include "lib/grpc/channel.h"

#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lib/async/hop.h"
#include "lib/grpc/connection.h"

namespace rpc {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Writers wait while more than this is queued. It is tested after a message is appended, so it
// does not cap the size of one message.
constexpr std::size_t kMaxQueuedWrite = 1024 * 1024;

// Upper case is refused because HTTP/2 field names are lower case.
bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Prefixes the gRPC message head: a zero byte for "not compressed", then the length as four
// big-endian bytes. A message of 300 bytes starts 00 00 00 01 2C.
std::string frame(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 5);
  const auto n = static_cast<std::uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

// Runs `body` on the strand and hands its result back to the caller's executor; a cancellation
// of the caller reaches the body.
template <typename T, typename F>
asio::awaitable<T> on_strand(asio::any_io_executor strand, F body) {
  // `body` is a parameter, so it lives in this coroutine's frame: a lambda coroutine reads its
  // captures through the lambda object, which must outlast the run.
  auto hopped = async::hop(std::move(strand), body());
  co_return co_await std::move(hopped);
}

// Stands in when a stream ended with OK, since an OK status cannot be handed out as an error.
Status closed_status() {
  return Status::make(StatusCode::Internal, "call already ended");
}

}  // namespace

// One bad entry refuses the whole set. Names that gRPC or HTTP sets itself are refused, so a
// caller cannot override or duplicate them.
bool valid_metadata(const Metadata& metadata) {
  for (const auto& [key, value] : metadata) {
    if (key.empty() || key.size() > 1024) return false;
    for (char c : key) {
      if (!token_char(c)) return false;
    }
    if (key.rfind("grpc-", 0) == 0 || key == "te" || key == "content-type" || key == "user-agent" ||
        key == "connection" || key == "host") {
      return false;
    }
    // gRPC carries "-bin" values base64-encoded, so the text rules below, the length cap included,
    // are not applied to them. A key that is just "-bin" counts as text.
    if (key.size() > 4 && key.substr(key.size() - 4) == "-bin") continue;
    if (value.size() > 8192) return false;
    // gRPC's text values are visible ASCII and space; HTTP/2 peers strip or refuse white space
    // at either end.
    for (char c : value) {
      // Bytes of 0x80 and above fail whether char is signed or not: 0xC3 is either -61, below
      // 0x20, or 195, above 0x7E.
      if (c < 0x20 || c > 0x7E) return false;
    }
    if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  }
  return true;
}

struct Channel::Shared {
  explicit Shared(asio::any_io_executor ex, std::shared_ptr<async::Clock> clock)
      : connect_wake(ex, std::move(clock)) {}
  // Wakes the coroutines that wait in ensure_connection while another one is connecting.
  ClockTimer connect_wake;
};

// `shared_` reads the clock from `options_`, because `options` has been moved from by then;
// `options_` must therefore stay declared before `shared_` in the class.
Channel::Channel(asio::any_io_executor strand, Connector connector, ChannelOptions options)
    : strand_(strand),
      connector_(std::move(connector)),
      options_(std::move(options)),
      shared_(std::make_shared<Shared>(strand, options_.clock)) {}

// The last owner may let go on any thread, so the connection is failed on its strand. The posted
// lambda keeps it alive until then.
Channel::~Channel() {
  if (auto connection = std::move(connection_)) {
    asio::post(strand_, [connection] { connection->fail("channel closed"); });
  }
}

// Connects once up front, so the caller hears a ConnectError here and not on the first call. The
// channel must already be in a shared_ptr when the body runs, as ensure_connection calls
// shared_from_this.
asio::awaitable<tl::expected<std::shared_ptr<Channel>, ConnectError>> Channel::connect(
    Connector connector, ChannelOptions options) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  std::shared_ptr<Channel> channel(new Channel(strand, std::move(connector), std::move(options)));
  // Lambdas are named before any co_await: GCC 12 destroys lambda temporaries of a co_await
  // expression twice.
  auto body = [channel]() { return channel->ensure_connection(); };
  auto hopped =
      on_strand<tl::expected<std::shared_ptr<Connection>, ConnectError>>(strand, std::move(body));
  auto connected = co_await std::move(hopped);
  if (!connected) co_return tl::unexpected(connected.error());
  co_return channel;
}

// May be asked off the strand, hence the mutex, which also guards the store in ensure_connection.
// False is not final: the next call tries to connect again.
bool Channel::connected() const {
  std::lock_guard lock(connection_mutex_);
  return connection_ && connection_->usable();
}

asio::awaitable<tl::expected<std::shared_ptr<Connection>, ConnectError>>
Channel::open_connection() {
  ClockTimer limit(strand_, options_.clock);
  const auto deadline = options_.clock->now() + options_.connect_timeout;
  auto connecting = connector_();
  auto expiry = limit.wait_until(deadline);
  // The first to finish cancels the other. An error returned by the connector also finishes the
  // race, as index 0, so a refused connection is reported without waiting for the limit; index 1
  // means the time ran out.
  auto either = std::move(connecting) || std::move(expiry);
  auto outcome = co_await std::move(either);
  if (outcome.index() == 1) {
    co_return tl::unexpected(ConnectError{"connect timed out", {}, true});
  }
  auto transport = std::move(std::get<0>(outcome));
  if (!transport) co_return tl::unexpected(transport.error());
  auto connection = std::make_shared<Connection>(strand_, std::move(*transport), options_);
  connection->start();
  co_return connection;
}

// Lets one coroutine connect at a time. It must run on the strand: nothing suspends between the
// test of `connecting_` and setting it, so two callers cannot both pass. Waiters share a success
// but not a failure: if three wait and the attempt fails, one of them tries next while the others
// wait again.
asio::awaitable<tl::expected<std::shared_ptr<Connection>, ConnectError>>
Channel::ensure_connection() {
  auto self = shared_from_this();
  while (connecting_) co_await shared_->connect_wake.wait();
  if (connection_ && connection_->usable()) co_return connection_;
  connecting_ = true;
  // Clears the flag on every way out, including an exception from a cancelled connect; left set,
  // it would make later calls wait for ever. `done` is declared after `self`, so it is destroyed
  // while the channel is still alive.
  struct Done {
    Channel* channel;
    ~Done() {
      channel->connecting_ = false;
      channel->shared_->connect_wake.cancel();
    }
  } done{this};
  auto opened = co_await open_connection();
  if (!opened) co_return tl::unexpected(opened.error());
  {
    // Held for the store only, never across a co_await. The store precedes the wake in `done`, so
    // waiters find the new connection.
    std::lock_guard lock(connection_mutex_);
    connection_ = *opened;
  }
  co_return *opened;
}

namespace {

// What the strand hands back to start_call, which builds the Call from it on the caller's side.
struct StartedCall {
  std::shared_ptr<Connection> connection;
  std::shared_ptr<StreamState> stream;
};

}  // namespace

// Every early return drops `call`, whose destructor resets a stream that has not finished.
asio::awaitable<tl::expected<UnaryResponse, Status>> Channel::unary(std::string method,
                                                                    std::string request,
                                                                    CallOptions options) {
  auto self = shared_from_this();
  auto call = co_await start_call(std::move(method), std::move(options));
  if (!call) co_return tl::unexpected(call.error());
  auto& c = **call;
  if (auto w = co_await c.write(std::move(request)); !w) co_return tl::unexpected(w.error());
  if (auto w = co_await c.writes_done(); !w) co_return tl::unexpected(w.error());
  auto first = co_await c.read();
  if (!first) co_return tl::unexpected(first.error());
  if (!*first) co_return tl::unexpected(Status::make(StatusCode::Internal, "no response message"));
  // The second read is needed even after a good message: the server's status comes last, and a
  // failure there must fail the call.
  auto end = co_await c.read();
  if (!end) co_return tl::unexpected(end.error());
  if (*end) {
    c.cancel();
    co_return tl::unexpected(Status::make(StatusCode::Internal, "more than one response message"));
  }
  UnaryResponse response;
  response.message = std::move(**first);
  // Reached only after an empty read, which means the stream has finished with OK, so the trailers
  // are in.
  response.headers = c.stream_->headers;
  response.trailers = c.stream_->status.trailers;
  co_return response;
}

asio::awaitable<tl::expected<std::unique_ptr<Call>, Status>> Channel::start_call(
    std::string method, CallOptions options) {
  auto self = shared_from_this();
  // Checked before the hop, so bad metadata never causes a connection to be opened.
  if (!valid_metadata(options.metadata)) {
    co_return tl::unexpected(Status::make(StatusCode::Internal, "invalid request metadata"));
  }
  auto body = [self, method = std::move(method),
               options =
                   std::move(options)]() -> asio::awaitable<tl::expected<StartedCall, Status>> {
    auto connection = co_await self->ensure_connection();
    if (!connection) {
      co_return tl::unexpected(Status::make(StatusCode::Unavailable, connection.error().message));
    }
    auto conn = *connection;
    auto stream = std::make_shared<StreamState>(self->strand_, self->options_.clock);
    stream->skip_oversized = options.skip_oversized;
    if (auto submitted = conn->submit(stream, method, options); !submitted) {
      co_return tl::unexpected(submitted.error());
    }
    if (options.timeout) {
      // Counted from after the connect and submit: with a timeout of 5 s and a connect that took 2
      // s, this deadline falls 7 s after the call began.
      const auto deadline = self->options_.clock->now() + *options.timeout;
      auto watch = [conn, stream, deadline]() -> asio::awaitable<void> {
        // The stream may have ended by the time this resumes; the second test keeps its real
        // status from being followed by a reset.
        if (co_await stream->deadline.wait_until(deadline) && !stream->finished) {
          conn->reset(stream, Status::make(StatusCode::DeadlineExceeded, "Deadline Exceeded"));
        }
      };
      // The lambda itself is passed, not the awaitable it returns, so co_spawn keeps its captures
      // alive while the watch runs.
      asio::co_spawn(self->strand_, std::move(watch), asio::detached);
    }
    co_return StartedCall{conn, stream};
  };
  auto hopped = on_strand<tl::expected<StartedCall, Status>>(strand_, std::move(body));
  auto started = co_await std::move(hopped);
  if (!started) co_return tl::unexpected(started.error());
  co_return std::unique_ptr<Call>(new Call(started->connection, started->stream));
}

Call::Call(std::shared_ptr<Connection> connection, std::shared_ptr<StreamState> stream)
    : connection_(std::move(connection)), stream_(std::move(stream)) {}

// The lambda owns copies of both pointers because the Call is gone when it runs. `finished` is
// tested there, on the strand, since the stream may end before the post is served.
Call::~Call() {
  asio::post(connection_->strand(), [connection = connection_, stream = stream_] {
    if (!stream->finished) {
      connection->reset(stream, Status::make(StatusCode::Cancelled, "Cancelled"));
      return;
    }
    connection->discard(*stream);
  });
}

// Returns before the reset has happened. On a finished stream it does nothing, so the status the
// server gave stands.
void Call::cancel() {
  asio::post(connection_->strand(), [connection = connection_, stream = stream_] {
    if (!stream->finished)
      connection->reset(stream, Status::make(StatusCode::Cancelled, "Cancelled"));
  });
}

// Queues the whole message, then waits while too much is unsent. Cancelling that wait does not
// withdraw the message, so writing it again would send it twice. The local copies keep the stream
// alive if the Call is dropped meanwhile.
asio::awaitable<tl::expected<void, Status>> Call::write(std::string message) {
  auto connection = connection_;
  auto stream = stream_;
  auto body = [connection, stream,
               message = std::move(message)]() -> asio::awaitable<tl::expected<void, Status>> {
    if (stream->finished)
      co_return tl::unexpected(stream->status.ok() ? closed_status() : stream->status);
    if (stream->out_eof)
      co_return tl::unexpected(Status::make(StatusCode::Internal, "write after writes done"));
    stream->out.append(frame(message));
    connection->resume(*stream);
    // A 3 MiB message on an empty stream is queued at once, and its writer resumes when at most 1
    // MiB is left or the stream ends.
    while (stream->pending_out() > kMaxQueuedWrite && !stream->finished) {
      co_await stream->write_wake.wait();
    }
    if (stream->finished && !stream->status.ok()) co_return tl::unexpected(stream->status);
    co_return tl::expected<void, Status>{};
  };
  auto hopped = on_strand<tl::expected<void, Status>>(connection->strand(), std::move(body));
  co_return co_await std::move(hopped);
}

// May be repeated, and succeeds on a stream that already ended with OK. The flag is set before
// resume, so the connection looks at the stream with the end already marked.
asio::awaitable<tl::expected<void, Status>> Call::writes_done() {
  auto connection = connection_;
  auto stream = stream_;
  auto body = [connection, stream]() -> asio::awaitable<tl::expected<void, Status>> {
    if (stream->finished && !stream->status.ok()) co_return tl::unexpected(stream->status);
    stream->out_eof = true;
    connection->resume(*stream);
    co_return tl::expected<void, Status>{};
  };
  auto hopped = on_strand<tl::expected<void, Status>>(connection->strand(), std::move(body));
  co_return co_await std::move(hopped);
}

namespace {

// A message on its way from the strand to a reader. A read cancelled just as its message came
// drops the delivery unopened: the message then goes back to the call, and the next read gets
// it first, so the call loses nothing.
class Delivery {
 public:
  Delivery() = default;
  Delivery(Incoming message, std::shared_ptr<StreamState> stream)
      : message_(std::move(message)), stream_(std::move(stream)) {}
  // Moving empties the source's `stream_`, so only the newest holder can put the message back.
  Delivery(Delivery&& other) noexcept = default;
  Delivery& operator=(Delivery&& other) noexcept {
    if (this != &other) {
      // The message held until now is still undelivered, so it goes back before it is overwritten.
      put_back();
      message_ = std::move(other.message_);
      stream_ = std::move(other.stream_);
    }
    return *this;
  }
  ~Delivery() { put_back(); }

  Incoming take() && {
    // Letting go of the stream marks the message as delivered: the destructor then has nothing to
    // put back.
    stream_.reset();
    return std::move(message_);
  }

 private:
  void put_back() {
    if (!stream_) return;
    std::lock_guard lock(stream_->returned_mutex);
    // To the front, because it is older than what is still queued. After a discard no reader is
    // left to want it.
    if (!stream_->discarded) stream_->returned.push_front(std::move(message_));
    stream_.reset();
  }

  Incoming message_;
  std::shared_ptr<StreamState> stream_;
};

std::optional<Incoming> take_returned(StreamState& stream) {
  std::lock_guard lock(stream.returned_mutex);
  if (stream.returned.empty()) return std::nullopt;
  auto message = std::move(stream.returned.front());
  stream.returned.pop_front();
  return message;
}

// The bytes a queued message holds against the call's credit: a skipped one, its head only.
std::size_t queued_cost(const Incoming& message) {
  // A message of 100 bytes gives back 105, its 5-byte head included.
  return message.skipped_size ? message.bytes.size() : message.bytes.size() + 5;
}

}  // namespace

// A cancelled read leaves the call as it is: only cancel, the deadline, the server's end or
// dropping the call ends it.
asio::awaitable<tl::expected<std::optional<Incoming>, Status>> Call::next() {
  auto connection = connection_;
  auto stream = stream_;
  using Result = tl::expected<std::optional<Delivery>, Status>;
  auto body = [connection, stream]() -> asio::awaitable<Result> {
    // Returned messages come before queued ones to keep the order. Their credit was released when
    // they first left the queue, so it is not released again.
    if (auto message = take_returned(*stream)) {
      co_return std::optional<Delivery>(Delivery(std::move(*message), stream));
    }
    for (;;) {
      // Looked at before `finished`, so messages that arrived ahead of the end are still read
      // before the status is reported.
      if (!stream->messages.empty()) {
        Incoming message = std::move(stream->messages.front());
        stream->messages.pop_front();
        connection->release(*stream, queued_cost(message));
        co_return std::optional<Delivery>(Delivery(std::move(message), stream));
      }
      if (stream->finished) {
        if (stream->status.ok()) co_return std::optional<Delivery>();
        co_return tl::unexpected(stream->status);
      }
      co_await stream->read_wake.wait();
    }
  };
  // Named before awaiting: GCC 12 destroys some temporaries of a co_await expression twice.
  auto strand = connection->strand();
  auto hopped = on_strand<Result>(std::move(strand), std::move(body));
  auto outcome = co_await std::move(hopped);
  if (!outcome) co_return tl::unexpected(std::move(outcome.error()));
  if (!*outcome) co_return std::optional<Incoming>();
  // A caller cancelled while the message was on its way will not look at it: keep it for the
  // next read.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    // The throw destroys `outcome`, and its Delivery puts the message back. Nothing suspends
    // between this test and take, so no cancellation can slip in between.
    throw boost::system::system_error(asio::error::operation_aborted);
  }
  co_return std::optional<Incoming>(std::move(**outcome).take());
}

// An empty optional is the end of a call that finished with OK. Messages skipped as oversized are
// passed over silently; next shows them.
asio::awaitable<tl::expected<std::optional<std::string>, Status>> Call::read() {
  for (;;) {
    auto next_one = next();
    auto item = co_await std::move(next_one);
    if (!item) co_return tl::unexpected(std::move(item.error()));
    if (!*item) co_return std::optional<std::string>();
    if ((*item)->skipped_size) continue;
    co_return std::optional<std::string>(std::move((*item)->bytes));
  }
}

// Waits for the headers or the end, on the same timer as next. Headers that did arrive are
// returned even if the call failed later; a failure is reported only when none came.
asio::awaitable<tl::expected<Metadata, Status>> Call::headers() {
  auto connection = connection_;
  auto stream = stream_;
  auto body = [stream]() -> asio::awaitable<tl::expected<Metadata, Status>> {
    while (!stream->headers_done && !stream->finished) co_await stream->read_wake.wait();
    if (!stream->headers_done && !stream->status.ok()) co_return tl::unexpected(stream->status);
    co_return stream->headers;
  };
  auto hopped = on_strand<tl::expected<Metadata, Status>>(connection->strand(), std::move(body));
  co_return co_await std::move(hopped);
}

}  // namespace rpc
