// Blocking WebSocket over a socket we connected ourselves: a byte stream (plain or TLS on a memory
// engine) whose waits are bounded by read and write time-outs and can be cut short by a wake-up
// descriptor, wslay's framing driven by our own reads and writes, and the HTTP upgrade through
// Beast. A read time-out leaves a half-received frame inside wslay, so the next read resumes it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

struct wslay_event_context;

namespace orvane::relay_client::ws {

using SteadyClock = std::chrono::steady_clock;
using Instant = SteadyClock::time_point;
using Duration = SteadyClock::duration;

inline constexpr std::size_t kMaxMessage = 8820;

enum class IoError {
  TimedOut,  // the wait ran out, or the wake-up descriptor fired
  Eof,       // the peer closed its side
  Failed,
};

// A TLS session on memory buffers, client or server side.
class TlsEngine {
 public:
  virtual ~TlsEngine() = default;
  // Ciphertext from the peer; false once the session failed.
  virtual bool receive(std::span<const std::uint8_t> ciphertext) = 0;
  // Plaintext ready now (0 when none); Eof when the peer closed the session.
  virtual tl::expected<std::size_t, IoError> read(std::span<std::uint8_t> out) = 0;
  virtual bool write(std::span<const std::uint8_t> plaintext) = 0;
  virtual void take_outgoing(std::vector<std::uint8_t>& out) = 0;
  virtual bool handshake_complete() const = 0;
  virtual bool failed() const = 0;
};

class Stream {
 public:
  // Takes ownership of a connected stream socket.
  explicit Stream(int fd);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  int fd() const { return fd_; }
  void set_tls(std::unique_ptr<TlsEngine> engine) { tls_ = std::move(engine); }
  bool is_tls() const { return tls_ != nullptr; }

  // Absent: no limit. Each single wait of a read or a write is bounded by its time-out.
  void set_read_timeout(std::optional<Duration> timeout) { read_timeout_ = timeout; }
  void set_write_timeout(std::optional<Duration> timeout) { write_timeout_ = timeout; }
  std::optional<Duration> read_timeout() const { return read_timeout_; }

  // A descriptor polled beside the socket (not owned): when readable, a read wait ends as
  // TimedOut so its owner can serve other work. Its reader drains it.
  void set_wake_fd(int fd) { wake_fd_ = fd; }

  // Some plaintext bytes, waiting until `deadline` at most (absent: no limit).
  tl::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out,
                                               std::optional<Instant> deadline);
  // Safe beside a reader on another thread for a plain stream (writes are serialised); a failed
  // write may have left part of a frame behind, so the stream is marked broken for good.
  tl::expected<void, IoError> write_all(std::span<const std::uint8_t> data);
  bool broken() const { return broken_.load(); }
  // Drives the TLS handshake to completion; every wait bounded by the time-outs.
  tl::expected<void, IoError> tls_handshake();
  // Both directions; errors ignored.
  void shutdown_both();

 private:
  enum class Ready { Socket, Woken, TimedOut, Failed };
  Ready wait(short events, std::optional<Instant> deadline, bool with_wake);
  tl::expected<std::size_t, IoError> raw_read(std::span<std::uint8_t> out,
                                              std::optional<Instant> deadline, bool with_wake);
  tl::expected<void, IoError> raw_write(std::span<const std::uint8_t> data);
  tl::expected<void, IoError> flush_tls();
  tl::expected<void, IoError> flush_tls_locked();

  int fd_;
  std::mutex write_mutex_;
  std::atomic<bool> broken_{false};
  int wake_fd_ = -1;
  std::optional<Duration> read_timeout_;
  std::optional<Duration> write_timeout_;
  std::unique_ptr<TlsEngine> tls_;
  std::vector<std::uint8_t> cipher_out_;
  std::vector<std::uint8_t> cipher_in_;
};

enum class Role { Client, Server };

struct Message {
  std::uint8_t opcode = 0;  // 0x1 text, 0x2 binary, 0x8 close, 0x9 ping, 0xA pong
  std::vector<std::uint8_t> data;
};

