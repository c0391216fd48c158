/*
 * Runs one HTTP/2 connection that carries many gRPC calls. Three coroutines on one strand share
 * the nghttp2 session: the reader feeds it received bytes, the writer sends whatever frames it has
 * ready, and the keep-alive loop pings a silent server. Feeding the session runs the static
 * callbacks, which collect headers, cut DATA into messages and settle each call's status. Code
 * that queues a frame must wake the writer afterwards, or the frame waits for some other wake-up.
 * Any fatal error goes through `fail`, which ends the open calls and lets the loops stop.
 */
#include "lib/grpc/connection.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "lib/secret/encoding.h"

namespace rpc {

namespace asio = boost::asio;

namespace {

// Serves in both directions: it is announced to the server in SETTINGS, enforced on what arrives
// in `on_header`, and set as nghttp2's limit for request headers.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;
// Complete messages of one call that may wait for its reader before that call's server side is
// made to wait too. Other calls on the connection are never held back by it.
constexpr std::size_t kQueuedCreditLimit = 1024 * 1024;
// Small frames are gathered up to about this size before one transport write. The check comes
// before each append, so a batch can exceed it by one chunk.
constexpr std::size_t kWriteBatch = 64 * 1024;
// HTTP/2 never lets a window shrink below its initial 65,535 bytes, nor grow past 2^31 - 1.
constexpr std::uint32_t kMinWindow = 65'535;
constexpr std::uint32_t kMaxWindow = 0x7fff'ffff;

// The upper bound also keeps the cast to a signed value lossless. A requested 0 becomes 65,535,
// and 4,000,000,000 becomes 2,147,483,647.
std::int32_t window(std::uint32_t requested) {
  return static_cast<std::int32_t>(std::clamp(requested, kMinWindow, kMaxWindow));
}

// "application/grpc", "application/grpc+proto", "application/grpc; charset=..." and so on.
bool grpc_content_type(std::string_view value) {
  constexpr std::string_view kType = "application/grpc";
  if (value.size() < kType.size()) return false;
  for (std::size_t i = 0; i < kType.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(value[i])) != kType[i]) return false;
  }
  // The character after the prefix matters: "application/grpc-web" is a different protocol and is
  // refused because '-' follows.
  return value.size() == kType.size() || value[kType.size()] == '+' || value[kType.size()] == ';';
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// gRPC peers may drop the padding of binary metadata.
std::string decode_binary(std::string_view text) {
  // Restores the padding before decoding: "YWI" has three characters and gets one '='. Text that
  // still does not decode yields an empty value, not an error.
  std::string padded(text);
  while (padded.size() % 4 != 0) padded.push_back('=');
  auto decoded = secret::base64_decode(padded);
  if (!decoded) return {};
  return {reinterpret_cast<const char*>(decoded->data()), decoded->size()};
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two characters after the '%'. In "a%20b" the '%' is at index 1, "20" parses
    // as 32 (a space), and the loop goes on at 'b'. A malformed escape such as "%zz" or a trailing
    // "%2" is copied as it stands, so a bad message never costs the caller the status.
    if (text[i] == '%' && i + 2 < text.size()) {
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
      if (ec == std::errc() && ptr == text.data() + i + 3) {
        out.push_back(static_cast<char>(value));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

StatusCode from_http_status(int status) {
  switch (status) {
    case 400:
      return StatusCode::Internal;
    case 401:
      return StatusCode::Unauthenticated;
    case 403:
      return StatusCode::PermissionDenied;
    case 404:
      return StatusCode::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return StatusCode::Unavailable;
    default:
      return StatusCode::Unknown;
  }
}

StatusCode from_reset_code(std::uint32_t code) {
  switch (code) {
    // HTTP/2 promises that a refused stream was not processed at all, which is why this one maps
    // to the status that invites a retry.
    case NGHTTP2_REFUSED_STREAM:
      return StatusCode::Unavailable;
    case NGHTTP2_CANCEL:
      return StatusCode::Cancelled;
    case NGHTTP2_ENHANCE_YOUR_CALM:
      return StatusCode::ResourceExhausted;
    case NGHTTP2_INADEQUATE_SECURITY:
      return StatusCode::PermissionDenied;
    default:
      return StatusCode::Internal;
  }
}

Status status_from_trailers(StreamState& s) {
  Status status;
  const std::string* code = find_metadata(s.trailers, "grpc-status");
  if (!code) {
    // Zero means that no ":status" was recorded, so there is no HTTP status to report and the
    // generic message below is used.
    if (s.http_status != 200 && s.http_status != 0) {
      return Status::make(from_http_status(s.http_status),
                          "HTTP status " + std::to_string(s.http_status));
    }
    // The server answered as HTTP but never said how the call ended.
    return Status::make(StatusCode::Unknown, "missing grpc-status");
  }
  int value = 0;
  auto [ptr, ec] = std::from_chars(code->data(), code->data() + code->size(), value);
  // The whole text must be a number from 0 to 16, the codes gRPC defines. "5" is accepted, while
  // "5x", "-1" and "17" become Unknown; the message and details are still kept.
  if (ec != std::errc() || ptr != code->data() + code->size() || value < 0 || value > 16) {
    status.code = StatusCode::Unknown;
  } else {
    status.code = static_cast<StatusCode>(value);
  }
  if (const auto* message = find_metadata(s.trailers, "grpc-message")) {
    status.message = percent_decode(*message);
  }
  if (const auto* details = find_metadata(s.trailers, "grpc-status-details-bin")) {
    // Already raw bytes here, since `on_header` decodes "-bin" values as they arrive.
    status.details = *details;
  }
  status.trailers = s.trailers;
  return status;
}

// The status of a response that is not a gRPC answer, as gRPC maps HTTP statuses; nullopt
// when it is one. A header block that ends the call with its own grpc-status speaks for itself.
std::optional<Status> not_grpc(const StreamState& s, bool trailers_only) {
  if (trailers_only && find_metadata(s.trailers, "grpc-status")) return std::nullopt;
  if (s.http_status != 200) {
    return Status::make(from_http_status(s.http_status),
                        "HTTP status " + std::to_string(s.http_status));
  }
  // `on_frame_recv` has moved a trailers-only block from `headers` to `trailers` before asking, so
  // the content type must be looked up where the block now is.
  const auto* type = find_metadata(trailers_only ? s.trailers : s.headers, "content-type");
  if (!type || !grpc_content_type(*type)) {
    return Status::make(StatusCode::Unknown, "response content-type is not application/grpc");
  }
  return std::nullopt;
}

std::string timeout_header(std::chrono::nanoseconds timeout) {
  using namespace std::chrono;
  // Rounds up to a whole millisecond, so a short timeout is not sent as zero: 1 ns becomes 1 ms
  // and 1.5 ms becomes 2 ms. A negative timeout is sent as 0.
  auto ms = duration_cast<milliseconds>(timeout + milliseconds(1) - nanoseconds(1)).count();
  if (ms < 0) ms = 0;
  // gRPC allows at most eight digits, so larger values move to a coarser unit, with one added so
  // that the server's limit is not shorter than ours. 100,000,000 ms is one digit too long and
  // goes out as "100001S".
  if (ms <= 99'999'999) return std::to_string(ms) + "m";
  auto s = ms / 1000 + 1;
  if (s <= 99'999'999) return std::to_string(s) + "S";
  return std::to_string(std::min<long long>(s / 3600 + 1, 99'999'999)) + "H";
}

// Without the no-copy flags nghttp2 copies both strings when the request is submitted, so they
// need to live only until then. The const_cast just satisfies the C struct.
nghttp2_nv make_nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
          value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Connection::Connection(asio::any_io_executor strand, std::unique_ptr<Transport> transport,
                       const ChannelOptions& options)
    : strand_(strand),
      transport_(std::move(transport)),
      options_(options),
      write_wake_(strand, options.clock),
      keepalive_timer_(strand, options.clock),
      last_received_(options.clock->now()) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // Credit goes back only as the reader takes messages, so a slow reader slows the server.
  // The connection's credit goes back as bytes come off the wire; a stream's only as its reader
  // takes them, so a slow reader slows its own call and no other.
  nghttp2_option_set_no_auto_window_update(option, 1);
  nghttp2_option_set_max_send_header_block_length(option, kMaxHeaderBytes);
  // Passing `this` as user data is how the static callbacks get back to the connection, so the
  // object must not move while the session exists.
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // The window in SETTINGS applies to each stream. HTTP/2 has no setting for the connection's own
  // window, which is why it is raised separately below, as stream 0. Both are only queued here and
  // go out once the writer runs.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(kMaxHeaderBytes)},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
       static_cast<std::uint32_t>(window(options.stream_window))},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // Large windows let a big message (a network map of megabytes) arrive in one round trip.
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        window(options.connection_window));
}

Connection::~Connection() {
  if (session_) nghttp2_session_del(session_);
}

// The connection must already be owned by a shared_ptr. Each loop then holds a reference of its
// own, so dropping the last outside reference does not end the connection; the loops let go after
// `dead_` is set.
void Connection::start() {
  auto self = shared_from_this();
  asio::co_spawn(
      strand_, [self]() { return self->reader(); }, asio::detached);
  asio::co_spawn(
      strand_, [self]() { return self->writer(); }, asio::detached);
  if (options_.keepalive_interval.count() > 0) {
    asio::co_spawn(
        strand_, [self]() { return self->keepalive(); }, asio::detached);
  }
}

StreamState* Connection::find(std::int32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

// The first status wins, so a stream reset locally keeps its reason when the close callback comes
// later. Waiters on the read, write and deadline timers are woken to see the result. The stream
// stays in `streams_` until nghttp2 reports it closed or the whole connection fails.
void Connection::finish(StreamState& stream, Status status) {
  if (stream.finished) return;
  stream.finished = true;
  stream.status = std::move(status);
  stream.read_wake.cancel();
  stream.write_wake.cancel();
  stream.deadline.cancel();
}

void Connection::fail(const std::string& reason) {
  // Several loops can notice the same breakdown; only the first reason reaches the calls.
  if (dead_) return;
  dead_ = true;
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, stream] : streams) {
    stream->closed = true;
    finish(*stream, Status::make(StatusCode::Unavailable, reason));
  }
  transport_->close();
  write_wake_.cancel();
  keepalive_timer_.cancel();
}

