/*
 * Carries WebSocket messages over a socket, with or without TLS. After tls_handshake, the upgrade
 * functions trade HTTP headers over a Stream and return the bytes read past them, which become the
 * Session's first input. The Session leaves the framing to wslay, whose callbacks pull bytes from
 * Stream::read_some, collect messages in inbox_ and gather outgoing frames in wbuf_ for flush to
 * write. The Stream's write mutex and lasting broken flag let frames from encode_client_frame go
 * out between the session's own.
 */
#include "core/relay_client/ws.h"

#include <openssl/sha.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>
#include <wslay/wslay.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <limits>
#include <sstream>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "lib/secret/encoding.h"

namespace orvane::relay_client::ws {
namespace {

namespace http = boost::beast::http;

constexpr std::size_t kCipherChunk = 16 * 1024;
constexpr std::size_t kReadChunk = 16 * 1024;
constexpr std::size_t kMaxUpgradeHeader = 16 * 1024;
constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// The timeout for poll: -1 without a deadline waits forever, 0 means it has passed. With 0.2 ms
// left the result is 1. A wait beyond INT_MAX ms is cut short, and Stream::wait then goes round
// again.
int poll_ms(std::optional<Instant> deadline) {
  if (!deadline) return -1;
  const auto left = *deadline - SteadyClock::now();
  if (left <= Duration::zero()) return 0;
  // Round up, so a wait never ends just before its deadline and spins.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<long long>(ms, INT_MAX));
}

std::optional<Instant> after(std::optional<Duration> timeout) {
  if (!timeout) return std::nullopt;
  return SteadyClock::now() + *timeout;
}

// Compares whole items, not substrings: "keep-alive, Upgrade" holds the token "upgrade" but not
// "up".
bool contains_token(std::string_view header, std::string_view token) {
  // Comma-separated list, case-insensitive tokens.
  std::size_t start = 0;
  while (start <= header.size()) {
    std::size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view item = header.substr(start, end - start);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
    start = end + 1;
  }
  return false;
}

// Reads until the end of an HTTP header; the header and whatever followed it.
tl::expected<std::pair<std::string, std::vector<std::uint8_t>>, IoError> read_header(
    Stream& stream) {
  std::string data;
  std::vector<std::uint8_t> chunk(4096);
  while (true) {
    const std::size_t end = data.find("\r\n\r\n");
    if (end != std::string::npos) {
      // Bytes after the blank line already belong to the WebSocket stream; they are handed on, as
      // the socket will not give them again.
      std::vector<std::uint8_t> rest(data.begin() + static_cast<long>(end + 4), data.end());
      data.resize(end + 4);
      return std::make_pair(std::move(data), std::move(rest));
    }
    // Checked after the search, so a header is refused only when more than 16384 bytes hold no
    // blank line. A buffer of exactly that size still gets one read of up to 4096, so data never
    // passes 20480 bytes.
    if (data.size() > kMaxUpgradeHeader) return tl::unexpected(IoError::Failed);
    auto n = stream.read_some(chunk, after(stream.read_timeout()));
    if (!n) return tl::unexpected(n.error());
    data.append(reinterpret_cast<const char*>(chunk.data()), *n);
  }
}

}  // namespace

// ---- Stream ----

Stream::Stream(int fd) : fd_(fd) {}

Stream::~Stream() {
  if (fd_ >= 0) ::close(fd_);
}

// Waits for the socket and, with with_wake, for wake_fd_ as well. When both are ready the socket
// wins, and the wake-up stays set for a later wait. Errors and hang-ups count as Socket too: the
// recv or send that follows reports them.
Stream::Ready Stream::wait(short events, std::optional<Instant> deadline, bool with_wake) {
  while (true) {
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    const nfds_t count = with_wake && wake_fd_ >= 0 ? 2 : 1;
    const int r = ::poll(fds, count, poll_ms(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return Ready::Failed;
    }
    if (r == 0) {
      if (deadline && SteadyClock::now() < *deadline) continue;
      return Ready::TimedOut;
    }
    if (fds[0].revents != 0) return Ready::Socket;
    return Ready::Woken;
  }
}

// Tries the socket first and waits only when it is empty, so data already there is returned even
// past the deadline. A wake-up is reported as TimedOut: to the caller both mean that there is no
// data yet.
tl::expected<std::size_t, IoError> Stream::raw_read(std::span<std::uint8_t> out,
                                                    std::optional<Instant> deadline,
                                                    bool with_wake) {
  while (true) {
    const ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return tl::unexpected(IoError::Eof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(IoError::Failed);
    switch (wait(POLLIN, deadline, with_wake)) {
      case Ready::Socket:
        continue;
      case Ready::Woken:
      case Ready::TimedOut:
        return tl::unexpected(IoError::TimedOut);
      case Ready::Failed:
        return tl::unexpected(IoError::Failed);
    }
  }
}

// Sends all of data or fails, perhaps after part of it. The timeout applies to each wait for room,
// not to the whole write. MSG_NOSIGNAL makes a closed connection an error instead of a SIGPIPE.
tl::expected<void, IoError> Stream::raw_write(std::span<const std::uint8_t> data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(IoError::Failed);
    switch (wait(POLLOUT, after(write_timeout_), false)) {
      case Ready::Socket:
        continue;
      case Ready::Woken:
      case Ready::TimedOut:
        return tl::unexpected(IoError::TimedOut);
      case Ready::Failed:
        return tl::unexpected(IoError::Failed);
    }
  }
  return {};
}

tl::expected<void, IoError> Stream::flush_tls() {
  std::lock_guard lock(write_mutex_);
  return flush_tls_locked();
}

// Needs write_mutex_ held: taking the ciphertext and sending it under one lock keeps the TLS
// records on the wire in the order they were made.
tl::expected<void, IoError> Stream::flush_tls_locked() {
  cipher_out_.clear();
  tls_->take_outgoing(cipher_out_);
  if (cipher_out_.empty()) return {};
  return raw_write(cipher_out_);
}

tl::expected<std::size_t, IoError> Stream::read_some(std::span<std::uint8_t> out,
                                                     std::optional<Instant> deadline) {
  if (!tls_) return raw_read(out, deadline, true);
  if (cipher_in_.size() != kCipherChunk) cipher_in_.resize(kCipherChunk);
  while (true) {
    // Plaintext already decrypted or decryptable from buffered records comes first.
    auto n = tls_->read(out);
    if (!n) return n;
    if (*n > 0) return n;
    // Zero bytes means TLS needs more input. What it has queued goes out before the wait, as the
    // peer may need it first.
    if (auto flushed = flush_tls(); !flushed) return tl::unexpected(flushed.error());
    auto got = raw_read(cipher_in_, deadline, true);
    if (!got) return tl::unexpected(got.error());
    if (!tls_->receive({cipher_in_.data(), *got})) return tl::unexpected(IoError::Failed);
  }
}

// Keeps data in one piece among several writers. A failure is final, since part of a frame or TLS
// record may already be out: broken_ then refuses every later write.
tl::expected<void, IoError> Stream::write_all(std::span<const std::uint8_t> data) {
  std::lock_guard lock(write_mutex_);
  if (broken_.load()) return tl::unexpected(IoError::Failed);
  tl::expected<void, IoError> written;
  if (!tls_) {
    written = raw_write(data);
  } else if (!tls_->write(data)) {
    written = tl::unexpected(IoError::Failed);
  } else {
    written = flush_tls_locked();
  }
  if (!written) broken_.store(true);
  return written;
}

// Each round flushes first, so the last handshake bytes are sent before success is returned. A
// wake-up does not cut the handshake short, and the read timeout starts anew for each read.
tl::expected<void, IoError> Stream::tls_handshake() {
  if (!tls_) return {};
  if (cipher_in_.size() != kCipherChunk) cipher_in_.resize(kCipherChunk);
  while (true) {
    if (auto flushed = flush_tls(); !flushed) return flushed;
    if (tls_->failed()) return tl::unexpected(IoError::Failed);
    if (tls_->handshake_complete()) return {};
    auto got = raw_read(cipher_in_, after(read_timeout_), false);
    if (!got) return tl::unexpected(got.error());
    if (!tls_->receive({cipher_in_.data(), *got})) {
      (void)flush_tls();  // the alert, if any
      return tl::unexpected(IoError::Failed);
    }
  }
}

// Ends both directions but keeps the descriptor open: a thread waiting on it wakes up, and its
// number cannot be reused before the destructor closes it.
void Stream::shutdown_both() {
  ::shutdown(fd_, SHUT_RDWR);
}

// ---- Session ----

struct SessionCallbacks {
  // wslay asks for bytes here. WOULDBLOCK lets wslay_event_recv return without error and go on
  // with a half-read frame next time; CALLBACK_FAILURE ends the session.
  static ssize_t recv(wslay_event_context_ptr ctx, std::uint8_t* buf, std::size_t len, int,
                      void* user) {
    auto& s = *static_cast<Session*>(user);
    // A whole message is waiting: stop here, the caller takes it before reading on.
    if (!s.inbox_.empty() || len == 0) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    // rbuf_ starts out with the bytes the upgrade read too far, so the socket is read only once
    // those are used up.
    if (s.rpos_ == s.rbuf_.size()) {
      s.rbuf_.resize(kReadChunk);
      s.rpos_ = 0;
      auto n = s.stream_->read_some(s.rbuf_, s.read_deadline_);
      if (!n) {
        s.rbuf_.clear();
        wslay_event_set_error(
            ctx, n.error() == IoError::TimedOut ? WSLAY_ERR_WOULDBLOCK : WSLAY_ERR_CALLBACK_FAILURE);
        return -1;
      }
      s.rbuf_.resize(*n);
      // From here on only bytes that have already arrived are taken: with a deadline of now,
      // raw_read tries the socket without waiting.
      if (s.wait_once_) s.read_deadline_ = SteadyClock::now();
    }
    const std::size_t take = std::min(len, s.rbuf_.size() - s.rpos_);
    std::memcpy(buf, s.rbuf_.data() + s.rpos_, take);
    s.rpos_ += take;
    return static_cast<ssize_t>(take);
  }

  // Only gathers the bytes; flush then writes the frames together, under one hold of the stream's
  // write mutex.
  static ssize_t send(wslay_event_context_ptr, const std::uint8_t* data, std::size_t len, int,
                      void* user) {
    auto& s = *static_cast<Session*>(user);
    s.wbuf_.insert(s.wbuf_.end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  static int genmask(wslay_event_context_ptr, std::uint8_t* buf, std::size_t len, void*) {
    randombytes_buf(buf, len);
    return 0;
  }

  // A data frame's size is known from its header, before its payload: a message that grows past
  // the cap is dropped from there on, and only that message.
  static void frame_start(wslay_event_context_ptr, const wslay_event_on_frame_recv_start_arg* arg,
                          void* user) {
    auto& s = *static_cast<Session*>(user);
    // Opcodes with the 0x8 bit are control frames, such as ping, 0x9. They may come between the
    // fragments of a message, so they leave its state alone.
    s.in_control_ = (arg->opcode & 0x8) != 0;
    if (s.in_control_) return;
    if (arg->opcode != 0) {
      s.opcode_ = arg->opcode;
      s.message_size_ = 0;
      s.dropping_ = false;
      s.assembling_.clear();
    }
    const auto length = static_cast<std::size_t>(
        std::min<std::uint64_t>(arg->payload_length, std::numeric_limits<std::size_t>::max()));
    // Stops at the maximum instead of wrapping round, which would make a huge message look small.
    s.message_size_ = s.message_size_ > std::numeric_limits<std::size_t>::max() - length
                          ? std::numeric_limits<std::size_t>::max()
                          : s.message_size_ + length;
    // With max_message_ 100 and two fragments of 60 bytes, the second raises the size to 120:
    // dropping begins, and the 60 bytes held so far are cut to at most kDroppedHeadBytes.
    if (!s.dropping_ && s.message_size_ > s.max_message_) {
      s.dropping_ = true;
      const auto kept = std::min(s.assembling_.size(), DroppedMessage::kDroppedHeadBytes);
      s.assembling_.resize(kept);
      s.assembling_.shrink_to_fit();
    }
  }

  static void frame_chunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg,
                          void* user) {
    auto& s = *static_cast<Session*>(user);
    if (s.in_control_) return;
    std::size_t take = arg->data_length;
    // While dropping, bytes are kept only until the head reaches kDroppedHeadBytes; the rest is
    // still read, so that the framing stays in step.
    if (s.dropping_) {
      const auto room = DroppedMessage::kDroppedHeadBytes -
                        std::min(s.assembling_.size(), DroppedMessage::kDroppedHeadBytes);
      take = std::min(take, room);
    }
    s.assembling_.insert(s.assembling_.end(), arg->data, arg->data + take);
  }

  static void message(wslay_event_context_ptr, const wslay_event_on_msg_recv_arg* arg,
                      void* user) {
    auto& s = *static_cast<Session*>(user);
    Message m;
    m.opcode = arg->opcode;
    // A client's control messages leave here, before the reset below, as a fragmented message may
    // still be under way around them.
    if (!s.drops_oversized_ || (arg->opcode & 0x8) != 0) {
      // Control frames stay small and whole in the framing.
      m.data.assign(arg->msg, arg->msg + arg->msg_length);
      s.inbox_.push_back(std::move(m));
      return;
    }
    if (s.dropping_) {
      // Nothing enters inbox_ for a dropped message; its full size and its head are recorded
      // instead.
      s.dropped_.push_back(DroppedMessage{s.message_size_, std::move(s.assembling_)});
    } else {
      m.data = std::move(s.assembling_);
      s.inbox_.push_back(std::move(m));
    }
    s.assembling_ = {};
    s.dropping_ = false;
    s.message_size_ = 0;
  }
};

Session::Session(std::unique_ptr<Stream> stream, Role role, std::vector<std::uint8_t> leftover,
                 std::size_t max_message)
    : stream_(std::move(stream)),
      rbuf_(std::move(leftover)),
      max_message_(max_message),
      drops_oversized_(role == Role::Client) {
  wslay_event_callbacks callbacks{};
  callbacks.recv_callback = &SessionCallbacks::recv;
  callbacks.send_callback = &SessionCallbacks::send;
  callbacks.genmask_callback = &SessionCallbacks::genmask;
  if (drops_oversized_) {
    callbacks.on_frame_recv_start_callback = &SessionCallbacks::frame_start;
    callbacks.on_frame_recv_chunk_callback = &SessionCallbacks::frame_chunk;
  }
  callbacks.on_msg_recv_callback = &SessionCallbacks::message;
  const int r = role == Role::Client ? wslay_event_context_client_init(&ctx_, &callbacks, this)
                                     : wslay_event_context_server_init(&ctx_, &callbacks, this);
  if (r != 0) {
    // The methods that use ctx_ test failed_ first, and the destructor tests for null, so a
    // session that failed here just returns errors.
    ctx_ = nullptr;
    failed_ = true;
    return;
  }
  if (!drops_oversized_) {
    // A server's peer is the one connection that sent it: it goes, with the framing's 1009.
    wslay_event_config_set_max_recv_msg_length(ctx_, max_message);
    return;
  }
  // A client's messages come from every peer the relay forwards: they are assembled here, where
  // one past the cap is dropped alone; the framing's own cap would fail the session for it.
  wslay_event_config_set_no_buffering(ctx_, 1);
  wslay_event_config_set_max_recv_msg_length(ctx_, std::uint64_t{1} << 62);
}

Session::~Session() {
  if (ctx_ != nullptr) wslay_event_context_free(ctx_);
}

// Moves the frames wslay has queued into wbuf_ and writes them in one call. The stream is tested
// first because a direct sender on another thread may have broken it, which the session learns
// only by asking.
bool Session::flush() {
  if (stream_->broken()) failed_ = true;
  if (failed_) return false;
  if (wslay_event_want_write(ctx_) && wslay_event_send(ctx_) != 0) {
    failed_ = true;
    return false;
  }
  if (wbuf_.empty()) return true;
  auto written = stream_->write_all(wbuf_);
  wbuf_.clear();
  if (!written) {
    // Part of a frame may be on the wire: the stream is no longer usable.
    failed_ = true;
    return false;
  }
  return true;
}

tl::expected<Message, ReadError> Session::read_message() {
  return read(after(stream_->read_timeout()), false);
}

// Stops after the first read that brings bytes, even if they do not complete a message: the result
// is then TimedOut, and the caller can see to other work before coming back.
tl::expected<Message, ReadError> Session::read_message_until(std::optional<Instant> deadline) {
  return read(deadline, true);
}

tl::expected<Message, ReadError> Session::read(std::optional<Instant> deadline, bool wait_once) {
  // Messages collected earlier are handed out first, without touching the socket and even after a
  // failure.
  if (inbox_.empty()) {
    if (failed_ || !wslay_event_get_read_enabled(ctx_)) return tl::unexpected(ReadError::Failed);
    read_deadline_ = deadline;
    wait_once_ = wait_once;
    const int r = wslay_event_recv(ctx_);
    read_deadline_.reset();
    wait_once_ = false;
    if (r != 0) {
      failed_ = true;
      return tl::unexpected(ReadError::Failed);
    }
    // Pongs and the answer to a close that the framing queued; a failure shows on the next send.
    (void)flush();
    if (inbox_.empty()) {
      // Reading stops on a protocol error, with a close queued.
      if (!wslay_event_get_read_enabled(ctx_)) return tl::unexpected(ReadError::Failed);
      // Also the result for a wake-up, a half-received message or a dropped one.
      return tl::unexpected(ReadError::TimedOut);
    }
  }
  Message m = std::move(inbox_.front());
  inbox_.pop_front();
  return m;
}

bool Session::send(std::uint8_t opcode, std::span<const std::uint8_t> data) {
  if (stream_->broken()) failed_ = true;
  if (failed_) return false;
  wslay_event_msg msg{opcode, data.data(), data.size()};
  // Refused once a close is queued, for example; failed_ stays unset, so reading can go on.
  if (wslay_event_queue_msg(ctx_, &msg) != 0) return false;
  return flush();
}

bool Session::send_close() {
  if (failed_) return false;
  if (wslay_event_queue_close(ctx_, 0, nullptr, 0) != 0) return false;
  return flush();
}

// Builds a whole masked frame without the wslay context, so a thread other than the session's can
// call it. payload must not lie in out, which is cleared first.
void encode_client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                         std::vector<std::uint8_t>& out) {
  out.clear();
  out.reserve(payload.size() + 14);
  out.push_back(static_cast<std::uint8_t>(0x80 | opcode));
  const std::size_t n = payload.size();
  // The length takes the shortest of three forms: 5 gives 0x85, 300 gives 0xFE 0x01 0x2C, and
  // 65536 gives 0xFF followed by eight bytes, 00 00 00 00 00 01 00 00.
  if (n < 126) {
    out.push_back(static_cast<std::uint8_t>(0x80 | n));
  } else if (n <= 0xFFFF) {
    out.push_back(0x80 | 126);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    out.push_back(0x80 | 127);
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(std::uint64_t{n} >> (8 * i)));
  }
  std::uint8_t mask[4];
  randombytes_buf(mask, sizeof mask);
  out.insert(out.end(), mask, mask + 4);
  const std::size_t base = out.size();
  out.resize(base + n);
  for (std::size_t i = 0; i < n; ++i) out[base + i] = payload[i] ^ mask[i & 3];
}

// ---- Upgrade ----

std::string accept_key(std::string_view key) {
  // The key goes into the hash as text, without being decoded. The 20-byte digest becomes 28
  // base64 characters.
  std::string input(key);
  input += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  return secret::base64_encode({digest, sizeof digest});
}

tl::expected<std::vector<std::uint8_t>, IoError> client_upgrade(Stream& stream,
                                                                const UpgradeRequest& request) {
  // Random for each connection, so an answer made for another key does not match below.
  std::uint8_t nonce[16];
  randombytes_buf(nonce, sizeof nonce);
  const std::string key = secret::base64_encode(nonce);

  http::request<http::empty_body> req{http::verb::get, request.target, 11};
  req.set(http::field::host, request.host);
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::sec_websocket_version, "13");
  req.set(http::field::sec_websocket_key, key);
  std::ostringstream text;
  text << req;
  const std::string wire = text.str();
  if (auto sent = stream.write_all({reinterpret_cast<const std::uint8_t*>(wire.data()),
                                    wire.size()});
      !sent) {
    return tl::unexpected(sent.error());
  }