inline constexpr std::uint8_t kText = 0x1;
inline constexpr std::uint8_t kBinary = 0x2;
inline constexpr std::uint8_t kClose = 0x8;
inline constexpr std::uint8_t kPing = 0x9;
inline constexpr std::uint8_t kPong = 0xA;

enum class ReadError {
  TimedOut,  // nothing complete within the read time-out (or woken); partial frames are kept
  Failed,    // broken stream, protocol error, or read after close
};

// A data message past a client session's cap: its frame headers gave the size before any of it
// was read, its bytes were dropped as they came, and the session read on.
struct DroppedMessage {
  std::size_t size = 0;            // as the frame headers gave it, saturated
  std::vector<std::uint8_t> head;  // its first kDroppedHeadBytes at most

  static constexpr std::size_t kDroppedHeadBytes = 64;
};

// A WebSocket session after a completed upgrade. Pings are answered and a received close is
// answered by the framing itself; every received message is still handed to the caller.
class Session {
 public:
  Session(std::unique_ptr<Stream> stream, Role role, std::vector<std::uint8_t> leftover,
          std::size_t max_message = kMaxMessage);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // One message, waiting at most one read time-out for it.
  tl::expected<Message, ReadError> read_message();
  // One message, waiting until `deadline` (absent: no limit) for the first bytes and no longer
  // for more: a part of a message ends the call as a time-out, and the framing keeps it.
  tl::expected<Message, ReadError> read_message_until(std::optional<Instant> deadline);
  // True when a whole message is already waiting, so a read would not block.
  bool has_buffered_message() const { return !inbox_.empty(); }
  // One unfragmented message, written and flushed.
  bool send(std::uint8_t opcode, std::span<const std::uint8_t> data);
  bool send_binary(std::span<const std::uint8_t> data) { return send(kBinary, data); }
  // A close frame without a status code.
  bool send_close();
  Stream& stream() { return *stream_; }
  // The messages dropped for their size since the last call.
  std::vector<DroppedMessage> take_dropped() { return std::exchange(dropped_, {}); }

 private:
  friend struct SessionCallbacks;
  bool flush();
  tl::expected<Message, ReadError> read(std::optional<Instant> deadline, bool wait_once);

  std::unique_ptr<Stream> stream_;
  wslay_event_context* ctx_ = nullptr;
  std::deque<Message> inbox_;
  std::vector<std::uint8_t> rbuf_;
  std::size_t rpos_ = 0;
  std::optional<Instant> read_deadline_;
  // Set by read_message_until: after the first bytes, further reads of the call do not wait.
  bool wait_once_ = false;
  std::vector<std::uint8_t> wbuf_;
  bool failed_ = false;
  // The data message being received, assembled here (the framing holds none of it) up to the cap,
  // on the client's side; a server's framing fails the session past the cap instead.
  std::size_t max_message_;
  bool drops_oversized_;
  bool in_control_ = false;
  std::uint8_t opcode_ = 0;
  std::size_t message_size_ = 0;
  bool dropping_ = false;
  std::vector<std::uint8_t> assembling_;
  std::vector<DroppedMessage> dropped_;
};

struct UpgradeRequest {
  std::string host;    // Host header value: host, and ":port" when the URL gives one
  std::string target;  // path and query
};

// Client side: sends the upgrade request and checks the 101 answer. Returns the bytes that
// followed the answer's header (the first frames, if the server was quick).
tl::expected<std::vector<std::uint8_t>, IoError> client_upgrade(Stream& stream,
                                                                const UpgradeRequest& request);
// Server side: reads and checks a request (any path), answers 101 or 400.
tl::expected<std::vector<std::uint8_t>, IoError> server_upgrade(Stream& stream);

// One unfragmented client frame (masked with a random key), ready for Stream::write_all.
void encode_client_frame(std::uint8_t opcode, std::span<const std::uint8_t> payload,
                         std::vector<std::uint8_t>& out);

// The Sec-WebSocket-Accept value for a key.
std::string accept_key(std::string_view key);

}  // namespace orvane::relay_client::ws
