// One HTTP/2 connection of a channel and the state of its streams. Everything here runs on the
// channel's strand.
#pragma once

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "lib/grpc/channel.h"
#include "lib/grpc/clock_timer.h"

namespace rpc {

struct StreamState {
  StreamState(boost::asio::any_io_executor ex, std::shared_ptr<async::Clock> clock)
      : read_wake(ex, clock), write_wake(ex, clock), deadline(ex, std::move(clock)) {}

  std::int32_t id = -1;
  // Request side: framed messages not yet taken by nghttp2.
  std::string out;
  std::size_t out_offset = 0;
  bool out_eof = false;
  bool deferred = false;

  // Response side.
  Metadata headers;
  bool headers_done = false;
  bool in_trailers = false;
  Metadata trailers;
  std::size_t header_bytes = 0;
  int http_status = 0;
  std::string in;  // bytes of the message being assembled
  bool skip_oversized = false;
  std::size_t skip_left = 0;  // bytes of a skipped message still to come
  Incoming skipping;          // its head and size
  std::deque<Incoming> messages;
  std::size_t queued_bytes = 0;
  std::size_t held_window = 0;  // received bytes whose stream credit is held back
  // Messages handed to readers that were cancelled before they took them; the next read returns
  // them first. Guarded by `returned_mutex`: a reader drops its message on its own executor, and
  // the next read may start before anything posted to the strand has run.
  std::mutex returned_mutex;
  std::deque<Incoming> returned;
  bool discarded = false;  // unread messages were dropped with the call

  bool closed = false;    // the HTTP/2 stream is gone
  bool finished = false;  // the call has its final status
  Status status;

  ClockTimer read_wake;
  ClockTimer write_wake;
  ClockTimer deadline;

  std::size_t pending_out() const { return out.size() - out_offset; }
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::any_io_executor strand, std::unique_ptr<Transport> transport,
             const ChannelOptions& options);
  ~Connection();

  void start();
  // Safe from any thread; changes only on the strand.
  bool usable() const { return !dead_ && !draining_; }
  bool dead() const { return dead_; }
  boost::asio::any_io_executor strand() const { return strand_; }
  const ChannelOptions& options() const { return options_; }

  // Opens a stream for `method`; the request body is what `stream->out` holds and is still
  // to hold. Fails with the status to give the caller.
  tl::expected<void, Status> submit(const std::shared_ptr<StreamState>& stream,
                                    const std::string& method, const CallOptions& options);
  // More request bytes are queued or the request side is closed.
  void resume(StreamState& stream);
  // Resets the stream with CANCEL and ends the call with `status`.
  void reset(const std::shared_ptr<StreamState>& stream, Status status);
  // The reader took `size` bytes of messages: give their flow-control credit back.
  void release(StreamState& stream, std::size_t size);
  // Drops the unread messages of a call that nobody will read.
  void discard(StreamState& stream);
  // Ends every call with Unavailable and closes the transport.
  void fail(const std::string& reason);

  static void finish(StreamState& stream, Status status);

 private:
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t,
                       const std::uint8_t*, std::size_t, std::uint8_t, void*);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame*, void*);
  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*,
                           std::size_t, void*);
  static int on_stream_close(nghttp2_session*, std::int32_t, std::uint32_t, void*);
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t*, std::size_t,
                           std::uint32_t*, nghttp2_data_source*, void*);

  boost::asio::awaitable<void> reader();
  boost::asio::awaitable<void> writer();
  boost::asio::awaitable<void> keepalive();
  void notify_write() { write_wake_.cancel(); }
  void on_stream_data(StreamState& stream, const std::uint8_t* data, std::size_t size);
  // Drops what of a skipped message `stream.in` holds from `offset` on; the bytes taken.
  static std::size_t skip_some(StreamState& stream, std::size_t offset);
  void give_credit(StreamState& stream, std::size_t size);
  StreamState* find(std::int32_t id);

  boost::asio::any_io_executor strand_;
  std::unique_ptr<Transport> transport_;
  ChannelOptions options_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  std::atomic<bool> dead_{false};
  std::atomic<bool> draining_{false};
  ClockTimer write_wake_;
  ClockTimer keepalive_timer_;
  async::SteadyTime last_received_;
  bool ping_outstanding_ = false;
};

}  // namespace rpc