tl::expected<void, Status> Connection::submit(const std::shared_ptr<StreamState>& stream,
                                              const std::string& method,
                                              const CallOptions& options) {
  if (!usable()) return tl::unexpected(Status::make(StatusCode::Unavailable, "connection closed"));
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"},
      {":scheme", options_.scheme},
      {":path", method},
      {":authority", options_.authority},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  if (options.timeout) fields.emplace_back("grpc-timeout", timeout_header(*options.timeout));
  for (const auto& [key, value] : options.metadata) {
    // Binary metadata travels as base64 without padding, the counterpart of `decode_binary` on the
    // way in.
    if (ends_with(key, "-bin")) {
      auto text = secret::base64_encode(
          {reinterpret_cast<const std::uint8_t*>(value.data()), value.size()});
      while (!text.empty() && text.back() == '=') text.pop_back();
      fields.emplace_back(key, std::move(text));
    } else {
      fields.emplace_back(key, value);
    }
  }
  std::vector<nghttp2_nv> nva;
  for (const auto& [name, value] : fields) nva.push_back(make_nv(name, value));
  nghttp2_data_provider provider{};
  // nghttp2 keeps this raw pointer and hands it to `read_body` later. The entry in `streams_`
  // added below owns the stream until it closes, which keeps the pointer valid.
  provider.source.ptr = stream.get();
  provider.read_callback = &Connection::read_body;
  const std::int32_t id =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, stream.get());
  if (id < 0) {
    // Stream ids exhausted: this connection takes no more calls.
    draining_ = true;
    return tl::unexpected(Status::make(StatusCode::Unavailable, "no stream available"));
  }
  stream->id = id;
  streams_[id] = stream;
  notify_write();
  return {};
}