  auto header = read_header(stream);
  if (!header) return tl::unexpected(header.error());
  http::response_parser<http::empty_body> parser;
  parser.skip(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(header->first), ec);
  if (ec || !parser.is_header_done()) return tl::unexpected(IoError::Failed);
  const auto& res = parser.get();
  // Any other status fails, a redirect included. The accept value must match exactly, while the
  // other two fields are searched as token lists.
  if (res.result() != http::status::switching_protocols ||
      !contains_token(res[http::field::upgrade], "websocket") ||
      !contains_token(res[http::field::connection], "upgrade") ||
      res[http::field::sec_websocket_accept] != accept_key(key)) {
    return tl::unexpected(IoError::Failed);
  }
  return std::move(header->second);
}

tl::expected<std::vector<std::uint8_t>, IoError> server_upgrade(Stream& stream) {
  auto header = read_header(stream);
  if (!header) return tl::unexpected(header.error());
  http::request_parser<http::empty_body> parser;
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(header->first), ec);
  bool ok = !ec && parser.is_header_done();
  std::string key;
  if (ok) {
    const auto& req = parser.get();
    key = std::string(req[http::field::sec_websocket_key]);
    // Decoded only to check that the key stands for exactly 16 bytes; the answer is made from its
    // text.
    std::uint8_t raw[16];
    ok = req.method() == http::verb::get && req.version() == 11 &&
         contains_token(req[http::field::upgrade], "websocket") &&
         contains_token(req[http::field::connection], "upgrade") &&
         req[http::field::sec_websocket_version] == "13" &&
         secret::base64_decode_exact(key, raw).has_value();
  }
  std::string answer;
  if (ok) {
    answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_key(key) + "\r\n\r\n";
  } else {
    answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  }
  // A refused client is sent its 400 first; Failed then tells the caller not to start a session.
  auto sent =
      stream.write_all({reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()});
  if (!sent) return tl::unexpected(sent.error());
  if (!ok) return tl::unexpected(IoError::Failed);
  return std::move(header->second);
}

}  // namespace orvane::relay_client::ws