// Call this after adding request bytes or setting `out_eof`. Once `read_body` has deferred,
// nghttp2 does not ask that stream for data again until it is resumed, so waking the writer alone
// would send nothing.
void Connection::resume(StreamState& stream) {
  if (dead_ || stream.closed) return;
  if (stream.deferred) {
    stream.deferred = false;
    nghttp2_session_resume_data(session_, stream.id);
  }
  notify_write();
}

void Connection::reset(const std::shared_ptr<StreamState>& stream, Status status) {
  // An id is assigned only by a successful `submit`; without one, or after closing, there is
  // nothing to reset on the wire. The local cleanup below happens in either case.
  if (!stream->closed && !dead_ && stream->id >= 0) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_CANCEL);
    notify_write();
  }
  discard(*stream);
  finish(*stream, std::move(status));
}

void Connection::discard(StreamState& stream) {
  // The connection had its credit back when these bytes arrived; the stream is gone or going.
  {
    // The flag and the emptied list change under one lock, so another thread holding the mutex
    // sees both changes or neither.
    std::lock_guard lock(stream.returned_mutex);
    stream.discarded = true;
    stream.returned.clear();
  }
  stream.messages.clear();
  stream.queued_bytes = 0;
  stream.held_window = 0;
}

void Connection::give_credit(StreamState& stream, std::size_t size) {
  if (dead_ || size == 0 || stream.closed) return;
  // Returns credit for the stream alone, since `on_data_chunk` has already returned the
  // connection's share. The writer is woken because this may produce a WINDOW_UPDATE frame.
  nghttp2_session_consume_stream(session_, stream.id, size);
  notify_write();
}

void Connection::release(StreamState& stream, std::size_t size) {
  // The minimum stops the unsigned count from wrapping when `discard` has already zeroed it. With
  // 1.5 MiB queued, releasing 0.25 MiB leaves 1.25 MiB and returns nothing; releasing another 0.25
  // MiB reaches the 1 MiB limit, and all held credit goes back at once.
  stream.queued_bytes -= std::min(size, stream.queued_bytes);
  if (stream.queued_bytes <= kQueuedCreditLimit && stream.held_window > 0) {
    give_credit(stream, stream.held_window);
    stream.held_window = 0;
  }
}

// Consumes what it can of an oversized message and returns the count. If 200 head bytes are kept
// and 100 more arrive, 56 are appended and 44 dropped. When the last byte has passed, the head is
// queued like a message, in its place in the order.
std::size_t Connection::skip_some(StreamState& stream, std::size_t offset) {
  const std::size_t n = std::min(stream.skip_left, stream.in.size() - offset);
  auto& head = stream.skipping.bytes;
  const std::size_t kept = std::min(n, Incoming::kSkippedHeadBytes - head.size());
  head.append(stream.in, offset, kept);
  stream.skip_left -= n;
  if (stream.skip_left == 0) {
    stream.queued_bytes += head.size();
    stream.messages.push_back(std::move(stream.skipping));
    stream.skipping = {};
  }
  return n;
}

void Connection::on_stream_data(StreamState& stream, const std::uint8_t* data, std::size_t size) {
  stream.in.append(reinterpret_cast<const char*>(data), size);
  std::size_t offset = 0;
  std::size_t completed = 0;
  bool delivered = false;
  for (;;) {
    if (stream.skip_left > 0) {
      offset += skip_some(stream, offset);
      if (stream.skip_left > 0) break;
      delivered = true;
      continue;
    }
    // A gRPC message starts with a five-byte prefix, one flag byte and a four-byte length. A
    // prefix cut by a chunk boundary waits in `in` for the next chunk.
    if (stream.in.size() - offset < 5) break;
    const auto* p = reinterpret_cast<const std::uint8_t*>(stream.in.data() + offset);
    // The length is big-endian: bytes 0, 0, 1, 2 give 258. Widening to 32 unsigned bits first
    // keeps the shift by 24 out of the sign bit.
    const std::uint32_t length = (std::uint32_t{p[1]} << 24) | (std::uint32_t{p[2]} << 16) |
                                 (std::uint32_t{p[3]} << 8) | p[4];
    if (p[0] != 0) {
      // After either reset in this loop, the stream is finished and `on_data_chunk` drops whatever
      // still arrives for it.
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_INTERNAL_ERROR);
      finish(stream,
             Status::make(StatusCode::Internal, "compressed message without negotiated encoding"));
      return;
    }
    if (length > options_.max_receive_message_size) {
      if (stream.skip_oversized) {
        // The prefix tells where the next message starts: only this one is lost.
        stream.skip_left = length;
        stream.skipping.skipped_size = length;
        offset += 5;
        continue;
      }
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_CANCEL);
      finish(stream,
             Status::make(StatusCode::ResourceExhausted,
                          "received message larger than max (" + std::to_string(length) + " vs. " +
                              std::to_string(options_.max_receive_message_size) + ")"));
      return;
    }
    // The check above guarantees at least five bytes, so the subtraction cannot wrap. An
    // incomplete message stays buffered, prefix included, and is parsed again from the prefix when
    // more arrives.
    if (stream.in.size() - offset - 5 < length) break;
    stream.messages.push_back(Incoming{std::string(stream.in, offset + 5, length), std::nullopt});
    completed += 5 + length;
    offset += 5 + length;
    delivered = true;
  }
  stream.in.erase(0, offset);
  // Each received byte is credited to the stream once: at once while few complete messages wait
  // for the reader (so a message larger than the window still arrives), else when the reader
  // catches up. A message in assembly is bounded by the receive limit; a skipped one is never
  // held, and counts as queued only for its head.
  stream.queued_bytes += completed;
  if (stream.queued_bytes <= kQueuedCreditLimit) {
    // Credit follows the bytes of this chunk, not of the messages it completes. For a 3 MiB
    // message the earlier chunks were credited on arrival, and only the chunk that completes it is
    // held back.
    give_credit(stream, size);
  } else {
    stream.held_window += size;
  }
  if (delivered) stream.read_wake.cancel();
}

int Connection::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (auto* stream = self->find(frame->hd.stream_id)) {
    // The category separates the first response block from one that follows it, and `on_header`
    // picks the list to fill by this flag.
    stream->in_trailers = frame->headers.cat == NGHTTP2_HCAT_HEADERS;
  }
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame,
                          const std::uint8_t* name, std::size_t name_len, const std::uint8_t* value,
                          std::size_t value_len, std::uint8_t, void* user) {
  auto* self = static_cast<Connection*>(user);
  auto* stream = self->find(frame->hd.stream_id);
  if (!stream) return 0;
  // HTTP/2 counts 32 bytes of overhead for each field, so a 10-byte name with a 20-byte value
  // costs 62. Headers and trailers of a stream add up in the same total.
  stream->header_bytes += name_len + value_len + 32;
  if (stream->header_bytes > kMaxHeaderBytes) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_ENHANCE_YOUR_CALM);
    finish(*stream, Status::make(StatusCode::ResourceExhausted, "response headers too large"));
    // This error code fails the one stream; the session and its other calls go on.
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  std::string key(reinterpret_cast<const char*>(name), name_len);
  std::string text(reinterpret_cast<const char*>(value), value_len);
  if (key == ":status") {
    int code = 0;
    std::from_chars(text.data(), text.data() + text.size(), code);
    stream->http_status = code;
    return 0;
  }
  if (ends_with(key, "-bin")) text = decode_binary(text);
  (stream->in_trailers ? stream->trailers : stream->headers)
      .emplace_back(std::move(key), std::move(text));
  return 0;
}

int Connection::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* self = static_cast<Connection*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_PING:
      if (frame->hd.flags & NGHTTP2_FLAG_ACK) {
        // Clears the flag before waking the keep-alive loop, which tests it as soon as it resumes.
        self->ping_outstanding_ = false;
        self->keepalive_timer_.cancel();
      }
      break;
    case NGHTTP2_GOAWAY:
      // Calls already open are not ended here; they go on until their own streams close.
      self->draining_ = true;
      break;
    case NGHTTP2_HEADERS:
      if (auto* stream = self->find(frame->hd.stream_id)) {
        if (frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
          stream->headers_done = true;
          const bool end = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
          if (end) {
            // Trailers-only response: the one header block carries the status.
            stream->trailers = std::move(stream->headers);
            stream->headers.clear();
          }
          if (auto refused = not_grpc(*stream, end); refused && !stream->finished) {
            // An error page of a proxy or a web server: its body is not gRPC frames.
            if (!end) {
              nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id,
                                        NGHTTP2_CANCEL);
            }
            self->discard(*stream);
            finish(*stream, std::move(*refused));
          }
          stream->read_wake.cancel();
        }
      }
      break;
    default:
      break;
  }
  return 0;
}

int Connection::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id,
                              const std::uint8_t* data, std::size_t size, void* user) {
  auto* self = static_cast<Connection*>(user);
  // Automatic window updates are off, so every received byte has to be returned by hand. Doing it
  // first, whatever becomes of the stream, keeps an abandoned or slow call from using up the
  // window that all calls share.
  nghttp2_session_consume_connection(self->session_, size);
  auto* stream = self->find(id);
  if (!stream || stream->finished) {
    // Nobody reads these bytes: the server may go on until it learns of the reset.
    nghttp2_session_consume_stream(self->session_, id, size);
    return 0;
  }
  self->on_stream_data(*stream, data, size);
  return 0;
}

int Connection::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code,
                                void* user) {
  auto* self = static_cast<Connection*>(user);
  auto it = self->streams_.find(id);
  if (it == self->streams_.end()) return 0;
  // This copy keeps the stream alive after its map entry is erased.
  auto stream = it->second;
  self->streams_.erase(it);
  stream->closed = true;
  stream->headers_done = true;
  if (!stream->finished) {
    // The order of the checks matters. A reset outranks everything, then leftover bytes show that
    // a message was cut short, and only a complete stream is judged by its trailers.
    if (error_code != NGHTTP2_NO_ERROR) {
      finish(*stream, Status::make(from_reset_code(error_code), "stream reset by peer"));
    } else if (!stream->in.empty() || stream->skip_left > 0) {
      finish(*stream, Status::make(StatusCode::Internal, "incomplete message at end of stream"));
    } else {
      finish(*stream, status_from_trailers(*stream));
    }
  }
  stream->read_wake.cancel();
  return 0;
}

ssize_t Connection::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                              std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto* stream = static_cast<StreamState*>(source->ptr);
  const std::size_t n = std::min(length, stream->pending_out());
  std::memcpy(buf, stream->out.data() + stream->out_offset, n);
  // Moving an offset avoids shifting the rest of the buffer on each frame; the storage is reset
  // only when everything has been taken.
  stream->out_offset += n;
  if (stream->out_offset == stream->out.size()) {
    stream->out.clear();
    stream->out_offset = 0;
  }
  // Wakes a sender that waits for queued bytes to drain.
  stream->write_wake.cancel();
  // With `out_eof` set, the last bytes carry the end flag, or an empty frame does if none were
  // left. Otherwise the call that takes the last bytes returns normally, and the next one finds
  // nothing and defers.
  if (stream->pending_out() == 0) {
    if (stream->out_eof) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
    } else if (n == 0) {
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

asio::awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  std::array<std::uint8_t, 16384> buffer;
  while (!dead_) {
    boost::system::error_code ec;
    const std::size_t n = co_await transport_->read_some(asio::buffer(buffer), ec);
    // Another loop may have failed the connection during the read, so the session must not be fed
    // any more.
    if (dead_) break;
    if (ec || n == 0) {
      fail("connection closed");
      break;
    }
    last_received_ = options_.clock->now();
    // The callbacks run inside this call. They may queue resets, acknowledgements or window
    // updates, which is why the writer is woken afterwards.
    if (nghttp2_session_mem_recv(session_, buffer.data(), n) < 0) {
      fail("HTTP/2 protocol error");
      break;
    }
    notify_write();
  }
}

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  std::string batch;
  while (!dead_) {
    batch.clear();
    while (batch.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        fail("HTTP/2 protocol error");
        co_return;
      }
      if (n == 0) break;
      // nghttp2 owns the returned memory only until the next send call, so each piece is copied
      // before asking for more.
      batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (batch.empty()) {
      // Wanting neither to read nor to write means the session is over, for example after a GOAWAY
      // once its last stream has closed.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        fail("connection closed");
        co_return;
      }
      co_await write_wake_.wait();
      continue;
    }
    boost::system::error_code ec;
    co_await transport_->write_all(asio::buffer(batch), ec);
    // No return is needed: `fail` sets `dead_`, which ends the loop.
    if (ec) fail("connection write failed");
  }
}

asio::awaitable<void> Connection::keepalive() {
  auto self = shared_from_this();
  const auto& clock = *options_.clock;
  while (!dead_) {
    co_await keepalive_timer_.wait_until(last_received_ + options_.keepalive_interval);
    if (dead_) co_return;
    // The wait always aims at the last receive time known when it began. With a 30 s interval and
    // bytes arriving at 20 s, it wakes at 30 s, sees that 50 s is the new target and waits again.
    if (clock.now() < last_received_ + options_.keepalive_interval) continue;
    if (!options_.keepalive_without_calls && streams_.empty()) {
      // With no open call and pings not wanted then, restarting the interval here keeps the loop
      // from spinning on a deadline that has already passed.
      last_received_ = clock.now();
      continue;
    }
    ping_outstanding_ = true;
    nghttp2_submit_ping(session_, NGHTTP2_FLAG_NONE, nullptr);
    notify_write();
    // Fixed once before the loop, so early wake-ups do not extend it. An acknowledgement cancels
    // the timer, the wait returns false and the cleared flag ends the loop; reaching the deadline
    // returns true and leaves the flag set.
    const auto ack_deadline = clock.now() + options_.keepalive_timeout;
    while (ping_outstanding_ && !dead_) {
      if (co_await keepalive_timer_.wait_until(ack_deadline)) break;
    }
    if (dead_) co_return;
    if (ping_outstanding_) {
      fail("keep-alive ping not acknowledged");
      co_return;
    }
  }
}

}  // namespace rpc
